#!/usr/bin/env bash
# What the default INFO log (one "api done" line per request) costs: requests/s of GET / and
# POST /heartbeat with the default level writing to a file, against VELKOR_LOG=warn.
# Both servers run side by side on one Redis; rounds alternate between them so that a change in
# the machine's load hits both alike. Prints each round and the median ratio with its spread.
# wrk: 1 thread, 50 keep-alive connections, a warm-up, then DURATION seconds per measurement.
# Everything started here is stopped by pid at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION="${DURATION:-5}"
WARMUP="${WARMUP:-1}"
ROUNDS="${ROUNDS:-5}"
CONNECTIONS=50

[ -x build/velkor ] || { echo "build/velkor is missing: build it first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (scripts/setup installs it)" >&2; exit 1; }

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

start_velkor() {  # level ("" for the default), log file; prints the port
    local port; port="$(free_port)"
    if [ -n "$1" ]; then
        VELKOR_LOG="$1" VELKOR_REDIS_URL="redis://127.0.0.1:$redis_port" \
            ./build/velkor server --host 127.0.0.1 --port "$port" >"$2" 2>&1 &
    else
        env -u VELKOR_LOG VELKOR_REDIS_URL="redis://127.0.0.1:$redis_port" \
            ./build/velkor server --host 127.0.0.1 --port "$port" >"$2" 2>&1 &
    fi
    pids+=($!)
    wait_port "$port"
    echo "$port"
}

rps() {  # url [script]
    local args=(-t1 -c"$CONNECTIONS")
    [ -n "${2:-}" ] && args+=(-s "$2")
    wrk "${args[@]}" -d"${WARMUP}s" "$1" >/dev/null
    wrk "${args[@]}" -d"${DURATION}s" "$1" | awk '/^Requests\/sec/ { printf "%.0f", $2 }'
}

warn_port="$(start_velkor warn /dev/null)"
info_port="$(start_velkor "" "$work/info.log")"

printf '%-6s %-16s %12s %12s %7s\n' round route "warn req/s" "info req/s" ratio
root_ratios=()
hb_ratios=()
for round in $(seq 1 "$ROUNDS"); do
    for route in root heartbeat; do
        if [ "$route" = root ]; then path=/; script=""; else path=/heartbeat; script="$work/post.lua"; fi
        # Alternate which one goes first.
        if ((round % 2)); then
            w="$(rps "http://127.0.0.1:$warn_port$path" "$script")"
            i="$(rps "http://127.0.0.1:$info_port$path" "$script")"
        else
            i="$(rps "http://127.0.0.1:$info_port$path" "$script")"
            w="$(rps "http://127.0.0.1:$warn_port$path" "$script")"
        fi
        r="$(awk -v a="$i" -v b="$w" 'BEGIN { printf "%.3f", a / b }')"
        printf '%-6s %-16s %12s %12s %7s\n' "$round" "$route" "$w" "$i" "$r"
        if [ "$route" = root ]; then root_ratios+=("$r"); else hb_ratios+=("$r"); fi
    done
done

summary() {  # label ratios...
    local label="$1"; shift
    printf '%s\n' "$@" | sort -g | awk -v label="$label" '
        { v[NR] = $1 }
        END {
            m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            printf "%-16s info/warn median %.3f (min %.3f, max %.3f, %d rounds): INFO costs %.1f %%\n",
                label, m, v[1], v[NR], NR, (1 - m) * 100
        }'
}
echo
summary "GET /" "${root_ratios[@]}"
summary "POST /heartbeat" "${hb_ratios[@]}"
echo "INFO log: $(wc -l <"$work/info.log") lines written to a file"
