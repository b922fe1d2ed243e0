#!/usr/bin/env bash
# What HTTPS and bearer tokens cost, in interleaved rounds (the order turns every round) so that
# drift in the machine's load hits every server alike:
#   GET /            velkor plain vs velkor HTTPS, and nginx (1 worker) plain vs HTTPS with the
#                    same certificate: the two HTTPS/HTTP ratios side by side
#   POST /heartbeat  velkor plain vs HTTPS, and plain without vs with a token file (the token is
#                    checked on every request)
# wrk: 1 thread, 50 keep-alive connections, DURATION seconds per measurement after a warm-up.
# Prints the median requests/s with its range and the median of the per-round ratios.
# Everything started here is stopped by pid.
set -euo pipefail
VELKOR="${VELKOR:-build/velkor}"
cd "$(dirname "$0")/.."

ROUNDS="${ROUNDS:-5}"
DURATION="${DURATION:-4}"
WARMUP="${WARMUP:-1}"
CONNECTIONS=50

source bench/common.sh
bench_packages nginx-light openssl
start_redis
redis-cli -p "$redis_port" hset agent:bench addr 127.0.0.1 >/dev/null

# A CA and a server certificate for 127.0.0.1; a token file.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj '/CN=bench CA' -keyout "$work/ca.key" -out "$work/ca.crt" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=bench' \
    -keyout "$work/tls.key" -out "$work/tls.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$work/ext"
openssl x509 -req -in "$work/tls.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial \
    -days 2 -extfile "$work/ext" -out "$work/tls.crt" 2>/dev/null
chmod 600 "$work/tls.key"
token="$(openssl rand -hex 32)"
(umask 077 && printf 'bench:%s\n' "$token" >"$work/tokens")

cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"entity_type":"agent","entity_id":"bench"}'
wrk.headers["Content-Type"] = "application/json"
LUA
cat >"$work/post-token.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"entity_type":"agent","entity_id":"bench"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $token"
LUA

declare -A url
start_velkor() {  # name, scheme, options...
    local name="$1" scheme="$2" port
    shift 2
    port="$(free_port)"
    VELKOR_LOG=warn VELKOR_REDIS_URL="redis://127.0.0.1:$redis_port" \
        "$VELKOR" server --host 127.0.0.1 --port "$port" "$@" >"$work/$name.log" 2>&1 &
    pids+=($!)
    wait_port "$port"
    url[$name]="$scheme://127.0.0.1:$port"
}
start_velkor plain http
start_velkor tls https --tls-cert "$work/tls.crt" --tls-key "$work/tls.key"
start_velkor token http --auth-token-file "$work/tokens"

nginx_http="$(free_port)"
nginx_https="$(free_port)"
start_nginx "$nginx_https" "    server {
        listen 127.0.0.1:$nginx_http;
        listen 127.0.0.1:$nginx_https ssl;
        ssl_certificate $work/tls.crt;
        ssl_certificate_key $work/tls.key;
        location = / { default_type \"text/plain; charset=utf-8\"; return 200 \"Velkor Server Running\"; }
    }"
url[nginx-http]="http://127.0.0.1:$nginx_http"
url[nginx-https]="https://127.0.0.1:$nginx_https"

# Requests/s of one measurement; non-2xx answers make it fail loudly.
measure() {
    local target="$1" script="${2:-}"
    local args=(-t1 -c"$CONNECTIONS")
    [ -n "$script" ] && args+=(-s "$script")
    wrk "${args[@]}" -d"${WARMUP}s" "$target" >/dev/null
    wrk "${args[@]}" -d"${DURATION}s" "$target" >"$work/wrk.out"
    awk '/Non-2xx/ { bad = $NF } /^Requests\/sec/ { rps = $2 }
         END { if (bad) { print "non-2xx answers: " bad > "/dev/stderr"; exit 1 }
               printf "%.0f\n", rps }' "$work/wrk.out"
}

# Pairs measured back to back, "label base other path script".
pairs=(
    "root-velkor plain tls / -"
    "root-nginx nginx-http nginx-https / -"
    "heartbeat-tls plain tls /heartbeat $work/post.lua"
    "heartbeat-token plain token /heartbeat -"
)
declare -A results
for round in $(seq 1 "$ROUNDS"); do
    for pair in "${pairs[@]}"; do
        read -r label base other path script <<<"$pair"
        order=("$base" "$other")
        ((round % 2)) || order=("$other" "$base")
        for name in "${order[@]}"; do
            s="$script"
            [ "$label" = heartbeat-token ] && s="$work/post.lua"
            [ "$label" = heartbeat-token ] && [ "$name" = token ] && s="$work/post-token.lua"
            [ "$s" = - ] && s=""
            results[$label-$name]+="$(measure "${url[$name]}$path" "$s") "
        done
    done
    echo "round $round/$ROUNDS done" >&2
done

echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
echo "$ROUNDS interleaved rounds of ${DURATION}s, requests/s; median (min..max)"
printf '%-18s %-14s %-26s %-14s %-26s %s\n' "" "base" "" "other" "" "other/base per round"
for pair in "${pairs[@]}"; do
    read -r label base other _ <<<"$pair"
    read -r b_m b_lo b_hi <<<"$(stats <<<"${results[$label-$base]}")"
    read -r o_m o_lo o_hi <<<"$(stats <<<"${results[$label-$other]}")"
    read -r r_m r_lo r_hi <<<"$(ratios "${results[$label-$base]}" "${results[$label-$other]}")"
    printf '%-18s %-14s %-26s %-14s %-26s %s\n' "$label" "$base" "$b_m ($b_lo..$b_hi)" \
        "$other" "$o_m ($o_lo..$o_hi)" "$r_m ($r_lo..$r_hi)"
done
