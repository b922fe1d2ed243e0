#!/usr/bin/env bash
# Symmetric topology declarations under load: POST /v1/desired_topology/{agent} naming four
# targets, 64 rotating agents, so every request merges into the same four stored topologies.
# Compares builds in one run: the current build/velkor, and BASELINE=/path/to/velkor if given.
# Rounds are interleaved (baseline, current, baseline, current, ...) on a fresh Redis each, and
# the median and the spread of requests/s are printed. After each current round every target
# must list all 64 agents: a lost merge shows up as a missing name.
# wrk: 1 thread, CONNECTIONS keep-alive connections, a warm-up, then DURATION seconds.
# Everything started here is stopped by pid at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION="${DURATION:-10}"
WARMUP="${WARMUP:-2}"
ROUNDS="${ROUNDS:-3}"
CONNECTIONS="${CONNECTIONS:-50}"
CURRENT="${CURRENT:-build/velkor}"
BASELINE="${BASELINE:-}"

[ -x "$CURRENT" ] || { echo "no $CURRENT: build it first" >&2; exit 1; }

source "$(dirname "$0")/common.sh"

# One round: a fresh Redis and one instance of the binary; prints "requests/s p99_ms lost".
round() {
    local binary="$1"
    local redis_port redis_pid port
    start_redis
    port="$(free_port)"
    VELKOR_LOG=warn VELKOR_REDIS_URL="redis://127.0.0.1:$redis_port" \
        "$binary" server --host 127.0.0.1 --port "$port" >"$work/velkor.log" 2>&1 &
    local pid=$!
    pids+=("$pid")
    wait_port "$port"
    local url="http://127.0.0.1:$port"
    wrk -t1 -c"$CONNECTIONS" -d"${WARMUP}s" -s bench/topology_merge.lua "$url" >/dev/null
    redis-cli -p "$redis_port" del spec:topology:t1 spec:topology:t2 spec:topology:t3 spec:topology:t4 >/dev/null
    local result
    result="$(wrk -t1 -c"$CONNECTIONS" -d"${DURATION}s" --latency -s bench/topology_merge.lua "$url" | awk '
        function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
        /^ +99%/ { p99 = ms($2) } /^Requests\/sec/ { rps = $2 } /Non-2xx/ { bad = $NF }
        END { printf "%.0f %.2f%s", rps, p99, (bad ? " NON-2XX=" bad : "") }')"
    # Every agent declared at least once during the run, so each target must list all of them.
    local lost=0 t
    for t in t1 t2 t3 t4; do
        local listed
        listed="$(redis-cli -p "$redis_port" get "spec:topology:$t" | grep -o '"a[0-9]*"' | sort -u | wc -l)"
        lost=$((lost + 64 - listed))
    done
    local gave_up
    gave_up="$(grep -c 'attempts' "$work/velkor.log" || true)"
    kill "$pid" "$redis_pid"
    wait "$pid" "$redis_pid" 2>/dev/null || true
    echo "$result lost=$lost gave_up=$gave_up"
}

median_spread() {
    sort -n | awk '{ v[NR] = $1 } END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%.0f (min %.0f, max %.0f, n=%d)", m, v[1], v[NR], NR }'
}

declare -a current_rps=() baseline_rps=()
for r in $(seq 1 "$ROUNDS"); do
    if [ -n "$BASELINE" ]; then
        out="$(round "$BASELINE")"
        echo "round $r baseline: $out"
        baseline_rps+=("${out%% *}")
    fi
    out="$(round "$CURRENT")"
    echo "round $r current:  $out"
    current_rps+=("${out%% *}")
done

echo
echo "POST /v1/desired_topology, 4 symmetric targets, $CONNECTIONS connections, ${DURATION}s rounds"
echo "current:  $(printf '%s\n' "${current_rps[@]}" | median_spread) requests/s"
if [ -n "$BASELINE" ]; then
    echo "baseline: $(printf '%s\n' "${baseline_rps[@]}" | median_spread) requests/s"
    c="$(printf '%s\n' "${current_rps[@]}" | median_spread | cut -d' ' -f1)"
    b="$(printf '%s\n' "${baseline_rps[@]}" | median_spread | cut -d' ' -f1)"
    awk -v c="$c" -v b="$b" 'BEGIN { if (b > 0) printf "current / baseline: %.2f\n", c / b }'
fi
