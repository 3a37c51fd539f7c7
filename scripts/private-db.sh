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
        if JIX_TEST_DB_HOST=$ip scripts/test-db start "$dir"; then
            export JIX_TEST_DB_HOST=$ip
            return 0
        fi
    done
    echo "could not start the private database server of $dir (tried: ${candidates[*]:-no free address})" >&2
    return 1
}
