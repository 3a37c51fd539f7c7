#!/usr/bin/env bash
# `cmake --install` of this build tree: corvane, jixadm and the service unit land under the prefix, the unit runs that
# prefix's corvane with the default configuration file, restarts it on failure and comes after the network and
# MariaDB, and systemd-analyze finds nothing wrong with it (skipped, status 77, where systemd-analyze is missing).
# Usage: install_test.sh <build dir>
set -euo pipefail

build_dir=$(realpath "$1")
work=$(mktemp -d /tmp/jix-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/usr

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

cmake --install "$build_dir" --prefix "$prefix" >"$work/install.out" || { cat "$work/install.out" >&2; fail "cmake --install"; }
unit=$prefix/lib/systemd/system/corvane.service
for file in "$prefix/bin/corvane" "$prefix/bin/jixadm"; do
    [[ -x $file ]] || fail "$file is not installed"
done
[[ -f $unit ]] || fail "$unit is not installed"
DEV_CLUSTER_NODE_IDX=0 "$prefix/bin/jixadm" --help >/dev/null || fail "the installed jixadm does not run"

for line in "ExecStart=$prefix/bin/corvane -c /etc/velmor-jix/jix.cfg" "Restart=on-failure" \
    "After=network-online.target mariadb.service" "Wants=network-online.target" "KillSignal=SIGTERM" \
    "WantedBy=multi-user.target"; do
    grep -qxF "$line" "$unit" || fail "the unit has no line \"$line\""
done

if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze is not installed: the unit is not verified"
    exit 77
fi
systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
echo "install: all checks passed"
