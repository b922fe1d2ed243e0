#!/usr/bin/env bash
# What recording metrics costs on the hot path: GET / and POST /heartbeat against two servers on
# the same Redis, one without metrics and one with --metrics-port, measured in interleaved rounds
# (the order flips every round) so that drift in the machine's load hits both alike.
# wrk: 1 thread, 50 keep-alive connections, DURATION seconds per measurement after a warm-up.
# Prints, for each, the median requests/s and the median server CPU time per request (from
# /proc/PID/stat around each measurement) with their spread (min..max), and the median of the
# per-round ratios metrics-on / metrics-off. On a machine shared with other work the CPU time per
# request is the steadier figure: requests/s also moves with what the neighbours do.
# Everything started here is stopped by pid.
set -euo pipefail
VELKOR="${VELKOR:-build/velkor}"
cd "$(dirname "$0")/.."

ROUNDS="${ROUNDS:-5}"
DURATION="${DURATION:-5}"
WARMUP="${WARMUP:-2}"
CONNECTIONS=50

[ -x "$VELKOR" ] || ./scripts/setup >/dev/null

source "$(dirname "$0")/common.sh"
start_redis
redis-cli -p "$redis_port" hset agent:bench addr 127.0.0.1 >/dev/null

cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"entity_type":"agent","entity_id":"bench"}'
wrk.headers["Content-Type"] = "application/json"
LUA

# The default log level (info, a line per request) would measure the log more than the metrics.
declare -A server_pid
start_server() {
    local port="$1"; shift
    VELKOR_LOG=warn VELKOR_REDIS_URL="redis://127.0.0.1:$redis_port" \
        "$VELKOR" server --host 127.0.0.1 --port "$port" "$@" >"$work/velkor-$port.log" 2>&1 &
    pids+=($!)
    server_pid[$port]=$!
    wait_port "$port"
}
off_port="$(free_port)"
start_server "$off_port"
on_port="$(free_port)"
metrics_port="$(free_port)"
start_server "$on_port" --metrics-port "$metrics_port"
wait_port "$metrics_port"

clk_tck="$(getconf CLK_TCK)"

# "requests/s cpu_us_per_request" of one measurement; non-2xx answers make it fail loudly.
measure() {
    local port="$1" path="$2" script="${3:-}"
    local url="http://127.0.0.1:$port$path" pid="${server_pid[$port]}"
    local args=(-t1 -c"$CONNECTIONS")
    [ -n "$script" ] && args+=(-s "$script")
    wrk "${args[@]}" -d"${WARMUP}s" "$url" >/dev/null
    local before; before="$(cpu_ticks "$pid")"
    wrk "${args[@]}" -d"${DURATION}s" "$url" >"$work/wrk.out"
    local after; after="$(cpu_ticks "$pid")"
    awk -v ticks=$((after - before)) -v hz="$clk_tck" '
        /Non-2xx/ { bad = $NF } /^Requests\/sec/ { rps = $2 } / requests in / { n = $1 }
        END { if (bad) { print "non-2xx answers: " bad > "/dev/stderr"; exit 1 }
              printf "%.0f %.2f\n", rps, (n > 0 ? ticks / hz * 1e6 / n : 0) }' "$work/wrk.out"
}

declare -A results cpu
for round in $(seq 1 "$ROUNDS"); do
    if ((round % 2)); then order=(off on); else order=(on off); fi
    for target in root heartbeat; do
        for mode in "${order[@]}"; do
            port="$off_port"; [ "$mode" = on ] && port="$on_port"
            if [ "$target" = root ]; then
                read -r rps us <<<"$(measure "$port" /)"
            else
                read -r rps us <<<"$(measure "$port" /heartbeat "$work/post.lua")"
            fi
            results[$target-$mode]+="$rps "
            cpu[$target-$mode]+="$us "
        done
    done
    echo "round $round/$ROUNDS done" >&2
done

# The metrics must have seen what was sent.
scraped="$(curl -sf "http://127.0.0.1:$metrics_port/metrics")"
echo "$scraped" | grep -E '^velkor_http_requests_total\{code="200",route="/(heartbeat)?"\}' >&2

echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
echo "$ROUNDS interleaved rounds of ${DURATION}s; median (min..max)"
printf '%-30s %-24s %-24s %s\n' "" "metrics off" "metrics on" "on/off per round"
for target in root heartbeat; do
    label="GET /"; [ "$target" = heartbeat ] && label="POST /heartbeat"
    for kind in results cpu; do
        declare -n table="$kind"
        read -r off_m off_lo off_hi <<<"$(stats <<<"${table[$target-off]}")"
        read -r on_m on_lo on_hi <<<"$(stats <<<"${table[$target-on]}")"
        read -r r_m r_lo r_hi <<<"$(ratios "${table[$target-off]}" "${table[$target-on]}")"
        unit="requests/s"; [ "$kind" = cpu ] && unit="server CPU us/request"
        printf '%-30s %-24s %-24s %s\n' "$label $unit" "$off_m ($off_lo..$off_hi)" \
            "$on_m ($on_lo..$on_hi)" "$r_m ($r_lo..$r_hi)"
        unset -n table
    done
done
