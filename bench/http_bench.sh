#!/usr/bin/env bash
# HTTP layer and heartbeat throughput against their limits, in one run on loopback:
#   GET /          velkor vs a static nginx (1 worker) answering the same body
#   POST /heartbeat velkor vs the same static nginx, and vs redis-benchmark running the same EVAL
# wrk: 1 thread, 50 keep-alive connections, a warm-up, then DURATION seconds per measurement.
# Done twice: VELKOR_LOG=warn, then the default level with the log going to a file.
# Everything started here is stopped by pid at the end.
set -euo pipefail
VELKOR="${VELKOR:-build/velkor}"
cd "$(dirname "$0")/.."

DURATION="${DURATION:-10}"
WARMUP="${WARMUP:-3}"
CONNECTIONS=50

if [ ! -x "$VELKOR" ]; then
    ./scripts/setup run >/dev/null
    cmake --preset default >/dev/null
    cmake --build --preset run >/dev/null
fi

source "$(dirname "$0")/common.sh"
bench_packages nginx-light
start_redis
redis-cli -p "$redis_port" hset agent:bench addr 127.0.0.1 >/dev/null

heartbeat_body='{"entity_type":"agent","entity_id":"bench"}'
heartbeat_answer='{"status":"ok","message":"Heartbeat successful for agent bench"}'

nginx_port="$(free_port)"
start_nginx "$nginx_port" "    server {
        listen 127.0.0.1:$nginx_port;
        location = / { default_type \"text/plain; charset=utf-8\"; return 200 \"Velkor Server Running\"; }
        location = /heartbeat { default_type application/json; return 200 '$heartbeat_answer'; }
    }"

cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$heartbeat_body'
wrk.headers["Content-Type"] = "application/json"
LUA

# Prints "requests/s p50_ms p99_ms" for one measurement.
measure() {
    local url="$1" script="${2:-}"
    local args=(-t1 -c"$CONNECTIONS" --latency)
    [ -n "$script" ] && args+=(-s "$script")
    wrk "${args[@]}" -d"${WARMUP}s" "$url" >/dev/null
    wrk "${args[@]}" -d"${DURATION}s" "$url" | awk '
        function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
        /^ +50%/ { p50 = ms($2) } /^ +99%/ { p99 = ms($2) } /^Requests\/sec/ { rps = $2 }
        /Non-2xx/ { bad = $NF }
        END { printf "%.0f %.3f %.3f%s\n", rps, p50, p99, (bad ? " NON-2XX=" bad : "") }'
}

peak_rss_kb() { awk '/VmHWM/ { print $2 }' "/proc/$1/status"; }

run_velkor() {
    local label="$1" log_level="$2" log_target="$3"
    local port; port="$(free_port)"
    if [ -n "$log_level" ]; then
        VELKOR_LOG="$log_level" VELKOR_REDIS_URL="redis://127.0.0.1:$redis_port" \
            "$VELKOR" server --host 127.0.0.1 --port "$port" >"$log_target" 2>&1 &
    else
        env -u VELKOR_LOG VELKOR_REDIS_URL="redis://127.0.0.1:$redis_port" \
            "$VELKOR" server --host 127.0.0.1 --port "$port" >"$log_target" 2>&1 &
    fi
    local pid=$!
    pids+=("$pid")
    wait_port "$port"
    local root hb
    root="$(measure "http://127.0.0.1:$port/")"
    hb="$(measure "http://127.0.0.1:$port/heartbeat" "$work/post.lua")"
    local rss; rss="$(peak_rss_kb "$pid")"
    kill "$pid"; wait "$pid" 2>/dev/null || true
    echo "$label|$root|$hb|$rss"
}

echo "Measuring nginx (static answers, 1 worker)..."
nginx_root="$(measure "http://127.0.0.1:$nginx_port/")"
nginx_hb="$(measure "http://127.0.0.1:$nginx_port/heartbeat" "$work/post.lua")"

echo "Measuring redis-benchmark (heartbeat EVAL, $CONNECTIONS clients)..."
script="$(cat src/store/scripts/heartbeat.lua)"
rb_rps="$(redis-benchmark -p "$redis_port" -c "$CONNECTIONS" -n 400000 -q EVAL "$script" 1 agent:bench 60 |
    tr '\r' '\n' | awk '/requests per second/ { for (i = 1; i <= NF; i++) if ($i == "requests") v = $(i - 1) } END { print v + 0 }')"

echo "Measuring velkor..."
warn_run="$(run_velkor "VELKOR_LOG=warn" warn /dev/null)"
info_run="$(run_velkor "default (info) to a file" "" "$work/velkor.log")"
log_lines="$(wc -l <"$work/velkor.log")"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
read -r nr_rps nr_p50 nr_p99 _ <<<"$nginx_root"
read -r nh_rps nh_p50 nh_p99 _ <<<"$nginx_hb"

echo
printf '%-26s %12s %9s %9s\n' "target" "requests/s" "p50 ms" "p99 ms"
printf '%-26s %12s %9s %9s\n' "nginx GET /" "$nr_rps" "$nr_p50" "$nr_p99"
printf '%-26s %12s %9s %9s\n' "nginx POST /heartbeat" "$nh_rps" "$nh_p50" "$nh_p99"
printf '%-26s %12s\n' "redis-benchmark EVAL" "$rb_rps"
for run in "$warn_run" "$info_run"; do
    IFS='|' read -r label root hb rss <<<"$run"
    read -r r_rps r_p50 r_p99 r_bad <<<"$root"
    read -r h_rps h_p50 h_p99 h_bad <<<"$hb"
    echo
    echo "velkor, log $label: peak RSS $((rss / 1024)) MB"
    printf '%-26s %12s %9s %9s   %s x nginx %s\n' "  GET /" "$r_rps" "$r_p50" "$r_p99" "$(ratio "$r_rps" "$nr_rps")" "${r_bad:-}"
    printf '%-26s %12s %9s %9s   %s x redis-benchmark EVAL %s\n' "  POST /heartbeat" "$h_rps" "$h_p50" "$h_p99" "$(ratio "$h_rps" "$rb_rps")" "${h_bad:-}"
done
IFS='|' read -r _ wroot whb _ <<<"$warn_run"
IFS='|' read -r _ iroot ihb _ <<<"$info_run"
echo
echo "INFO line per request (file, $log_lines lines): GET / at $(ratio "${iroot%% *}" "${wroot%% *}") and POST /heartbeat at $(ratio "${ihb%% *}" "${whb%% *}") of the warn-level rate"
