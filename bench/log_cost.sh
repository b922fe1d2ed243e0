#!/usr/bin/env bash
# What the default INFO log (one "api done" line per request) costs: requests/s of GET /,
# POST /heartbeat and POST /start_peer_agent with the default level writing to a file, against
# VELKOR_LOG=warn.
# ROUTES picks some of root, heartbeat and register.
# Both servers run side by side on one Redis; rounds alternate between them so that a change in
# the machine's load hits both alike. Prints each round and the median ratio with its spread.
# Beside requests/s it gives the server's CPU time per request (user + system, from /proc), which
# a busy machine disturbs much less than throughput.
# wrk: 1 thread, 50 keep-alive connections, a warm-up, then DURATION seconds per measurement.
# Everything started here is stopped by pid at the end.
set -euo pipefail
VELKOR="${VELKOR:-build/velkor}"
cd "$(dirname "$0")/.."

DURATION="${DURATION:-5}"
WARMUP="${WARMUP:-1}"
ROUNDS="${ROUNDS:-5}"
ROUTES="${ROUTES:-root heartbeat register}"  # a subset to measure one route closely
CONNECTIONS=50

[ -x "$VELKOR" ] || { echo "$VELKOR is missing: build it first" >&2; exit 1; }

source "$(dirname "$0")/common.sh"
start_redis
redis-cli -p "$redis_port" hset agent:bench addr 127.0.0.1 >/dev/null

write_route_scripts

start_velkor() {  # level ("" for the default), log file; prints "port pid"
    local port; port="$(free_port)"
    if [ -n "$1" ]; then
        VELKOR_LOG="$1" VELKOR_REDIS_URL="redis://127.0.0.1:$redis_port" \
            "$VELKOR" server --host 127.0.0.1 --port "$port" >"$2" 2>&1 &
    else
        env -u VELKOR_LOG VELKOR_REDIS_URL="redis://127.0.0.1:$redis_port" \
            "$VELKOR" server --host 127.0.0.1 --port "$port" >"$2" 2>&1 &
    fi
    local pid=$!
    wait_port "$port"
    echo "$port $pid"
}


measure() {  # pid url [script]; prints "requests/s cpu_us_per_request"
    local args=(-t1 -c"$CONNECTIONS")
    [ -n "${3:-}" ] && args+=(-s "$3")
    wrk "${args[@]}" -d"${WARMUP}s" "$2" >/dev/null
    local before after out
    before="$(cpu_ticks "$1")"
    out="$(wrk "${args[@]}" -d"${DURATION}s" "$2")"
    after="$(cpu_ticks "$1")"
    wrk_cpu "$out" $((after - before))
}

read -r warn_port warn_pid <<<"$(start_velkor warn /dev/null)"
pids+=("$warn_pid")
read -r info_port info_pid <<<"$(start_velkor "" "$work/info.log")"
pids+=("$info_pid")

printf '%-6s %-10s %11s %11s %7s %12s %12s %7s\n' round route "warn req/s" "info req/s" ratio \
    "warn cpu us" "info cpu us" ratio
declare -A ratios cpu paths scripts
paths=([root]=/ [heartbeat]=/heartbeat [register]=/start_peer_agent)
scripts=([root]="" [heartbeat]="$work/heartbeat.lua" [register]="$work/register.lua")
for round in $(seq 1 "$ROUNDS"); do
    for route in $ROUTES; do
        path="${paths[$route]}"
        script="${scripts[$route]}"
        # Alternate which one goes first.
        if ((round % 2)); then
            read -r w wc <<<"$(measure "$warn_pid" "http://127.0.0.1:$warn_port$path" "$script")"
            read -r i ic <<<"$(measure "$info_pid" "http://127.0.0.1:$info_port$path" "$script")"
        else
            read -r i ic <<<"$(measure "$info_pid" "http://127.0.0.1:$info_port$path" "$script")"
            read -r w wc <<<"$(measure "$warn_pid" "http://127.0.0.1:$warn_port$path" "$script")"
        fi
        r="$(awk -v a="$i" -v b="$w" 'BEGIN { printf "%.3f", a / b }')"
        c="$(awk -v a="$wc" -v b="$ic" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')"
        printf '%-6s %-10s %11s %11s %7s %12s %12s %7s\n' "$round" "$route" "$w" "$i" "$r" "$wc" "$ic" "$c"
        ratios[$route]+="$r "
        cpu[$route]+="$c "
    done
done

summary() {  # label what "ratio ratio ..."
    local label="$1" what="$2"
    tr ' ' '\n' <<<"$3" | grep -v '^$' | sort -g | awk -v label="$label" -v what="$what" '
        { v[NR] = $1 }
        END {
            m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            printf "%-22s %-28s median %.3f (min %.3f, max %.3f, %d rounds): INFO costs %.1f %%\n",
                label, what, m, v[1], v[NR], NR, (1 - m) * 100
        }'
}
echo
declare -A labels=([root]="GET /" [heartbeat]="POST /heartbeat" [register]="POST /start_peer_agent")
for route in $ROUTES; do
    summary "${labels[$route]}" "requests/s info/warn" "${ratios[$route]}"
    summary "${labels[$route]}" "requests per CPU info/warn" "${cpu[$route]}"
done
echo "INFO log: $(wc -l <"$work/info.log") lines written to a file"
