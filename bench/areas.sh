# Area benchmarks, sourced by bench/run once the database, the schema and corvane are up and the seeded user is
# logged in; run_areas uses what bench/run has set up ($reference, $db_host, $db_passwd, $base, $token, $run_dir,
# $SECONDS_PER_RUN, $ADMIN_EMAIL, $BUILD_DIR, sql, to_ms and fail; the token look-ups also run_wrk, check_reply and
# the wrk script of bench/run's own w_get_is_admin run). It measures, each beside a reference of
# the same database work sent straight to MariaDB by bench_db_reference in the same run:
#   - metrics ingestion: h_upload_node_log_chunk with chunks of 100 metrics lines from 64 agents, each its own node
#     (and cluster), in lines/s, against the same rows written by batched INSERTs;
#   - log upload: h_upload_node_log_chunk with 64 KiB chunks of an ordinary log file from the same agents, in MB/s
#     of bytes taken, against raw LONGBLOB inserts of chunks of the same size;
#   - node charts: w_get_cluster_node_cpu_metrics and w_get_cluster_node_memory_metrics for one node holding a month
#     of per-minute rows (beside 3 other nodes with as many), at "5m" and "30d", one request at a time, in ms per
#     series, against the same authentication and SELECTs;
#   - the cluster unit manifest: c_get_cluster_units with node credentials for clusters whose manifest has 200 units
#     over 20 workloads and 5 profiles (one wrk connection per cluster), with no known keys and with all keys
#     known, against the same authentication, writes and reads;
#   - the lists: w_get_project_clusters over AREA_LIST_CLUSTERS clusters of AREA_LIST_NODES nodes (every node with
#     its specifications) and w_list_units over AREA_LIST_UNITS units, in a project of their own, one request at a
#     time, in ms per list, against the same authentication and SELECTs;
#   - token look-ups: w_get_is_admin with the session token (as in bench/run) while users and access_tokens hold one
#     row each, then again with 10,000 users and 100,000 access tokens, each with a token of its own.
# Each agent or cluster is driven by one wrk thread of its own (per-thread state in Lua): an agent sends every
# chunk at the length the server gave back last, as the real agent does.

AREA_AGENTS=64
# The token look-ups: rows in users and access_tokens for the second w_get_is_admin run.
AREA_TOKEN_USERS=10000
AREA_TOKEN_ACCESS_TOKENS=100000
AREA_MANIFEST_CLUSTERS=16
AREA_LOG_CHUNK_BYTES=65536
AREA_METRICS_LINES=100
AREA_LIST_CLUSTERS=1000
AREA_LIST_NODES=10
AREA_LIST_UNITS=1000

# area_wrk NAME THREADS SCRIPT URL: one connection per thread; figures stored under NAME.
declare -A AREA_RPS AREA_SECS AREA_P50 AREA_P99 AREA_FAILED
area_wrk() {
    local name=$1 threads=$2 script=$3 url=$4 out
    out=$run_dir/wrk-area-$name.txt
    wrk -t"$threads" -c"$threads" -d"${SECONDS_PER_RUN}s" --timeout 30s --latency -s "$script" "$url" >"$out"
    AREA_RPS[$name]=$(awk '/^Requests\/sec:/ {print $2}' "$out")
    AREA_SECS[$name]=$(sed -n 's/.* requests in \([0-9.]*\)\(m\?s\),.*/\1 \2/p' "$out" |
        awk '{ print ($2 == "ms") ? $1 / 1000 : $1 }')
    AREA_P50[$name]=$(to_ms "$(awk '$1 == "50%" {print $2}' "$out")")
    AREA_P99[$name]=$(to_ms "$(awk '$1 == "99%" {print $2}' "$out")")
    # Socket errors, answers other than 2xx/3xx and replies whose "_status" is not "OK" all count as failures.
    AREA_FAILED[$name]=$(awk '/Non-2xx or 3xx responses:/ {n += $NF} /^replies not OK:/ {n += $NF}
        /Socket errors:/ {gsub(",", ""); n += $4 + $6 + $8 + $10} END {print n + 0}' "$out")
    echo "bench: $name: ${AREA_RPS[$name]} requests/s"
}

# The part every area wrk script shares: each thread counts the replies whose "_status" is not "OK" (the server
# answers errors with 200) and the sum is printed at the end. A script calls register(thread) in its setup and
# count_reply(body) in its response.
reply_counter_lua() {
    cat <<'EOF'
failures = 0
local threads = {}
function register(thread)
  table.insert(threads, thread)
end
function count_reply(body)
  if not body:find('"_status": "OK"', 1, true) then failures = failures + 1 end
end
function done(summary, latency, requests)
  local n = 0
  for _, thread in ipairs(threads) do n = n + (thread:get("failures") or 0) end
  io.write(string.format("replies not OK: %d\n", n))
end
EOF
}

# area_reference NAME CONNECTIONS WORKLOAD [options...]; the environment may carry JIX_BENCH_TOKEN/JIX_BENCH_NODE.
area_reference() {
    local name=$1 connections=$2 workload=$3 line
    shift 3
    line=$(JIX_BENCH_DB_PASSWORD=$db_passwd "$reference" --workload "$workload" --host "$db_host" --port 3306 \
        --user api --database velmor_jix --connections "$connections" --seconds "$SECONDS_PER_RUN" "$@" |
        tail -n 1) || fail "bench_db_reference $workload failed"
    field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$line"; }
    AREA_RPS[$name]=$(field rps)
    AREA_SECS[$name]=$(field seconds)
    AREA_P50[$name]=$(field p50_ms)
    AREA_P99[$name]=$(field p99_ms)
    AREA_FAILED[$name]=$(field errors)
    echo "bench: $name: ${AREA_RPS[$name]} requests/s"
}

area_ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
area_verdict() { awk -v v="$1" -v t="$2" 'BEGIN { if (v == "n/a") print "n/a"; else if (v + 0 >= t) print "met";
    else print "MISSED" }'; }

area_count() {
    sql velmor_jix -e "$1"
}

# The wrk script of the agents: thread i is agent i (its node's credentials), sending FILE's chunk DATA (Base64) at
# the length the last reply gave. The file is private: node credentials are in it.
agent_script() {
    local out=$1 filename=$2 data=$3
    {
        echo "local agents = {"
        awk '$1 == "agent" { printf "  {\"%s\", \"%s\"},\n", $2, $3 }' "$run_dir/seed.txt"
        echo "}"
        reply_counter_lua
        cat <<EOF
local filename = "$filename"
local data = "$data"
local taken = 0
function setup(thread)
  taken = taken + 1
  local agent = agents[(taken - 1) % #agents + 1]
  thread:set("cluster", agent[1])
  thread:set("node", agent[2])
  register(thread)
end
local offset = 0
function request()
  return wrk.format("POST", nil, {["Content-Type"] = "application/json"},
    '{"_node":"' .. node .. '","_cluster":"' .. cluster .. '","filename":"' .. filename .. '","offset":' ..
    string.format("%d", offset) .. ',"data":"' .. data .. '","log_type":1}')
end
function response(status, headers, body)
  count_reply(body)
  local known = body:match('"new_known_length"%s*:%s*(%d+)')
  if known then offset = tonumber(known) end
end
EOF
    } >"$out"
}

# The wrk script of the manifest: thread i is the node of manifest cluster i; KNOWN is the JSON array sent.
manifest_script() {
    local out=$1 known=$2
    {
        echo "local clusters = {"
        awk '$1 == "manifest" { printf "  {\"%s\", \"%s\"},\n", $2, $3 }' "$run_dir/seed.txt"
        echo "}"
        reply_counter_lua
        cat <<EOF
local known = '$known'
local taken = 0
function setup(thread)
  taken = taken + 1
  local c = clusters[(taken - 1) % #clusters + 1]
  thread:set("cluster", c[1])
  thread:set("node", c[2])
  register(thread)
end
function init(args)
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
  wrk.body = '{"_node":"' .. node .. '","_cluster":"' .. cluster .. '","known_units":' .. known .. '}'
end
function response(status, headers, body)
  count_reply(body)
end
EOF
    } >"$out"
}

chart_body() {
    printf '{"_token":"%s","node_uuids":["%s"],"time_range":"%s","widget_width":1200}' "$token" "$chart_node" "$1"
}

run_areas() {
    cmake --build "$BUILD_DIR" --target bench_seed bench_db_reference >/dev/null
    local seed=$BUILD_DIR/bench/bench_seed
    echo "bench: seeding the area data (a month of per-minute rows for 4 nodes takes a while)"
    (umask 077 && JIX_BENCH_DB_PASSWORD=$db_passwd "$seed" --host "$db_host" --port 3306 --user api \
        --database velmor_jix --email "$ADMIN_EMAIL" --agents "$AREA_AGENTS" \
        --manifest-clusters "$AREA_MANIFEST_CLUSTERS" >"$run_dir/seed.txt") || fail "bench_seed failed"
    awk '$1 == "agent" {print $4}' "$run_dir/seed.txt" >"$run_dir/agent-ids.txt"
    awk '$1 == "manifest" {print $2, $3}' "$run_dir/seed.txt" >"$run_dir/manifest-targets.txt"
    awk '$1 == "known" {print $2}' "$run_dir/seed.txt" >"$run_dir/known.txt"
    chart_node=$(awk '$1 == "chart" {print $2}' "$run_dir/seed.txt")
    local agent_cluster agent_node
    read -r agent_cluster agent_node < <(awk '$1 == "agent" {print $2, $3; exit}' "$run_dir/seed.txt")

    # The chunks: 100 metrics lines as an agent writes them, and 64 KiB of an ordinary log.
    local metrics_data log_data
    metrics_data=$(python3 -c '
import base64, json, sys
lines = []
for i in range(int(sys.argv[1])):
    lines.append(json.dumps({"timestamp": 1765700000 + 10 * i, "cpu_load": 20 + i % 60, "uptime": "3 days, 4:05",
        "load": [0.5, 0.25, 0.125], "memory": {"total": 16000000000, "used": 8000000000, "fs_cache": 2000000000,
        "free_excl_cache": 6000000000, "swap_used": 0}}))
print(base64.b64encode(("\n".join(lines) + "\n").encode()).decode())' "$AREA_METRICS_LINES")
    log_data=$(python3 -c '
import base64, sys
line = b"Dec 14 12:00:00 node bench[4242]: a log line of some length\n"
print(base64.b64encode((line * (int(sys.argv[1]) // len(line) + 1))[: int(sys.argv[1])]).decode())' \
        "$AREA_LOG_CHUNK_BYTES")
    local metrics_chunk_bytes
    metrics_chunk_bytes=$(base64 -d <<<"$metrics_data" | wc -c)
    (
        umask 077
        agent_script "$run_dir/agents-metrics.lua" metrics.log.bench "$metrics_data"
        agent_script "$run_dir/agents-log.lua" bench.log "$log_data"
        manifest_script "$run_dir/manifest-none.lua" '[]'
        manifest_script "$run_dir/manifest-all.lua" "$(python3 -c '
import json, sys
print(json.dumps([l.strip() for l in open(sys.argv[1]) if l.strip()], separators=(",", ":")))' \
            "$run_dir/known.txt")"
        printf '{"_node":"%s","_cluster":"%s","filename":"metrics.log.check","offset":0,"data":"%s","log_type":1}' \
            "$agent_node" "$agent_cluster" "$metrics_data" >"$run_dir/check-chunk.json"
        awk '$1 == "manifest" { printf "{\"_node\":\"%s\",\"_cluster\":\"%s\",\"known_units\":[]}", $3, $2; exit }' \
            "$run_dir/seed.txt" >"$run_dir/check-manifest.json"
        for range in 5m 30d; do chart_body "$range" >"$run_dir/chart-$range.json"; done
    )

    # Each reply kind once before the load.
    local reply
    reply=$(curl -sf -X POST --data-binary "@$run_dir/check-chunk.json" "$base/h_upload_node_log_chunk") ||
        fail "h_upload_node_log_chunk: request failed"
    [[ $reply == *'"status": "Accepted"'* ]] || fail "h_upload_node_log_chunk: unexpected reply"
    reply=$(curl -sf -X POST --data-binary "@$run_dir/check-manifest.json" "$base/c_get_cluster_units") ||
        fail "c_get_cluster_units: request failed"
    [[ $(python3 -c 'import json, sys; print(len(json.load(sys.stdin)["units"]))' <<<"$reply") == 200 ]] ||
        fail "c_get_cluster_units: the manifest does not have 200 units"
    local method range
    for method in w_get_cluster_node_cpu_metrics w_get_cluster_node_memory_metrics; do
        for range in 5m 30d; do
            reply=$(curl -sf -X POST --data-binary "@$run_dir/chart-$range.json" "$base/$method") ||
                fail "$method: request failed"
            [[ $reply == *'"has_any_data": true'* && $reply == *'"series"'* ]] || fail "$method: unexpected reply"
        done
    done

    # Metrics ingestion and log upload: the rows and bytes the server took, per second of the run.
    local rows_before rows_after bytes_before bytes_after
    rows_before=$(area_count "SELECT COUNT(*) FROM node_metrics")
    area_wrk metrics "$AREA_AGENTS" "$run_dir/agents-metrics.lua" "$base/h_upload_node_log_chunk"
    rows_after=$(area_count "SELECT COUNT(*) FROM node_metrics")
    area_reference db_metrics "$AREA_AGENTS" metrics_rows --targets "$run_dir/agent-ids.txt"
    bytes_before=$(area_count "SELECT COALESCE(SUM(known_length), 0) FROM log_files WHERE filename='bench.log'")
    area_wrk log "$AREA_AGENTS" "$run_dir/agents-log.lua" "$base/h_upload_node_log_chunk"
    bytes_after=$(area_count "SELECT COALESCE(SUM(known_length), 0) FROM log_files WHERE filename='bench.log'")
    area_reference db_log "$AREA_AGENTS" log_blob --targets "$run_dir/agent-ids.txt" \
        --chunk-bytes "$AREA_LOG_CHUNK_BYTES"

    # Charts: one request at a time.
    local kind
    for kind in cpu memory; do
        for range in 5m 30d; do
            (
                umask 077
                {
                    reply_counter_lua
                    printf 'wrk.method = "POST"\nwrk.body = [[%s]]\n' "$(chart_body "$range")"
                    printf 'wrk.headers["Content-Type"] = "application/json"\n'
                    printf 'function setup(thread) register(thread) end\n'
                    printf 'function response(status, headers, body) count_reply(body) end\n'
                } >"$run_dir/chart-$kind-$range.lua"
            )
            area_wrk "chart_${kind}_$range" 1 "$run_dir/chart-$kind-$range.lua" \
                "$base/w_get_cluster_node_${kind}_metrics"
            JIX_BENCH_TOKEN=$token JIX_BENCH_NODE=$chart_node area_reference "db_chart_${kind}_$range" 1 \
                "chart_$kind" --range "$range"
        done
    done

    # The manifest: one connection per cluster.
    local known
    for known in none all; do
        area_wrk "manifest_$known" "$AREA_MANIFEST_CLUSTERS" "$run_dir/manifest-$known.lua" \
            "$base/c_get_cluster_units"
        area_reference "db_manifest_$known" "$AREA_MANIFEST_CLUSTERS" manifest \
            --targets "$run_dir/manifest-targets.txt" --known "$known" --known-file "$run_dir/known.txt"
    done

    per_second() { awk -v n="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%.0f", n / s; else print "n/a" }'; }
    local lines_server lines_db mb_server mb_db
    lines_server=$(per_second "$((rows_after - rows_before))" "${AREA_SECS[metrics]}")
    lines_db=$(awk -v r="${AREA_RPS[db_metrics]}" -v n="$AREA_METRICS_LINES" 'BEGIN { printf "%.0f", r * n }')
    mb_server=$(awk -v b="$((bytes_after - bytes_before))" -v s="${AREA_SECS[log]}" \
        'BEGIN { if (s > 0) printf "%.1f", b / s / 1e6; else print "n/a" }')
    mb_db=$(awk -v r="${AREA_RPS[db_log]}" -v n="$AREA_LOG_CHUNK_BYTES" 'BEGIN { printf "%.1f", r * n / 1e6 }')
    ms_per() { awk -v r="$1" 'BEGIN { if (r > 0) printf "%.2f", 1000 / r; else print "n/a" }'; }

    {
        echo
        echo "area benchmarks  $(date -u '+%Y-%m-%d %H:%M UTC')  ${SECONDS_PER_RUN} s per run"
        echo "ingestion: $AREA_AGENTS agents (one node and cluster each, one wrk connection each); metrics chunk" \
            "$AREA_METRICS_LINES lines ($metrics_chunk_bytes bytes), log chunk $AREA_LOG_CHUNK_BYTES bytes"
        echo
        printf '%-40s %12s %12s %9s %9s %8s\n' "run" "figure" "requests/s" "p50 ms" "p99 ms" "failed"
        printf '%-40s %12s %12s %9s %9s %8s\n' "corvane metrics chunks, lines/s" "$lines_server" \
            "${AREA_RPS[metrics]}" "${AREA_P50[metrics]}" "${AREA_P99[metrics]}" "${AREA_FAILED[metrics]}"
        printf '%-40s %12s %12s %9s %9s %8s\n' "MariaDB direct, batched INSERTs, lines/s" "$lines_db" \
            "${AREA_RPS[db_metrics]}" "${AREA_P50[db_metrics]}" "${AREA_P99[db_metrics]}" \
            "${AREA_FAILED[db_metrics]}"
        printf '%-40s %12s %12s %9s %9s %8s\n' "corvane log chunks, MB/s taken" "$mb_server" "${AREA_RPS[log]}" \
            "${AREA_P50[log]}" "${AREA_P99[log]}" "${AREA_FAILED[log]}"
        printf '%-40s %12s %12s %9s %9s %8s\n' "MariaDB direct, LONGBLOB inserts, MB/s" "$mb_db" \
            "${AREA_RPS[db_log]}" "${AREA_P50[db_log]}" "${AREA_P99[db_log]}" "${AREA_FAILED[db_log]}"
        local name label
        for kind in cpu memory; do
            for range in 5m 30d; do
                for name in "chart_${kind}_$range" "db_chart_${kind}_$range"; do
                    if [[ $name == db_* ]]; then
                        label="MariaDB direct, same SELECTs, ms/series"
                    else
                        label="corvane $kind chart \"$range\", ms/series"
                    fi
                    printf '%-40s %12s %12s %9s %9s %8s\n' "$label" "$(ms_per "${AREA_RPS[$name]}")" \
                        "${AREA_RPS[$name]}" "${AREA_P50[$name]}" "${AREA_P99[$name]}" "${AREA_FAILED[$name]}"
                done
            done
        done
        for known in none all; do
            printf '%-40s %12s %12s %9s %9s %8s\n' "corvane manifest, $known known" "" \
                "${AREA_RPS[manifest_$known]}" "${AREA_P50[manifest_$known]}" "${AREA_P99[manifest_$known]}" \
                "${AREA_FAILED[manifest_$known]}"
            printf '%-40s %12s %12s %9s %9s %8s\n' "MariaDB direct, same statements" "" \
                "${AREA_RPS[db_manifest_$known]}" "${AREA_P50[db_manifest_$known]}" \
                "${AREA_P99[db_manifest_$known]}" "${AREA_FAILED[db_manifest_$known]}"
        done
        echo
        printf '%-48s %10s %10s  %s\n' "ratio" "value" "target" "verdict"
        local r
        r=$(area_ratio "$lines_server" "$lines_db")
        printf '%-48s %10s %10s  %s\n' "metrics lines/s / batched INSERTs" "$r" ">= 0.70" "$(area_verdict "$r" 0.7)"
        printf '%-48s %10s %10s  %s\n' "log MB/s / LONGBLOB inserts" "$(area_ratio "$mb_server" "$mb_db")" "-" \
            "(no target)"
        for kind in cpu memory; do
            for range in 5m 30d; do
                printf '%-48s %10s %10s  %s\n' "$kind chart \"$range\" requests/s / same SELECTs" \
                    "$(area_ratio "${AREA_RPS[chart_${kind}_$range]}" "${AREA_RPS[db_chart_${kind}_$range]}")" "-" \
                    "(no target)"
            done
        done
        for known in none all; do
            printf '%-48s %10s %10s  %s\n' "manifest, $known known / same statements" \
                "$(area_ratio "${AREA_RPS[manifest_$known]}" "${AREA_RPS[db_manifest_$known]}")" "-" "(no target)"
        done
    } | tee -a "$run_dir/results.txt"
}

# w_get_is_admin with one user and one access token, then with AREA_TOKEN_USERS users and AREA_TOKEN_ACCESS_TOKENS
# access tokens; both over the connections of bench/run's own w_get_is_admin run. The rows added are the other
# users' (tokens of 128 letters and digits, as the server makes them), so the request does the same work in both.
token_warm_up() {
    check_reply w_get_is_admin '"is_admin"' -X POST --data-binary "@$run_dir/is_admin.json" "$base/w_get_is_admin"
    wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d2s -s "$run_dir/is_admin.lua" "$base/w_get_is_admin" >/dev/null
}

run_token_area() {
    local users tokens
    users=$(area_count "SELECT COUNT(*) FROM users")
    ((users == 1)) || fail "token look-ups: $users users before the first run, not 1"
    area_count "INSERT INTO access_tokens (user_id, project_id, token, expire, descr) SELECT user_id,
        default_project_id, SHA2('bench access token', 512), UNIX_TIMESTAMP() + 86400, 'bench' FROM users"
    tokens=$(area_count "SELECT COUNT(*) FROM access_tokens")
    ((tokens == 1)) || fail "token look-ups: $tokens access tokens before the first run, not 1"
    token_warm_up
    run_wrk tokens_one "$base/w_get_is_admin" -s "$run_dir/is_admin.lua"

    echo "bench: adding users and access tokens"
    area_count "INSERT INTO users (email, passwd, session_token, default_project_id, entity_id, is_admin)
        SELECT CONCAT('filler', s.seq, '@bench.test'), 'x', SHA2(CONCAT('bench session ', s.seq), 512),
        u.default_project_id, u.entity_id, 0 FROM seq_1_to_$((AREA_TOKEN_USERS - 1)) s, users u"
    area_count "INSERT INTO access_tokens (user_id, project_id, token, expire, descr)
        SELECT u.user_id, u.default_project_id, SHA2(CONCAT('bench access ', s.seq), 512), UNIX_TIMESTAMP() + 86400,
        'bench' FROM seq_1_to_$((AREA_TOKEN_ACCESS_TOKENS - 1)) s
        JOIN users u ON u.email = CONCAT('filler', 1 + s.seq % $((AREA_TOKEN_USERS - 1)), '@bench.test')"
    users=$(area_count "SELECT COUNT(*) FROM users")
    tokens=$(area_count "SELECT COUNT(*) FROM access_tokens")
    ((users == AREA_TOKEN_USERS && tokens == AREA_TOKEN_ACCESS_TOKENS)) ||
        fail "token look-ups: $users users and $tokens access tokens after seeding"
    token_warm_up
    run_wrk tokens_many "$base/w_get_is_admin" -s "$run_dir/is_admin.lua"

    local r name label
    r=$(area_ratio "${RPS[tokens_many]}" "${RPS[tokens_one]}")
    {
        echo
        echo "token look-ups  $(date -u '+%Y-%m-%d %H:%M UTC')  POST /w_get_is_admin with the session token, wrk" \
            "$WRK_THREADS threads, $CONNECTIONS connections, ${SECONDS_PER_RUN} s per run"
        echo
        printf '%-48s %12s %9s %9s %9s %8s\n' "run" "requests/s" "p50 ms" "p90 ms" "p99 ms" "failed"
        for name in tokens_one tokens_many; do
            if [[ $name == tokens_one ]]; then
                label="1 user, 1 access token"
            else
                label="$AREA_TOKEN_USERS users, $AREA_TOKEN_ACCESS_TOKENS access tokens"
            fi
            printf '%-48s %12s %9s %9s %9s %8s\n' "$label" "${RPS[$name]}" "${P50[$name]}" "${P90[$name]}" \
                "${P99[$name]}" "${ERRORS[$name]}"
        done
        echo
        printf '%-64s %10s %10s  %s\n' "ratio" "value" "target" "verdict"
        label="w_get_is_admin, $AREA_TOKEN_USERS users and $AREA_TOKEN_ACCESS_TOKENS tokens / one of each"
        printf '%-64s %10s %10s  %s\n' "$label" "$r" ">= 0.80" "$(area_verdict "$r" 0.8)"
    } | tee -a "$run_dir/results.txt"
}

# The cluster and unit lists of a project of fleet size (its own project and user, seeded by bench_seed), one
# request at a time, each beside the same authentication and SELECTs sent straight to MariaDB.
run_list_area() {
    cmake --build "$BUILD_DIR" --target bench_seed bench_db_reference >/dev/null
    echo "bench: seeding $AREA_LIST_CLUSTERS clusters of $AREA_LIST_NODES nodes and $AREA_LIST_UNITS units"
    (umask 077 && JIX_BENCH_DB_PASSWORD=$db_passwd "$BUILD_DIR/bench/bench_seed" --host "$db_host" --port 3306 \
        --user api --database velmor_jix --email "$ADMIN_EMAIL" --list-clusters "$AREA_LIST_CLUSTERS" \
        --list-nodes "$AREA_LIST_NODES" --list-units "$AREA_LIST_UNITS" >"$run_dir/seed-lists.txt") ||
        fail "bench_seed --list-clusters failed"
    local list_token
    list_token=$(awk '$1 == "lists_token" {print $2}' "$run_dir/seed-lists.txt")
    [[ $list_token =~ ^[A-Za-z0-9]+$ ]] || fail "bench_seed gave no session token for the lists"
    (
        umask 077
        printf '{"_token":"%s"}' "$list_token" >"$run_dir/list.json"
        {
            reply_counter_lua
            printf 'wrk.method = "POST"\nwrk.body = [[{"_token":"%s"}]]\n' "$list_token"
            printf 'wrk.headers["Content-Type"] = "application/json"\n'
            printf 'function setup(thread) register(thread) end\n'
            printf 'function response(status, headers, body) count_reply(body) end\n'
        } >"$run_dir/list.lua"
    )

    # Each list once before the load: every cluster with all its nodes and their specifications, every unit.
    local reply counts
    reply=$(curl -sf -X POST --data-binary "@$run_dir/list.json" "$base/w_get_project_clusters") ||
        fail "w_get_project_clusters: request failed"
    counts=$(python3 -c 'import json, sys; c = json.load(sys.stdin)["clusters"]
print(len(c), sum(len(x["nodes"]) for x in c), sum(1 for x in c for n in x["nodes"] if n["specs"]))' <<<"$reply")
    local nodes=$((AREA_LIST_CLUSTERS * AREA_LIST_NODES))
    [[ $counts == "$AREA_LIST_CLUSTERS $nodes $nodes" ]] ||
        fail "w_get_project_clusters: clusters, nodes and specifications are $counts"
    reply=$(curl -sf -X POST --data-binary "@$run_dir/list.json" "$base/w_list_units") ||
        fail "w_list_units: request failed"
    [[ $(python3 -c 'import json, sys; print(len(json.load(sys.stdin)["units"]))' <<<"$reply") == "$AREA_LIST_UNITS" ]] ||
        fail "w_list_units: not $AREA_LIST_UNITS units"

    local name
    for name in clusters units; do
        local method=w_list_units workload=unit_list
        [[ $name == units ]] || { method=w_get_project_clusters; workload=cluster_list; }
        area_wrk "list_$name" 1 "$run_dir/list.lua" "$base/$method"
        JIX_BENCH_TOKEN=$list_token area_reference "db_list_$name" 1 "$workload"
    done

    ms_per() { awk -v r="$1" 'BEGIN { if (r > 0) printf "%.2f", 1000 / r; else print "n/a" }'; }
    {
        echo
        echo "lists  $(date -u '+%Y-%m-%d %H:%M UTC')  ${SECONDS_PER_RUN} s per run, one request at a time"
        echo "$AREA_LIST_CLUSTERS clusters of $AREA_LIST_NODES nodes (each with specifications), $AREA_LIST_UNITS units"
        echo
        printf '%-48s %10s %12s %9s %9s %8s\n' "run" "ms/list" "requests/s" "p50 ms" "p99 ms" "failed"
        local label
        for name in list_clusters db_list_clusters list_units db_list_units; do
            case $name in
                list_clusters) label="corvane w_get_project_clusters" ;;
                list_units) label="corvane w_list_units" ;;
                *) label="MariaDB direct, same statements" ;;
            esac
            printf '%-48s %10s %12s %9s %9s %8s\n' "$label" "$(ms_per "${AREA_RPS[$name]}")" "${AREA_RPS[$name]}" \
                "${AREA_P50[$name]}" "${AREA_P99[$name]}" "${AREA_FAILED[$name]}"
        done
        echo
        printf '%-48s %10s %10s  %s\n' "ratio" "value" "target" "verdict"
        for name in clusters units; do
            printf '%-48s %10s %10s  %s\n' "$name list requests/s / same statements" \
                "$(area_ratio "${AREA_RPS[list_$name]}" "${AREA_RPS[db_list_$name]}")" "-" "(no target)"
        done
    } | tee -a "$run_dir/results.txt"
}
