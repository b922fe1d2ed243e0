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
