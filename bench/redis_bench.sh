#!/usr/bin/env bash
# The Redis path against plain Redis clients, in one run on loopback, ROUNDS interleaved rounds,
# medians (min-max in brackets):
#   POST /heartbeat (wrk, 50 connections)        vs redis-benchmark, the heartbeat EVAL, 50 clients
#   POST /start_peer_agent (wrk, 50 connections) vs redis-benchmark, the register EVAL, 50 clients
#   POST /query over AGENTS agents (one client)   vs one KEYS + one pipelined HGETALL batch (hiredis)
#   heartbeat p99 while 8 clients loop /query over AGENTS agents
# then the peak RSS, system calls and CPU per heartbeat, and memory while Redis is stopped
# (SIGSTOP) under CLIENTS waiting registrations of 100 KB each.
# OPTIONS adds server options (--scan-listings). Everything started here is stopped by pid at the
# end.
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION="${DURATION:-8}"
WARMUP="${WARMUP:-2}"
ROUNDS="${ROUNDS:-3}"
AGENTS="${AGENTS:-30000}"
CLIENTS="${CLIENTS:-1000}"
CONNECTIONS=50

VELKOR="${VELKOR:-build/velkor}"
[ -x "$VELKOR" ] || ./scripts/setup >/dev/null
source bench/common.sh
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) printf "%s [%s-%s]", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

cc -O2 -o "$work/plain_listing" bench/plain_listing.c -lhiredis

start_redis
redis-cli -p "$redis_port" hset agent:bench addr 127.0.0.1 >/dev/null
# The listed agents live in their own scope, so the heartbeat key is not among them.
awk -v n="$AGENTS" 'BEGIN { for (i = 0; i < n; i++)
    printf "HSET q:agent:a%d addr 10.0.%d.%d updated_at 1 memory_keys [] device mlx5_%d ib_port 1 link_type IB\n", i, i % 250, i % 200, i % 4 }' |
    redis-cli -p "$redis_port" --pipe >/dev/null

port="$(free_port)"
# shellcheck disable=SC2086 # OPTIONS (--scan-listings) is a list of words
VELKOR_LOG=warn VELKOR_REDIS_URL="redis://127.0.0.1:$redis_port" \
    "$VELKOR" server --host 127.0.0.1 --port "$port" ${OPTIONS:-} >"$work/velkor.log" 2>&1 &
velkor_pid=$!
pids+=("$velkor_pid")
wait_port "$port"

post_script() {
    printf 'wrk.method = "POST"\nwrk.body = %s\nwrk.headers["Content-Type"] = "application/json"\n' "'$2'" >"$work/$1.lua"
}
post_script heartbeat '{"entity_type":"agent","entity_id":"bench"}'
post_script register '{"address":"10.0.0.1"}'
post_script query '{"scope":"q"}'

# "requests/s p99_ms" of one wrk measurement.
measure() {
    local path="$1" script="$2" conns="${3:-$CONNECTIONS}" secs="${4:-$DURATION}"
    wrk -t1 -c"$conns" -s "$work/$script.lua" -d"${WARMUP}s" "http://127.0.0.1:$port$path" >/dev/null
    wrk -t1 -c"$conns" --latency -s "$work/$script.lua" -d"${secs}s" "http://127.0.0.1:$port$path" | awk '
        function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
        /^ +99%/ { p99 = ms($2) } /^Requests\/sec/ { rps = $2 } /Non-2xx/ { bad = $NF }
        END { printf "%.0f %.2f%s\n", rps, p99, (bad ? " NON-2XX=" bad : "") }'
}
redis_benchmark() {
    redis-benchmark -p "$redis_port" -c "$CONNECTIONS" -n 200000 -q "$@" |
        tr '\r' '\n' | awk '/requests per second/ { for (i = 1; i <= NF; i++) if ($i == "requests") v = $(i - 1) } END { printf "%.0f\n", v }'
}
query_ms() {
    for _ in 1 2 3; do
        curl -s -o /dev/null -w '%{time_total}\n' -H 'Content-Type: application/json' \
            -d '{"scope":"q"}' "http://127.0.0.1:$port/query"
    done | sort -n | awk 'NR == 2 { printf "%.1f\n", $1 * 1000 }'
}

hb_script="$(cat src/store/scripts/heartbeat.lua)"
reg_script="$(cat src/store/scripts/register_agent.lua)"
: >"$work/results"
for round in $(seq 1 "$ROUNDS"); do
    echo "round $round of $ROUNDS..." >&2
    echo "rb_hb $(redis_benchmark EVAL "$hb_script" 1 agent:bench 60)" >>"$work/results"
    read -r rps p99 bad <<<"$(measure /heartbeat heartbeat)"
    echo "hb $rps" >>"$work/results"; echo "hb_p99 $p99" >>"$work/results"
    [ -n "${bad:-}" ] && echo "heartbeat $bad" >&2
    echo "rb_reg $(redis_benchmark EVAL "$reg_script" 1 agent:rb 60 0 addr 10.0.0.1 updated_at 1 memory_keys '[]')" >>"$work/results"
    read -r rps _ bad <<<"$(measure /start_peer_agent register)"
    echo "reg $rps" >>"$work/results"
    [ -n "${bad:-}" ] && echo "register $bad" >&2
    # The peak at 50 connections is read before any listing of AGENTS agents has run.
    [ "$round" -eq 1 ] && rss50_kb="$(awk '/VmHWM/ { print $2 }' "/proc/$velkor_pid/status")"
    redis-cli -p "$redis_port" eval "for _, k in ipairs(redis.call('keys', 'agent:*-*')) do redis.call('del', k) end" 0 >/dev/null
    read -r plain n <<<"$("$work/plain_listing" "$redis_port" 'q:agent:*' 3)"
    echo "plain $plain" >>"$work/results"
    echo "query $(query_ms)" >>"$work/results"
    # Heartbeats while 8 clients loop the listing.
    wrk -t1 -c8 -s "$work/query.lua" -d"$((DURATION + WARMUP + 2))s" "http://127.0.0.1:$port/query" >"$work/qload" &
    qload=$!
    sleep 1
    read -r rps p99 _ <<<"$(measure /heartbeat heartbeat)"
    wait "$qload"
    echo "hbq_p99 $p99" >>"$work/results"
    echo "hbq $rps" >>"$work/results"
    echo "qps $(awk '/^Requests\/sec/ { print $2 }' "$work/qload")" >>"$work/results"
done
get() { awk -v k="$1" '$1 == k { print $2 }' "$work/results" | median; }
med() { awk -v k="$1" '$1 == k { print $2 }' "$work/results" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# System calls and CPU per heartbeat over one more measurement.
ticks() { awk '{ print $14 + $15 }' "/proc/$velkor_pid/stat"; }
t0="$(ticks)"
if command -v perf >/dev/null && perf stat -e raw_syscalls:sys_enter -p "$velkor_pid" -o "$work/perf" -- sleep 0.1 2>/dev/null; then
    perf stat -e raw_syscalls:sys_enter -p "$velkor_pid" -o "$work/perf" -- sleep "$((DURATION + WARMUP))" &
    perf_pid=$!
fi
read -r sys_rps _ <<<"$(measure /heartbeat heartbeat)"
t1="$(ticks)"
calls=""
if [ -n "${perf_pid:-}" ]; then
    wait "$perf_pid" || true
    calls="$(awk '/raw_syscalls:sys_enter/ { gsub(",", "", $1); print $1 }' "$work/perf")"
fi
hz="$(getconf CLK_TCK)"
cpu_us="$(awk -v d="$((t1 - t0))" -v hz="$hz" -v r="$sys_rps" -v s="$((DURATION + WARMUP))" 'BEGIN { printf "%.1f", d / hz * 1e6 / (r * s) }')"
rss_kb="$(awk '/VmHWM/ { print $2 }' "/proc/$velkor_pid/status")"

# Memory while Redis is stopped with CLIENTS registrations of 100 KB waiting.
rss_now() { awk '/VmRSS/ { print $2 }' "/proc/$velkor_pid/status"; }
before="$(rss_now)"
kill -STOP "$redis_pid"
python3 bench/stall_clients.py "$port" "$CLIENTS" 100 >"$work/stall" &
stall=$!
peak="$before"
for _ in $(seq 1 80); do
    r="$(rss_now)"; [ "$r" -gt "$peak" ] && peak="$r"
    kill -0 "$stall" 2>/dev/null || break
    sleep 0.1
done
kill -CONT "$redis_pid"
wait "$stall" || true
sleep 12  # the server trims its heap every 10 s
after="$(rss_now)"

echo
echo "velkor vs plain Redis clients, $ROUNDS interleaved rounds, median [min-max]"
echo "heartbeat:        $(get hb) req/s, p99 $(get hb_p99) ms; redis-benchmark EVAL $(get rb_hb) req/s -> $(ratio "$(med hb)" "$(med rb_hb)") x"
echo "start_peer_agent: $(get reg) req/s; redis-benchmark register EVAL $(get rb_reg) req/s -> $(ratio "$(med reg)" "$(med rb_reg)") x"
echo "query $AGENTS agents: $(get query) ms; KEYS + pipelined HGETALLs (hiredis) $(get plain) ms -> $(ratio "$(med query)" "$(med plain)") x the plain client's time"
echo "heartbeat while 8 clients loop /query: $(get hbq) req/s, p99 $(get hbq_p99) ms ($(get qps) listings/s)"
echo "per heartbeat: ${cpu_us} us CPU, $( [ -n "$calls" ] && awk -v c="$calls" -v r="$sys_rps" -v s="$((DURATION + WARMUP))" 'BEGIN { printf "%.1f", c / (r * s) }' || echo "n/a") system calls"
echo "peak RSS: $((rss50_kb / 1024)) MiB at 50 connections (heartbeats and registrations), $((rss_kb / 1024)) MiB after the listings too"
echo "Redis stopped, $CLIENTS x 100 KB registrations: RSS $((before / 1024)) MiB before, peak $((peak / 1024)) MiB, $((after / 1024)) MiB after; answers: $(cat "$work/stall")"
