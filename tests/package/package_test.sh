#!/usr/bin/env bash
# Checks a built velkor .deb the way an installation would use it, without installing it:
# the file list, the control fields, the systemd unit, and the unpacked binary serving a few
# requests against a real redis-server on a free loopback port, inside the unit's system-call
# sandbox.
# Usage: tests/package/package_test.sh build-release/velkor_<version>_<arch>.deb
set -euo pipefail

deb="$(realpath "$1")"
here="$(dirname "$(realpath "$0")")"
work="$(mktemp -d)"
redis_pid=""
velkor_pid=""
cleanup() {
    for pid in "$velkor_pid" "$redis_pid"; do
        if [ -n "$pid" ]; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# --- File list: exactly these files, nothing built for tests or development.
expected_files="./etc/default/velkor
./usr/bin/velkor
./usr/lib/systemd/system/velkor.service
./usr/share/bash-completion/completions/velkor
./usr/share/doc/velkor/README.md
./usr/share/man/man1/velkor.1.gz
./usr/share/zsh/vendor-completions/_velkor"
actual_files="$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort)"
[ "$actual_files" = "$expected_files" ] ||
    fail "file list differs:"$'\n'"$(diff <(echo "$expected_files") <(echo "$actual_files"))"

# --- Control fields: libraries from dpkg-shlibdeps, Redis only recommended.
depends="$(dpkg-deb --field "$deb" Depends)"
for lib in libc6 libstdc++6 libhiredis0.14 libfmt9; do
    [[ "$depends" == *"$lib "* || "$depends" == *"$lib,"* || "$depends" == *"$lib" ]] ||
        fail "Depends lacks $lib: $depends"
done
[[ "$depends" != *redis-server* ]] || fail "redis-server must not be a dependency: $depends"
[ "$(dpkg-deb --field "$deb" Recommends)" = redis-server ] || fail "Recommends is not redis-server"
version="$(dpkg-deb --field "$deb" Version)"
dpkg-deb --info "$deb" conffiles | grep -qx /etc/default/velkor ||
    fail "/etc/default/velkor is not a conffile"
# It may hold the Redis password: root alone reads it (systemd reads it as root).
defaults_entry="$(dpkg-deb --fsys-tarfile "$deb" | tar -tv ./etc/default/velkor)"
[[ "$defaults_entry" == "-rw------- root/root "* ]] ||
    fail "/etc/default/velkor must be 0600 root:root: $defaults_entry"

# --- Unpacked contents.
root="$work/root"
dpkg-deb -x "$deb" "$root"
unit="$root/usr/lib/systemd/system/velkor.service"
# shellcheck disable=SC2016 # $VELKOR_OPTS is the unit's own, expanded by systemd.
for line in 'ExecStart=/usr/bin/velkor server $VELKOR_OPTS' \
    'ExecReload=/bin/kill -HUP $MAINPID' \
    'EnvironmentFile=-/etc/default/velkor' 'DynamicUser=yes' 'NoNewPrivileges=yes' \
    'ProtectSystem=strict' 'ProtectHome=yes' 'PrivateTmp=yes' 'Restart=on-failure' \
    'LimitNOFILE=65536' 'CapabilityBoundingSet=' 'RestrictAddressFamilies=AF_INET AF_INET6' \
    'SystemCallFilter=@system-service' 'MemoryDenyWriteExecute=yes' 'UMask=0077'; do
    grep -qxF "$line" "$unit" || fail "velkor.service lacks: $line"
done
# The unit names /usr/bin/velkor, which is not installed here: the checks below read a copy
# that names the unpacked binary.
sed "s|/usr/bin/velkor|$root/usr/bin/velkor|" "$unit" >"$work/velkor.service"
# The sandbox as systemd rates it (0 to 10, lower is safer); --threshold is in tenths. The
# offline rating reads only the unit file, so it works where systemd is not running.
if ! out="$(systemd-analyze security --offline=yes --threshold=25 "$work/velkor.service" 2>&1)"; then
    fail "velkor.service is exposed above 2.5:"$'\n'"$(grep -E '^(✗|→)' <<<"$out")"
fi
echo "systemd-analyze security: $(grep -o 'exposure level for .*' <<<"$out")"
# Warnings (an unknown key, say) count as failures too. Where systemd itself cannot work
# (some containers), the check is skipped.
if out="$(systemd-analyze verify --man=no "$work/velkor.service" 2>&1)" && [ -z "$out" ]; then
    echo "systemd-analyze verify: ok"
elif grep -qE 'sysinit.target not found|System has not been booted|Failed to (initialize|connect)' \
    <<<"$out"; then
    echo "systemd-analyze verify skipped, systemd cannot run here: $out"
else
    fail "systemd-analyze verify: $out"
fi
zcat "$root/usr/share/man/man1/velkor.1.gz" | grep -q '^\.SH ENVIRONMENT' ||
    fail "the man page has no ENVIRONMENT section"
zcat "$root/usr/share/man/man1/velkor.1.gz" | grep -qF 'redis\-url' ||
    fail "the man page does not list the options"

binary="$root/usr/bin/velkor"
[ "$("$binary" --version)" = "velkor $version" ] || fail "--version is not 'velkor $version'"
# Every setting the server reads from its environment is documented in the environment file.
for name in $("$binary" server --help | grep -o 'Env:VELKOR_[A-Z_]*' | cut -d: -f2 | sort -u); do
    grep -q "$name" "$root/etc/default/velkor" || fail "/etc/default/velkor does not mention $name"
done
# A default that --help states in words (the thread count's) reads the same in its list of options.
while read -r option default; do
    grep -e "^#   $option " "$root/etc/default/velkor" | grep -qF "(default: $default)" ||
        fail "/etc/default/velkor does not give $option the default --help gives: $default"
done < <("$binary" server --help | sed -n 's/^ *\(--[a-z-]*\) .*(default: \([^)]*\)).*/\1 \2/p')

# --- Requests against a real redis-server, both on free loopback ports. The server runs under
# the unit's system-call filter, address families and write-or-execute memory rule, with a call
# outside them killing it: the Redis URL names localhost (a name lookup), a listing runs on the
# lowered-priority thread and the metrics read /proc.
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
    local port
    for _ in $(seq 1 100); do
        port=$((20000 + RANDOM % 40000))
        if ! port_in_use "$port"; then
            echo "$port"
            return
        fi
    done
    fail "no free port"
}
wait_for_port() {
    for _ in $(seq 1 100); do
        port_in_use "$1" && return
        sleep 0.1
    done
    fail "nothing listens on port $1"
}
# The answer to one request: http PORT METHOD PATH [JSON BODY].
http() {
    local body="${4:-}" response
    exec 3<>"/dev/tcp/127.0.0.1/$1"
    printf '%s %s HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n' "$2" "$3" >&3
    printf 'Content-Length: %d\r\nConnection: close\r\n\r\n%s' "${#body}" "$body" >&3
    response="$(cat <&3)"
    exec 3>&-
    echo "$response"
}

redis_port="$(free_port)"
redis-server --bind 127.0.0.1 --port "$redis_port" --save "" --appendonly no \
    --dir "$work" --logfile "$work/redis.log" &
redis_pid=$!
wait_for_port "$redis_port"

velkor_port="$(free_port)"
metrics_port="$(free_port)"
# The system's Python: the seccomp binding is a Debian package.
VELKOR_LOG=warn /usr/bin/python3 "$here/unit_sandbox.py" "$work/velkor.service" \
    "$binary" server --host 127.0.0.1 --port "$velkor_port" \
    --metrics-host 127.0.0.1 --metrics-port "$metrics_port" \
    --redis-url "redis://localhost:$redis_port" >"$work/velkor.log" 2>&1 &
velkor_pid=$!
wait_for_port "$velkor_port"

response="$(http "$velkor_port" POST /register \
    '{"entity_type":"engine","entity_id":"from-package","kind":"packaged"}')"
[[ "$response" == "HTTP/1.1 200 "* ]] || fail "POST /register answered: $response"
[ "$(redis-cli -h 127.0.0.1 -p "$redis_port" hget engine:from-package kind)" = packaged ] ||
    fail "the entity did not reach Redis"
response="$(http "$velkor_port" POST /list_entities '{}')"
[[ "$response" == *'"entity_id":"from-package"'* ]] || fail "POST /list_entities answered: $response"
wait_for_port "$metrics_port"
response="$(http "$metrics_port" GET /metrics)"
[[ "$response" == *$'\nprocess_start_time_seconds 1'* ]] ||
    fail "the metrics lack the process start time: $response"
kill -TERM "$velkor_pid"
status=0
wait "$velkor_pid" || status=$?
velkor_pid=""
[ "$status" -eq 0 ] || fail "the server exited with status $status: $(tail -n 5 "$work/velkor.log")"

echo "Package test passed: $(basename "$deb")"
