#!/usr/bin/env bash
# The service's own CPU time per request against the least the same work can cost, in one run on
# loopback, ROUNDS interleaved rounds; each ratio is taken within its round, then the median and
# the range are printed:
#   the HTTP part's least: nginx (1 worker) CPU time per GET / (wrk, 1 thread, 50 connections);
#   the Redis part's least: redis-benchmark's own CPU time per command, 50 clients pipelining 16
#   (-P 16), running the heartbeat's EVAL, times the commands a route sends (a heartbeat 1 EVAL,
#   a registration INCR + EVAL);
#   velkor's CPU time per request of GET /, POST /heartbeat and POST /start_peer_agent (wrk as for
#   nginx, VELKOR_LOG=warn), from /proc over each run, which does not depend on how the cores
#   are shared.
# Also the service's peak RSS. Everything started here is stopped by pid at the end. OPTIONS are
# added to the server's (--threads 2, say). PIN=a,b runs what is measured (nginx, redis-benchmark,
# the service) on processor a and the load (wrk, redis-server) on processor b, so that both sides
# of a ratio run on the same processor: on a virtual machine whose processors are not equally
# busy on the host, the one a process lands on moves its cost by up to a half.
#   [VELKOR=build-release/velkor] [ROUNDS=3] [DURATION=5] [OPTIONS=] [PIN=0,1]
#   bench/cpu_per_request.sh
set -euo pipefail
cd "$(dirname "$0")/.."
VELKOR="${VELKOR:-build-release/velkor}"
ROUNDS="${ROUNDS:-3}"
DURATION="${DURATION:-5}"
OPTIONS="${OPTIONS:-}"
PIN="${PIN:-}"
COMMANDS=400000
source bench/common.sh
bench_packages nginx-light
measured=() load=()
if [ -n "$PIN" ]; then
    IFS=, read -r measured_cpu load_cpu <<<"$PIN"
    measured=(taskset -c "$measured_cpu")
    load=(taskset -c "$load_cpu")
fi
start_redis
[ -n "$PIN" ] && taskset -a -pc "$load_cpu" "$redis_pid" >/dev/null
redis-cli -p "$redis_port" hset agent:bench addr 127.0.0.1 >/dev/null

nginx_port="$(free_port)"
start_nginx "$nginx_port" "    server {
        listen 127.0.0.1:$nginx_port;
        location = / { default_type \"text/plain; charset=utf-8\"; return 200 \"Velkor Server Running\"; }
    }"
nginx_worker="$(ps --ppid "${pids[-1]}" -o pid= | tr -d ' ' | head -1)"
[ -n "$PIN" ] && taskset -a -pc "$measured_cpu" "$nginx_worker" >/dev/null

port="$(free_port)"
# shellcheck disable=SC2086 # the options are a list of words
VELKOR_LOG=warn VELKOR_REDIS_URL="redis://127.0.0.1:$redis_port" \
    "${measured[@]}" "$VELKOR" server --host 127.0.0.1 --port "$port" $OPTIONS >"$work/velkor.log" 2>&1 &
velkor_pid=$!
pids+=("$velkor_pid")
wait_port "$port"

write_route_scripts

# Microseconds of `pid`'s CPU time per request over one wrk run against `url`.
cpu_per_request() {  # pid, url, wrk arguments...
    local pid="$1" url="$2" before after out
    shift 2
    "${load[@]}" wrk -t1 -c50 -d1s "$@" "$url" >/dev/null
    before="$(cpu_ticks "$pid")"
    out="$("${load[@]}" wrk -t1 -c50 -d"${DURATION}s" "$@" "$url")"
    after="$(cpu_ticks "$pid")"
    wrk_cpu "$out" $((after - before)) | awk '{ print $2 }'
}

# Microseconds of redis-benchmark's own CPU time per command.
redis_client_cpu() {
    "${measured[@]}" python3 - "$redis_port" "$COMMANDS" "$(cat src/store/scripts/heartbeat.lua)" <<'PY'
import resource, subprocess, sys
port, n, script = sys.argv[1], int(sys.argv[2]), sys.argv[3]
subprocess.run(["redis-benchmark", "-p", port, "-c", "50", "-P", "16", "-n", str(n), "-q",
                "EVAL", script, "1", "agent:bench", "60"], stdout=subprocess.DEVNULL, check=True)
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{(r.ru_utime + r.ru_stime) * 1e6 / n:.3f}")
PY
}

: >"$work/results"
for round in $(seq 1 "$ROUNDS"); do
    echo "round $round of $ROUNDS..." >&2
    nginx="$(cpu_per_request "$nginx_worker" "http://127.0.0.1:$nginx_port/")"
    client="$(redis_client_cpu)"
    get="$(cpu_per_request "$velkor_pid" "http://127.0.0.1:$port/")"
    heartbeat="$(cpu_per_request "$velkor_pid" "http://127.0.0.1:$port/heartbeat" -s "$work/heartbeat.lua")"
    register="$(cpu_per_request "$velkor_pid" "http://127.0.0.1:$port/start_peer_agent" -s "$work/register.lua")"
    redis-cli -p "$redis_port" eval "for _, k in ipairs(redis.call('keys', 'agent:bench-*')) do redis.call('del', k) end" 0 >/dev/null
    awk -v g="$get" -v h="$heartbeat" -v r="$register" -v n="$nginx" -v c="$client" 'BEGIN {
        printf "get %s %s %.3f\n", g, n, g / n
        printf "heartbeat %s %s %.3f\n", h, n + c, h / (n + c)
        printf "register %s %s %.3f\n", r, n + 2 * c, r / (n + 2 * c) }' | tee -a "$work/results" >&2
done

printf '%-18s %-24s %-24s %s\n' route "velkor µs/request" "least µs/request" "ratio, median (range)"
for route in get heartbeat register; do
    read -r vm vlo vhi <<<"$(awk -v r="$route" '$1 == r { print $2 }' "$work/results" | stats)"
    read -r lm llo lhi <<<"$(awk -v r="$route" '$1 == r { print $3 }' "$work/results" | stats)"
    read -r rm rlo rhi <<<"$(awk -v r="$route" '$1 == r { print $4 }' "$work/results" | stats)"
    printf '%-18s %-24s %-24s %s\n' "$route" "$vm ($vlo..$vhi)" "$lm ($llo..$lhi)" "$rm ($rlo..$rhi)"
done
echo "velkor peak RSS: $(($(awk '/VmHWM/ { print $2 }' "/proc/$velkor_pid/status") / 1024)) MiB"
