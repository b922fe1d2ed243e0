#!/usr/bin/env bash
# What recording metrics costs on the hot path: GET / and POST /heartbeat against two servers on
# the same Redis, one without metrics and one with --metrics-port, measured in interleaved rounds
# (the order flips every round) so that drift in the machine's load hits both alike.
# wrk: 1 thread, 50 keep-alive connections, DURATION seconds per measurement after a warm-up.
# Prints the median requests/s of each with its spread (min..max), and the median of the
# per-round ratios metrics-on / metrics-off. Everything started here is stopped by pid.
set -euo pipefail
cd "$(dirname "$0")/.."

ROUNDS="${ROUNDS:-5}"
DURATION="${DURATION:-5}"
WARMUP="${WARMUP:-2}"
CONNECTIONS=50

for tool in wrk redis-server redis-cli curl; do
    command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
[ -x build/velkor ] || ./scripts/setup >/dev/null

work="$(mktemp -d)"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() { for _ in $(seq 1 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

redis_port="$(free_port)"
redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no --dir "$work" \
    --logfile "$work/redis.log" &
pids+=($!)
wait_port "$redis_port"
redis-cli -p "$redis_port" hset agent:bench addr 127.0.0.1 >/dev/null

cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"entity_type":"agent","entity_id":"bench"}'
wrk.headers["Content-Type"] = "application/json"
LUA

# The default log level (info, a line per request) would measure the log more than the metrics.
start_server() {
    local port="$1"; shift
    VELKOR_LOG=warn VELKOR_REDIS_URL="redis://127.0.0.1:$redis_port" \
        ./build/velkor server --host 127.0.0.1 --port "$port" "$@" >"$work/velkor-$port.log" 2>&1 &
    pids+=($!)
    wait_port "$port"
}
off_port="$(free_port)"
start_server "$off_port"
on_port="$(free_port)"
metrics_port="$(free_port)"
start_server "$on_port" --metrics-port "$metrics_port"
wait_port "$metrics_port"

# Requests/s of one measurement; non-2xx answers make it fail loudly.
measure() {
    local url="$1" script="${2:-}"
    local args=(-t1 -c"$CONNECTIONS")
    [ -n "$script" ] && args+=(-s "$script")
    wrk "${args[@]}" -d"${WARMUP}s" "$url" >/dev/null
    wrk "${args[@]}" -d"${DURATION}s" "$url" | awk '
        /Non-2xx/ { bad = $NF } /^Requests\/sec/ { rps = $2 }
        END { if (bad) { print "non-2xx answers: " bad > "/dev/stderr"; exit 1 } printf "%.0f\n", rps }'
}

declare -A results
for round in $(seq 1 "$ROUNDS"); do
    if ((round % 2)); then order=(off on); else order=(on off); fi
    for target in root heartbeat; do
        for mode in "${order[@]}"; do
            port="$off_port"; [ "$mode" = on ] && port="$on_port"
            if [ "$target" = root ]; then
                rps="$(measure "http://127.0.0.1:$port/")"
            else
                rps="$(measure "http://127.0.0.1:$port/heartbeat" "$work/post.lua")"
            fi
            results[$target-$mode]+="$rps "
        done
    done
    echo "round $round/$ROUNDS done" >&2
done

# The metrics must have seen what was sent.
scraped="$(curl -sf "http://127.0.0.1:$metrics_port/metrics")"
echo "$scraped" | grep -E '^velkor_http_requests_total\{code="200",route="/(heartbeat)?"\}' >&2

stats() {  # "median min max" of the numbers given
    tr ' ' '\n' | grep -v '^$' | sort -n | awk '{ v[NR] = $1 } END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%.0f %.0f %.0f\n", m, v[1], v[NR] }'
}
ratios() {  # per-round on/off ratios: "median min max"
    paste -d' ' <(tr ' ' '\n' <<<"$1" | grep -v '^$') <(tr ' ' '\n' <<<"$2" | grep -v '^$') |
        awk '{ print $2 / $1 }' | sort -n | awk '{ v[NR] = $1 } END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%.3f %.3f %.3f\n", m, v[1], v[NR] }'
}

echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
printf '%-18s %-26s %-26s %s\n' "" "metrics off: median (min..max)" "metrics on: median (min..max)" "on/off per round: median (min..max)"
for target in root heartbeat; do
    read -r off_m off_lo off_hi <<<"$(stats <<<"${results[$target-off]}")"
    read -r on_m on_lo on_hi <<<"$(stats <<<"${results[$target-on]}")"
    read -r r_m r_lo r_hi <<<"$(ratios "${results[$target-off]}" "${results[$target-on]}")"
    label="GET /"; [ "$target" = heartbeat ] && label="POST /heartbeat"
    printf '%-18s %-26s %-26s %s\n' "$label" "$off_m ($off_lo..$off_hi)" "$on_m ($on_lo..$on_hi)" "$r_m ($r_lo..$r_hi)"
done
