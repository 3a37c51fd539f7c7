# shellcheck shell=bash
# Sourced (never run) by the scripts that start a private MariaDB with scripts/test-db: scripts/test,
# scripts/run-local and bench/run. Each server listens on a loopback address of its own, port 3306, so build trees,
# a local run, a benchmark and a developer's own MariaDB on 127.0.0.1:3306 all live side by side.
#
# The address is 127.0.0.x, x from 2 to 251: first the one the server of the same directory used last time
# (scripts/test-db records it in <dir>/address), then the others in an order drawn from the directory's path, each
# skipped while something already answers on it. 127.0.0.1 is never picked.
#
# Manual check that a taken address is skipped, from the tree's root:
#   (. scripts/private-db.sh && private_db_addresses /tmp/mine 3306 2)     # A, then B
#   JIX_TEST_DB_HOST=<A> scripts/test-db start /tmp/other                  # something now answers on A
#   (. scripts/private-db.sh && private_db_addresses /tmp/mine 3306 2)     # B, then the next free one
#   scripts/test-db stop /tmp/other

# True when something accepts TCP connections on address $1, port $2.
private_db_address_taken() {
    timeout 1 bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null
}

# private_db_addresses DIR PORT COUNT: prints up to COUNT addresses, one a line, where the server of DIR may listen,
# in the order to try them. The address DIR's server used last time on PORT is printed first whether or not it
# answers (that may be the server itself, which is then reused); the others only when nothing answers there.
private_db_addresses() {
    local dir=$1 port=$2 count=$3 last first ip i n=0
    dir=$(realpath -m -- "$dir")
    last=$(cat "$dir/address" 2>/dev/null || true)
    last=${last%:"$port"}
    if [[ $last =~ ^127\.0\.0\.([0-9]+)$ ]] && ((BASH_REMATCH[1] >= 2 && BASH_REMATCH[1] <= 251)); then
        echo "$last"
        n=1
    else
        last=
    fi
    first=$(($(printf '%s' "$dir" | cksum | cut -d' ' -f1) % 250))
    for ((i = 0; i < 250 && n < count; i++)); do
        ip=127.0.0.$((2 + (first + i) % 250))
        [[ $ip != "$last" ]] || continue
        private_db_address_taken "$ip" "$port" && continue
        echo "$ip"
        n=$((n + 1))
    done
}

# start_private_db DIR: starts (or finds running) the server of DIR with scripts/test-db on port JIX_TEST_DB_PORT
# (default 3306), at JIX_TEST_DB_HOST when that is set, else at the first of three candidate addresses where it comes
# up, and exports JIX_TEST_DB_HOST and JIX_TEST_DB_PORT naming where it listens. Run from the tree's root. Returns
# non-zero, after a line on standard error, when no address worked.
start_private_db() {
    local dir=$1 ip
    local -a candidates
    export JIX_TEST_DB_PORT=${JIX_TEST_DB_PORT:-3306}
    if [[ -n ${JIX_TEST_DB_HOST:-} ]]; then
        candidates=("$JIX_TEST_DB_HOST")
    else
        mapfile -t candidates < <(private_db_addresses "$dir" "$JIX_TEST_DB_PORT" 3)
    fi
    for ip in "${candidates[@]}"; do
        # Another tree may take the same address between the check and the start: then the next one is tried.
        if JIX_TEST_DB_HOST=$ip without_run_lock scripts/test-db start "$dir"; then
            export JIX_TEST_DB_HOST=$ip
            return 0
        fi
    done
    echo "could not start the private database server of $dir (tried: ${candidates[*]:-no free address})" >&2
    # A server listening on every address holds the port on each loopback address too.
    if command -v ss >/dev/null && [[ -n $(ss -Hltn "( src 0.0.0.0 or src [::] ) and sport = :$JIX_TEST_DB_PORT") ]]; then
        echo "another server listens on port $JIX_TEST_DB_PORT of every address; let it listen on 127.0.0.1 only" \
            "(bind-address = 127.0.0.1, MariaDB's default on Debian) or stop it" >&2
    fi
    return 1
}

# take_run_lock DIR NAME DESCRIPTION: makes this process the one run of NAME (run-local, test, bench) on the data
# directory DIR, or returns non-zero after a line on standard error that names the run holding it (its pid and what
# it serves, as DESCRIPTION said). The lock is DIR/lock, held through a descriptor (RUN_LOCK_FD) until the process
# ends, however it ends; long-lived children (the database, the server) get started without that descriptor
# (without_run_lock), so that a server outliving a killed script never keeps the directory locked.
take_run_lock() {
    local dir=$1 name=$2 description=$3 holder
    mkdir -p "$dir"
    exec {RUN_LOCK_FD}<>"$dir/lock"
    if ! flock -n "$RUN_LOCK_FD"; then
        holder=$(cat "$dir/lock" 2>/dev/null || true)
        echo "$name: another run uses $dir (${holder:-starting}); stop it first, or choose another build directory" >&2
        exec {RUN_LOCK_FD}>&-
        return 1
    fi
    RUN_LOCK_FILE=$dir/lock
    note_run_lock "$description"
}

# note_run_lock DESCRIPTION: what the lock names besides the pid, from now on (for instance where the run's database
# listens, once it does).
note_run_lock() {
    # Written through a new open: the lock belongs to the descriptor's file, not to its contents.
    printf 'pid %s%s\n' "$$" "${1:+, $1}" >"$RUN_LOCK_FILE"
}

# without_run_lock COMMAND...: runs COMMAND with the lock's descriptor closed.
without_run_lock() {
    if [[ -n ${RUN_LOCK_FD:-} ]]; then
        "$@" {RUN_LOCK_FD}>&-
    else
        "$@"
    fi
}

# True when something listens on TCP port $1 on any address of this machine (or, without ss, on 127.0.0.1).
local_port_taken() {
    if command -v ss >/dev/null; then
        [[ -n $(ss -Hltn "sport = :$1") ]]
    else
        private_db_address_taken 127.0.0.1 "$1"
    fi
}
