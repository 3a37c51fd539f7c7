#!/usr/bin/env bash
# scripts/test and bench/run refuse a second run on the same build directory at once, naming the first one's pid, and
# leave the first one's database alone:
#   - bench/run, against a run the test stands in for (it holds the lock of a benchmark directory of its own);
#   - scripts/test, against the run of scripts/test that runs this test (JIX_TEST_RUN_PID, its lock on this build
#     tree's test database): the test database still answers afterwards. Skipped (status 77) when the suites were
#     started by ctest itself, as no run then holds that lock.
# The refused runs get NO_BUILD=1 and a filter that selects no test, so that a refusal that fails costs little.
# Usage: second_run_test.sh <source dir> <build dir>
set -euo pipefail

source_dir=$(realpath "$1")
build_dir=$(realpath "$2")
work=$(mktemp -d /tmp/jix-second-run.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# expect_refusal NAME PID COMMAND...: COMMAND must fail at once, naming PID.
expect_refusal() {
    local name=$1 pid=$2 status=0
    shift 2
    timeout 60 "$@" >"$work/$name.out" 2>&1 || status=$?
    ((status != 0 && status != 124)) || { cat "$work/$name.out" >&2; fail "$name: expected a refusal, got status $status"; }
    grep -Eq "\(pid $pid[,)]" "$work/$name.out" || { cat "$work/$name.out" >&2; fail "$name: the refusal does not name pid $pid"; }
}

cd "$source_dir"
. scripts/private-db.sh
take_run_lock "$work/build/benchdb" bench "" || fail "could not lock the benchmark directory"
expect_refusal bench $$ env BUILD_DIR="$work/build" bench/run
[[ ! -e $work/build/benchdb/data && ! -e $work/build/benchrun ]] || fail "the refused benchmark run touched its directory"
grep -q "^pid $$$" "$work/build/benchdb/lock" || fail "the refused benchmark run rewrote the lock"

if [[ -z ${JIX_TEST_RUN_PID:-} ]]; then
    echo "not run by scripts/test: no run holds the lock of $build_dir/testdb, so its refusal is not tried"
    exit 77
fi
expect_refusal test "$JIX_TEST_RUN_PID" env NO_BUILD=1 BUILD_DIR="$build_dir" scripts/test -R '^$'
mariadb-admin --no-defaults --host="$JIX_TEST_DB_HOST" --port="$JIX_TEST_DB_PORT" --user="$JIX_TEST_DB_USER" \
    --password="$JIX_TEST_DB_PASSWORD" --connect-timeout=5 ping >/dev/null ||
    fail "the test database stopped answering after the refused run"
echo "second runs: all checks passed"
