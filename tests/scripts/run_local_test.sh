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

# A TCP port nothing listens on.
free_port() {
    local port
    while :; do
        port=$((20000 + RANDOM % 30000))
        [[ -n $(ss -Hltn "sport = :$port") ]] || break
    done
    echo "$port"
}

# run_local NAME PORT DATA_DIR: starts scripts/run-local in the background, its output in $work/NAME.out; sets
# run_pid.
run_local() {
    PORT=$2 RUN_LOCAL_DIR=$3 BUILD_DIR=$build_dir NO_BUILD=1 "$source_dir/scripts/run-local" >"$work/$1.out" 2>&1 &
    run_pid=$!
    runs+=("$run_pid")
}

# answers PORT: true when a server on PORT answers POST /_ver with "OK".
answers() {
    curl -s -m 10 -X POST -d '{}' "http://127.0.0.1:$1/_ver" | jq -e '._status == "OK"' >/dev/null 2>&1
}

# wait_until_serving PID PORT
wait_until_serving() {
    local waited
    # The first run creates the database and its schema: generous on a loaded machine.
    for ((waited = 0; waited < 1800; waited++)); do
        answers "$2" && return 0
        kill -0 "$1" 2>/dev/null || fail "run-local (pid $1) ended before it served on port $2"
        sleep 0.1
    done
    fail "run-local (pid $1) did not serve on port $2 within 180 s"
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
    env "$@" BUILD_DIR="$build_dir" NO_BUILD=1 timeout 60 "$source_dir/scripts/run-local" >"$work/$name.out" 2>&1 ||
        status=$?
    ((status != 0 && status != 124)) || fail "$name: expected a refusal, got exit status $status"
}

port_a=$(free_port)
port_b=$(free_port)
[[ $port_a != "$port_b" ]] || port_b=$((port_a + 1))

# The first run.
run_local first "$port_a" "$data"
first_pid=$run_pid
wait_until_serving "$first_pid" "$port_a"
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
run_local third "$port_b" "$data"
third_pid=$run_pid
wait_until_serving "$third_pid" "$port_b"
grep -q "^corvane on http://localhost:$port_b/ (Ctrl-C stops it)$" "$work/third.out" ||
    fail "the banner of the run on port $port_b"
grep -q "^port = $port_b$" "$data/jix.cfg" || fail "the configuration does not name port $port_b"
stop_run "$third_pid"
"$source_dir/scripts/test-db" status "$data" >/dev/null || fail "the run stopped a database server it did not start"
echo "run-local: all checks passed"
