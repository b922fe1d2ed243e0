#!/usr/bin/env bash
# A large fabric: AGENTS agents kept alive by heartbeats that cycle through all of them (wrk,
# 1 thread, 50 connections) while LISTERS clients loop an unscoped POST /query for DURATION
# seconds, each listing read in full and thrown away. Prints the heartbeats' rate and latency
# percentiles, the listings answered, the agents that expired meanwhile (there must be none), the
# heartbeats a second and the expired keys in each 10 s, and the service's peak RSS. OPTIONS are
# added to the server's (--scan-listings). LISTERS=0 gives the heartbeats alone. RATE=n sends n
# heartbeats a second on a schedule, as agents do, instead of as fast as they are answered (0).
#   [AGENTS=1000000] [DURATION=180] [LISTERS=4] [RATE=0] [OPTIONS=--scan-listings]
#   [VELKOR=build-release/velkor] bench/million_listings.sh
set -euo pipefail
cd "$(dirname "$0")/.."
VELKOR="${VELKOR:-build-release/velkor}"
AGENTS="${AGENTS:-1000000}"
DURATION="${DURATION:-180}"
LISTERS="${LISTERS:-4}"
RATE="${RATE:-0}"
OPTIONS="${OPTIONS:-}"
source bench/common.sh
start_redis
port="$(free_port)"
# shellcheck disable=SC2086 # the options are a list of words
VELKOR_LOG=warn VELKOR_REDIS_URL="redis://127.0.0.1:$redis_port" \
    "$VELKOR" server --host 127.0.0.1 --port "$port" $OPTIONS >"$work/velkor.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
wait_port "$port"
url="http://127.0.0.1:$port"

# One real registration shows the fields of an agent hash; the others are written the same way
# straight into Redis. They get 120 s to live at first, as agents that registered over time rather
# than all in the same five seconds would: the first round of heartbeats then need not reach the
# last agent within 60 s of the first being written. From then on each heartbeat gives 60 s.
curl -sf -X POST -H 'Content-Type: application/json' \
    -d '{"alias":"template","address":"127.0.0.1:7000","device":"mlx5_0"}' \
    "$url/start_peer_agent" >/dev/null
redis-cli -p "$redis_port" --raw hgetall agent:template >"$work/fields"
redis-cli -p "$redis_port" del agent:template >/dev/null
python3 - "$work/fields" "$AGENTS" >"$work/agents.resp" <<'PY'
import sys
lines = open(sys.argv[1]).read().split("\n")[:-1]
pairs = list(zip(lines[::2], lines[1::2]))
out = sys.stdout.buffer
def command(*args):
    out.write(b"*%d\r\n" % len(args))
    for a in args:
        a = a.encode()
        out.write(b"$%d\r\n%s\r\n" % (len(a), a))
for i in range(int(sys.argv[2])):
    name = f"a{i}"
    fields = [x for k, v in pairs for x in (k, v.replace("template", name))]
    command("HSET", f"agent:{name}", *fields)
    command("EXPIRE", f"agent:{name}", "120")
PY
started=$SECONDS
redis-cli -p "$redis_port" --pipe <"$work/agents.resp" >/dev/null
echo "wrote $AGENTS agents in $((SECONDS - started)) s" >&2

cat >"$work/heartbeat.lua" <<LUA
local n = $AGENTS
local i = 0
request = function()
    i = (i + 1) % n
    return wrk.format("POST", "/heartbeat", {["Content-Type"] = "application/json"},
        '{"entity_type":"agent","entity_id":"a' .. i .. '"}')
end
LUA
# RATE paces the heartbeats as agents send them, on a clock rather than each after the answer to
# the one before: every heartbeat takes the next slot of a schedule of RATE a second, and waits
# for it (to the millisecond, which is what wrk's delay() takes). One that is late goes at once,
# so a service that fell behind is sent the heartbeats it owes as fast as it answers them.
if [ "$RATE" -gt 0 ]; then
    cat >>"$work/heartbeat.lua" <<LUA
local ffi = require("ffi")
ffi.cdef[[
typedef struct { long tv_sec; long tv_nsec; } bench_timespec;
int clock_gettime(int clock, bench_timespec* ts);
]]
local ts = ffi.new("bench_timespec")
local function now_ms()
    ffi.C.clock_gettime(1, ts)  -- CLOCK_MONOTONIC
    return tonumber(ts.tv_sec) * 1000 + tonumber(ts.tv_nsec) / 1e6
end
local interval = 1000 / $RATE
local slot = nil
delay = function()
    local now = now_ms()
    slot = (slot or now) + interval
    return math.max(0, math.floor(slot - now))
end
LUA
fi

# The service's resident memory, once a second.
(while kill -0 "$server_pid" 2>/dev/null; do
    awk '/VmRSS/ { print $2 }' "/proc/$server_pid/status" 2>/dev/null || true
    sleep 1
done >"$work/rss") &
pids+=($!)

# Every 10 s, from Redis: the EVALs it has run (each heartbeat is one, and nothing else runs
# EVAL here) and the keys it has expired, lazily or in its expiry cycle, so later than they died.
(while kill -0 "$server_pid" 2>/dev/null; do
    redis-cli -p "$redis_port" info all 2>/dev/null |
        awk -F'[:=,]' '/^cmdstat_eval:/ { e = $3 } /^expired_keys:/ { x = $2 + 0 } END { print e + 0, x + 0 }' || true
    sleep 10
done >"$work/timeline") &
pids+=($!)

for i in $(seq 1 "$LISTERS"); do
    timeout "$DURATION" bash -c 'while :; do
        curl -s -o /dev/null -w "%{http_code} %{size_download}\n" -X POST \
            -H "Content-Type: application/json" -d "{}" "$1/query"
    done' _ "$url" >"$work/lister-$i" 2>/dev/null &
    pids+=($!)
done
wrk -t1 -c50 -d"${DURATION}s" --latency -s "$work/heartbeat.lua" "$url" >"$work/wrk"
sleep 2

alive="$(redis-cli -p "$redis_port" --scan --pattern 'agent:a*' | wc -l)"
# LISTERS=0 measures the heartbeats alone, for comparison.
listed() { cat "$work"/lister-* 2>/dev/null || true; }
listings="$(listed | awk '$1 == 200 && $2 > 0' | wc -l)"
failed_listings="$(listed | awk '$1 != 200 && $1 != 000' | wc -l)"
peak="$(sort -n "$work/rss" | tail -1)"
hwm="$(awk '/VmHWM/ { print $2 }' "/proc/$server_pid/status")"
grep -E "Requests/sec|Non-2xx|Socket errors" "$work/wrk" || true
grep -A4 "Latency Distribution" "$work/wrk"
echo "listings answered in full: $listings (failed: $failed_listings) by $LISTERS clients in $DURATION s"
echo "agents expired: $((AGENTS - alive)) of $AGENTS"
echo "heartbeats a second in each 10 s: $(awk 'NR > 1 { printf "%d ", ($1 - e) / 10 } { e = $1 }' "$work/timeline")"
echo "agents expired by each 10 s: $(awk '{ printf "%d ", $2 }' "$work/timeline")"
echo "service RSS: peak sampled $((peak / 1024)) MiB, high-water mark $((hwm / 1024)) MiB"
echo "warnings logged: $(grep -c "WARN" "$work/velkor.log" || true)"
