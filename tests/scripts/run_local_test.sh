#!/usr/bin/env bash
# scripts/run-local as an operator meets it, with the programs of this build tree (NO_BUILD=1) and a data directory of
# the test's own:
#   - the first run serves on PORT, names it in its banner and its configuration, and answers every example call of
#     the README's "First steps with the API" (a run of those lines as written, password and port filled in);
#   - a second run on the same data directory refuses at once, naming the first one's pid and port, and the first
#     one still answers afterwards;
#   - a run whose port is taken refuses before it starts anything;
#   - the first run, stopped, stops the database server it started; a later run on another PORT serves there, and
#     leaves running the database server that it found running.
# Usage: run_local_test.sh <source dir> <build dir>
set -euo pipefail

source_dir=$(realpath "$1")
build_dir=$(realpath "$2")
work=$(mktemp -d /tmp/jix-run-local.XXXXXX)
data=$work/db
runs=()

fail() {
    echo "FAILED: $*" >&2
    for out in "$work"/*.out; do
        [[ -f $out ]] || continue
        echo "--- $out" >&2
        tail -n 40 "$out" >&2
    done
    exit 1
}

cleanup() {
    local pid
    for pid in "${runs[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    "$source_dir/scripts/test-db" stop "$data" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

# Test ports lie outside the kernel's ephemeral range, from which every outgoing connection of the parallel tests
# takes its local port, and each is reserved by a lock file that this script holds until it ends; the C++ tests'
# free_port() takes the same locks.
port_locks=${TMPDIR:-/tmp}/jix-test-ports-$(id -u)
mkdir -p "$port_locks"
ephemeral_first=32768
ephemeral_last=60999
read -r ephemeral_first ephemeral_last </proc/sys/net/ipv4/ip_local_port_range || true
# The ports a test may take, as "first last" ranges: from 10000 up (below lie the fixed ports of common services),
# without the ephemeral ones; all of them when the ephemeral range covers them (a port in use is passed over, and a
# run whose port was taken meanwhile starts again on another).
port_ranges=()
if ((ephemeral_first > 10000)); then
    port_ranges+=("10000 $((ephemeral_first - 1))")
fi
if ((ephemeral_last < 65535)); then
    port_ranges+=("$((ephemeral_last >= 10000 ? ephemeral_last + 1 : 10000)) 65535")
fi
((${#port_ranges[@]} > 0)) || port_ranges=("10000 65535")
# The descriptors of the locks taken: held by this script only, never by the processes it starts (a server left
# running would keep its port's lock after the script ended).
port_lock_fds=()

# take_port: sets taken_port to a TCP port that no socket uses now, its lock held from here on.
take_port() {
    local total=0 range first last start i offset port fd
    for range in "${port_ranges[@]}"; do
        read -r first last <<<"$range"
        total=$((total + last - first + 1))
    done
    start=$(((RANDOM << 15 | RANDOM) % total))
    for ((i = 0; i < total; i++)); do
        offset=$(((start + i) % total))
        for range in "${port_ranges[@]}"; do
            read -r first last <<<"$range"
            if ((offset <= last - first)); then
                port=$((first + offset))
                break
            fi
            offset=$((offset - (last - first + 1)))
        done
        exec {fd}>>"$port_locks/$port"
        if flock -n "$fd" && [[ -z $(ss -Htan "sport = :$port") ]]; then
            taken_port=$port
            port_lock_fds+=("$fd")
            return 0
        fi
        exec {fd}>&-
    done
    fail "no free test port"
}

# without_port_locks COMMAND...: closes the port locks' descriptors and replaces the shell with COMMAND, so call it
# in the background or in a subshell. In the background, COMMAND keeps the pid that $! names.
without_port_locks() {
    local fd
    for fd in "${port_lock_fds[@]}"; do exec {fd}>&-; done
    exec "$@"
}

# run_local NAME PORT DATA_DIR: starts scripts/run-local in the background, its output in $work/NAME.out; sets
# run_pid.
run_local() {
    without_port_locks env PORT="$2" RUN_LOCAL_DIR="$3" BUILD_DIR="$build_dir" NO_BUILD=1 \
        "$source_dir/scripts/run-local" >"$work/$1.out" 2>&1 &
    run_pid=$!
    runs+=("$run_pid")
}

# answers PORT: true when a server on PORT answers POST /_ver with "OK".
answers() {
    curl -s -m 10 -X POST -d '{}' "http://127.0.0.1:$1/_ver" | jq -e '._status == "OK"' >/dev/null 2>&1
}

# serve NAME DATA_DIR [fresh]: starts scripts/run-local on a port of take_port's and waits until it serves; sets
# run_pid and run_port. Something else may bind the port first, and the run then ends refusing it or unable to bind
# it: it is started again on another port, with "fresh" on a new data directory DATA_DIR-N (a first run's password is
# printed only once); sets run_data.
serve() {
    local name=$1 attempt waited
    for ((attempt = 1; attempt <= 5; attempt++)); do
        take_port
        run_data=$2
        [[ ${3:-} != fresh ]] || run_data=$2-$attempt
        run_local "$name" "$taken_port" "$run_data"
        # The first run creates the database and its schema: generous on a loaded machine.
        for ((waited = 0; waited < 1800; waited++)); do
            if answers "$taken_port"; then
                run_port=$taken_port
                return 0
            fi
            kill -0 "$run_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -0 "$run_pid" 2>/dev/null && fail "run-local ($name) did not serve on port $taken_port within 180 s"
        wait "$run_pid" 2>/dev/null || true
        grep -q -e "already listens on port $taken_port" -e "Address already in use" "$work/$name.out" ||
            fail "run-local ($name) ended before it served on port $taken_port"
        cp "$work/$name.out" "$work/$name-port-taken-$attempt.out"
    done
    fail "run-local ($name) found every port it tried taken"
}

# stop_run PID: ends a run as Ctrl-C would and waits for it.
stop_run() {
    kill -TERM "$1"
    wait "$1" 2>/dev/null || true
}

# expect_refusal NAME SETTING=VALUE...: runs scripts/run-local with these settings and expects a quick refusal.
expect_refusal() {
    local name=$1 status=0
    shift
    (without_port_locks env "$@" BUILD_DIR="$build_dir" NO_BUILD=1 timeout 60 "$source_dir/scripts/run-local") \
        >"$work/$name.out" 2>&1 ||
        status=$?
    ((status != 0 && status != 124)) || fail "$name: expected a refusal, got exit status $status"
}

# The first run.
serve first "$work/db" fresh
first_pid=$run_pid
port_a=$run_port
data=$run_data
take_port
port_b=$taken_port
grep -q "^corvane on http://localhost:$port_a/ (Ctrl-C stops it and the database)$" "$work/first.out" ||
    fail "the banner does not name port $port_a"
grep -q "^port = $port_a$" "$data/jix.cfg" || fail "the configuration does not name port $port_a"
passwd=$(sed -n 's/^First user (shown only now): admin@local.test  password: \([A-Za-z0-9]*\)$/\1/p' "$work/first.out")
[[ -n $passwd ]] || fail "the first run printed no password for the first user"

# The README's example calls, as written: every reply must be a success, and the support bundle a zip archive.
readme_calls=$work/readme-calls.sh
awk '/^## First steps with the API/ { in_section = 1; next }
     in_section && /^## / { exit }
     in_section && /^```sh$/ { in_block = 1; next }
     in_block && /^```$/ { in_block = 0; next }
     in_block { print }' "$source_dir/README.md" |
    sed -e "s|localhost:8080|localhost:$port_a|g" -e "s|<printed password>|$passwd|g" >"$readme_calls"
grep -q "w_login" "$readme_calls" || fail "no example calls found in the README's \"First steps with the API\""
(
    cd "$work"
    # Every call's reply is checked on its way: a JSON reply must carry "_status": "OK".
    curl() {
        local reply status=0
        reply=$(mktemp "$work/reply.XXXXXX")
        command curl --fail-with-body -m 60 "$@" >"$reply" || status=$?
        if ((status != 0)) || { [[ $(head -c 1 "$reply") == "{" ]] && ! jq -e '._status == "OK"' "$reply" >/dev/null; }; then
            local arg url=
            for arg in "$@"; do [[ $arg != http* ]] || url=$arg; done
            echo "README call to $url failed (curl status $status): $(head -c 2000 "$reply")" >&2
            return 1
        fi
        cat "$reply"
        rm -f "$reply"
    }
    set -euo pipefail
    # shellcheck source=/dev/null
    . "$readme_calls"
) >"$work/readme.out" 2>&1 || fail "the README's example calls: $(cat "$work/readme.out")"
[[ $(head -c 2 "$work/support-bundle.zip" 2>/dev/null) == PK ]] || fail "the README's support bundle is no zip archive"
grep -q "^Cluster UUID," "$work/readme.out" || fail "the README's licence export printed no CSV"

# A second run on the same data directory refuses, naming the first; the first still answers.
expect_refusal second PORT="$port_b" RUN_LOCAL_DIR="$data"
grep -q "pid $first_pid, port $port_a" "$work/second.out" || fail "the refusal does not name pid $first_pid and port $port_a"
answers "$port_a" || fail "the first run stopped answering after the second one"

# A run on another data directory whose port is taken refuses before it starts anything.
expect_refusal taken PORT="$port_a" RUN_LOCAL_DIR="$work/other"
grep -q "port $port_a" "$work/taken.out" || fail "the refusal does not name the taken port"
[[ ! -e $work/other/data && ! -e $work/other/jix.cfg ]] || fail "a run refused for its port created a database"

# Stopped, the first run stops the database server it started.
stop_run "$first_pid"
if "$source_dir/scripts/test-db" status "$data" >/dev/null; then
    fail "the database server of the stopped run still runs"
fi

# A database server started by hand is used and left running; PORT is written into the configuration again.
address=$(cat "$data/address")
JIX_TEST_DB_HOST=${address%:*} "$source_dir/scripts/test-db" start "$data" >/dev/null
serve third "$data"
third_pid=$run_pid
port_b=$run_port
grep -q "^corvane on http://localhost:$port_b/ (Ctrl-C stops it)$" "$work/third.out" ||
    fail "the banner of the run on port $port_b"
grep -q "^port = $port_b$" "$data/jix.cfg" || fail "the configuration does not name port $port_b"
stop_run "$third_pid"
"$source_dir/scripts/test-db" status "$data" >/dev/null || fail "the run stopped a database server it did not start"
echo "run-local: all checks passed"
