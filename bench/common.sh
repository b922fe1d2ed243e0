# shellcheck shell=bash
# Shared by the benchmark scripts (sourced, not run): a scratch folder, the processes started
# (stopped by pid when the script ends), free loopback ports and a private redis-server.

# Installs the Debian packages a benchmark needs that are missing (apt-get, as root or through
# sudo). wrk and nginx are needed by nothing else, so scripts/setup leaves them out.
bench_packages() {
    local need=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
    done
    ((${#need[@]})) || return 0
    local sudo_cmd=()
    [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -q >/dev/null
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q "${need[@]}" >/dev/null
}
bench_packages wrk redis-server redis-tools curl

work="$(mktemp -d)"
pids=()
cleanup() {
    # A process stopped by a benchmark (SIGSTOP) takes SIGTERM only once it runs again.
    for pid in "${pids[@]}"; do kill -CONT "$pid" 2>/dev/null || true; kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
        echo $((20000 + RANDOM % 20000))
}
wait_port() { for _ in $(seq 1 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

# Starts a redis-server on a free loopback port, without persistence; sets redis_port and
# redis_pid.
start_redis() {
    redis_port="$(free_port)"
    redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no --dir "$work" \
        --logfile "$work/redis.log" &
    redis_pid=$!
    pids+=("$redis_pid")
    wait_port "$redis_port"
}

# Starts one Sentinel watching the private redis-server under the name "bench" (quorum 1); sets
# sentinel_port. For comparing the path through Sentinels with a plain --redis-url.
start_sentinel() {
    sentinel_port="$(free_port)"
    cat >"$work/sentinel.conf" <<CONF
port $sentinel_port
bind 127.0.0.1
dir $work
sentinel monitor bench 127.0.0.1 $redis_port 1
CONF
    redis-server "$work/sentinel.conf" --sentinel --logfile "$work/sentinel.log" &
    pids+=($!)
    wait_port "$sentinel_port"
}

# Starts nginx (one worker, no access log) with the `server { ... }` block given as text, and
# waits for PORT; the yardstick of the HTTP part of a request.
start_nginx() {  # port, server block
    local port="$1" server="$2"
    mkdir -p "$work/nginx"
    cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/nginx;
    ssl_protocols TLSv1.2 TLSv1.3;
$server
}
CONF
    nginx -c "$work/nginx.conf" -p "$work" &
    pids+=($!)
    wait_port "$port"
}

# User + system CPU ticks of a process so far (the name field may hold spaces).
cpu_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }

# "requests/s cpu-µs-per-request" from one wrk run's output and the CPU ticks a process spent
# over it.
wrk_cpu() {  # wrk output, ticks
    awk -v out="$1" -v t="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN {
        n = split(out, lines, "\n")
        for (i = 1; i <= n; i++) {
            if (lines[i] ~ /Requests\/sec/) { split(lines[i], f, " "); rps = f[2] }
            if (lines[i] ~ /requests in/) { split(lines[i], f, " "); reqs = f[1] }
        }
        printf "%s %.3f\n", rps, (reqs > 0 ? t / hz * 1e6 / reqs : 0) }'
}

# The wrk scripts of the two Redis routes: $work/heartbeat.lua, for the agent "bench" (write its
# hash first), and $work/register.lua, a registration under a generated name each time.
write_route_scripts() {
    cat >"$work/heartbeat.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"entity_type":"agent","entity_id":"bench"}'
wrk.headers["Content-Type"] = "application/json"
LUA
    cat >"$work/register.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"name_prefix":"bench","address":"127.0.0.1:7000","device":"mlx5_0"}'
wrk.headers["Content-Type"] = "application/json"
LUA
}

stats() {  # "median min max" of the numbers given on standard input
    tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%g %g %g\n", m, v[1], v[NR] }'
}
ratios() {  # per-round ratios second/first of two space-separated lists: "median min max"
    paste -d' ' <(tr ' ' '\n' <<<"$1" | grep -v '^$') <(tr ' ' '\n' <<<"$2" | grep -v '^$') |
        awk '$1 > 0 { print $2 / $1 }' | sort -g | awk '{ v[NR] = $1 } END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%.3f %.3f %.3f\n", m, v[1], v[NR] }'
}
