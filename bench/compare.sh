#!/usr/bin/env bash
# Two builds, or one build with two sets of options, side by side: GET /, POST /heartbeat and
# POST /start_peer_agent through wrk (1 thread, 50 connections), alternating between the two in
# each round, on one private redis-server. Prints, per route, the median ratio CURRENT/BASELINE
# of requests per second and of the server's CPU time per request (user + system from /proc,
# which does not depend on how the two cores are shared), each with its range over the rounds.
#   BASELINE=/path/to/old/velkor [CURRENT=build/velkor] [ROUNDS=3] [DURATION=5] bench/compare.sh
# LOG is the servers' VELKOR_LOG (warn unless set; LOG=info compares what the default log costs).
# BASELINE_ARGS and CURRENT_ARGS add server options to either side; {sentinel} in them stands for
# the port of a Sentinel watching the redis-server as "bench", started when they name it. So the
# path through Sentinels against a plain URL, with one build:
#   CURRENT_ARGS='--redis-sentinels 127.0.0.1:{sentinel} --redis-sentinel-master bench' \
#   BASELINE=build-release/velkor CURRENT=build-release/velkor bench/compare.sh
set -euo pipefail
cd "$(dirname "$0")/.."
CURRENT="${CURRENT:-build/velkor}"
BASELINE="${BASELINE:?set BASELINE to the velkor binary to compare with}"
BASELINE_ARGS="${BASELINE_ARGS:-}"
CURRENT_ARGS="${CURRENT_ARGS:-}"
ROUNDS="${ROUNDS:-3}"
DURATION="${DURATION:-5}"
LOG="${LOG:-warn}"
source bench/common.sh
start_redis
if [[ "$BASELINE_ARGS $CURRENT_ARGS" == *"{sentinel}"* ]]; then
    start_sentinel
    BASELINE_ARGS="${BASELINE_ARGS//\{sentinel\}/$sentinel_port}"
    CURRENT_ARGS="${CURRENT_ARGS//\{sentinel\}/$sentinel_port}"
fi
redis-cli -p "$redis_port" hset agent:bench addr 127.0.0.1 >/dev/null
write_route_scripts

# "requests/s cpu-µs-per-request" of one build on one route.
measure() {  # binary, its extra options (one word list), path, wrk arguments...
    local binary="$1" options="$2" path="$3" port pid out before after
    shift 3
    port="$(free_port)"
    # shellcheck disable=SC2086 # the options are a list of words
    VELKOR_LOG="$LOG" VELKOR_REDIS_URL="redis://127.0.0.1:$redis_port" \
        "$binary" server --host 127.0.0.1 --port "$port" $options >"$work/server.log" 2>&1 &
    pid=$!
    pids+=("$pid")
    wait_port "$port" || { cat "$work/server.log" >&2; return 1; }
    wrk -t1 -c50 -d1s "$@" "http://127.0.0.1:$port$path" >/dev/null
    before="$(cpu_ticks "$pid")"
    out="$(wrk -t1 -c50 -d"${DURATION}s" "$@" "http://127.0.0.1:$port$path")"
    after="$(cpu_ticks "$pid")"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    # Registrations leave keys behind: each round starts from the same store.
    redis-cli -p "$redis_port" eval "for _, k in ipairs(redis.call('keys', 'agent:bench-*')) do redis.call('del', k) end" 0 >/dev/null
    wrk_cpu "$out" $((after - before))
}

printf '%-18s %-34s %s\n' "route" "requests/s current/baseline" "CPU per request current/baseline"
for route in get heartbeat register; do
    case "$route" in
        get) args=(/) ;;
        heartbeat) args=(/heartbeat -s "$work/heartbeat.lua") ;;
        register) args=(/start_peer_agent -s "$work/register.lua") ;;
    esac
    b_rps="" c_rps="" b_cpu="" c_cpu=""
    for round in $(seq 1 "$ROUNDS"); do
        # The order turns every round, so that neither build always runs on a warmer machine.
        if ((round % 2)); then
            read -r br bc <<<"$(measure "$BASELINE" "$BASELINE_ARGS" "${args[@]}")"
            read -r cr cc <<<"$(measure "$CURRENT" "$CURRENT_ARGS" "${args[@]}")"
        else
            read -r cr cc <<<"$(measure "$CURRENT" "$CURRENT_ARGS" "${args[@]}")"
            read -r br bc <<<"$(measure "$BASELINE" "$BASELINE_ARGS" "${args[@]}")"
        fi
        b_rps+="$br " c_rps+="$cr " b_cpu+="$bc " c_cpu+="$cc "
        echo "$route round $round: baseline $br req/s $bc µs, current $cr req/s $cc µs" >&2
    done
    read -r rm rlo rhi <<<"$(ratios "$b_rps" "$c_rps")"
    read -r cm clo chi <<<"$(ratios "$b_cpu" "$c_cpu")"
    read -r bcm _ _ <<<"$(stats <<<"$b_cpu")"
    read -r ccm _ _ <<<"$(stats <<<"$c_cpu")"
    printf '%-18s %-34s %s\n' "$route" "$rm ($rlo..$rhi)" "$cm ($clo..$chi); $bcm -> $ccm µs"
done
