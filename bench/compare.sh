#!/usr/bin/env bash
# Two builds side by side: GET / and POST /heartbeat through wrk (1 thread, 50 connections),
# alternating between the builds in each round, on one private redis-server. Prints the median
# ratio CURRENT/BASELINE of requests per second with its range.
#   BASELINE=/path/to/old/velkor [CURRENT=build/velkor] [ROUNDS=3] [DURATION=5] bench/compare.sh
set -euo pipefail
cd "$(dirname "$0")/.."
CURRENT="${CURRENT:-build/velkor}"
BASELINE="${BASELINE:?set BASELINE to the velkor binary to compare with}"
ROUNDS="${ROUNDS:-3}"
DURATION="${DURATION:-5}"
source bench/common.sh
start_redis
redis-cli -p "$redis_port" hset agent:bench addr 127.0.0.1 >/dev/null
cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"entity_type":"agent","entity_id":"bench"}'
wrk.headers["Content-Type"] = "application/json"
LUA

rate() {  # binary, path, wrk arguments...
    local binary="$1" path="$2" port pid
    shift 2
    port="$(free_port)"
    VELKOR_LOG=warn VELKOR_REDIS_URL="redis://127.0.0.1:$redis_port" \
        "$binary" server --host 127.0.0.1 --port "$port" >/dev/null 2>&1 &
    pid=$!
    pids+=("$pid")
    wait_port "$port"
    wrk -t1 -c50 -d1s "$@" "http://127.0.0.1:$port$path" >/dev/null
    wrk -t1 -c50 -d"${DURATION}s" "$@" "http://127.0.0.1:$port$path" | awk '/Requests\/sec/ {print $2}'
    kill "$pid"
    wait "$pid" 2>/dev/null || true
}

for route in get heartbeat; do
    ratios=()
    for _ in $(seq 1 "$ROUNDS"); do
        if [ "$route" = get ]; then args=(/); else args=(/heartbeat -s "$work/post.lua"); fi
        b="$(rate "$BASELINE" "${args[@]}")"
        c="$(rate "$CURRENT" "${args[@]}")"
        ratios+=("$(awk -v c="$c" -v b="$b" 'BEGIN {printf "%.3f", c / b}')")
        echo "$route: baseline $b req/s, current $c req/s"
    done
    printf '%s\n' "${ratios[@]}" | sort -n |
        awk -v r="$route" '{v[NR]=$1} END {printf "%s current/baseline: median %s (%s..%s)\n", r, v[int((NR+1)/2)], v[1], v[NR]}'
done
