#!/usr/bin/env bash
# Times `velkor obs` against a fleet of agent snapshots: loads N documents (4 NICs and
# 8 connections each) into a throwaway redis-server on a free loopback port, runs every view in
# text and JSON form, prints the wall-clock figures and stops the server it started.
#
# Usage: bench/obs_bench.sh [SNAPSHOTS] [RUNS]   (defaults: 10000 snapshots, 5 runs per view)
# With VELKOR_BASE set to another build's binary, each view is run by both binaries in turn
# (base, then VELKOR, RUNS times), so that both see the same load, and both are reported with
# the ratio of their medians.
set -euo pipefail
cd "$(dirname "$0")/.."

SNAPSHOTS=${1:-10000}
RUNS=${2:-5}
VELKOR=${VELKOR:-./build/velkor}
BASE=${VELKOR_BASE:-}
[[ -x $VELKOR ]] || { echo "build the binary first (ninja -C build)" >&2; exit 1; }
[[ -z $BASE || -x $BASE ]] || { echo "VELKOR_BASE is not an executable: $BASE" >&2; exit 1; }

port_is_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
PORT=""
for _ in $(seq 1 50); do
    candidate=$((20000 + RANDOM % 40000))
    if port_is_free "$candidate"; then PORT=$candidate; break; fi
done
[[ -n $PORT ]] || { echo "no free port found" >&2; exit 1; }

WORK=$(mktemp -d)
REDIS_PID=""
cleanup() {
    if [[ -n $REDIS_PID ]]; then
        kill "$REDIS_PID" 2>/dev/null || true
        wait "$REDIS_PID" 2>/dev/null || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT

redis-server --bind 127.0.0.1 --port "$PORT" --save "" --appendonly no --dir "$WORK" \
    >"$WORK/redis.log" 2>&1 &
REDIS_PID=$!
for _ in $(seq 1 100); do
    redis-cli -p "$PORT" ping >/dev/null 2>&1 && break
    sleep 0.05
done
redis-cli -p "$PORT" ping >/dev/null 2>&1 || { cat "$WORK/redis.log" >&2; exit 1; }

# One SET per snapshot in the wire protocol, for `redis-cli --pipe`. Large integers go through
# %.0f: mawk's %d stops at 2^31-1.
NOW_MS=$(date +%s%3N)
awk -v n="$SNAPSHOTS" -v now="$NOW_MS" -v stats="$WORK/stats" '
function resp(key, value) {
    printf "*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n", length(key), key, length(value), value
}
function counter(scale) { return sprintf("%.0f", int(rand() * scale)) }
BEGIN {
    srand(7)
    for (i = 0; i < n; i++) {
        peer = sprintf("agent-%d", i)
        nics = ""
        for (k = 0; k < 4; k++) {
            nics = nics sprintf("%s{\"nic\":\"mlx5_%d\",\"assign_total\":%s,\"batch_total\":%s," \
                "\"completed_bytes_total\":%s,\"pending_ops\":%s,\"error_total\":%s," \
                "\"ewma_bandwidth_bps\":%.3f,\"post_bytes_total\":%s,\"post_failures_total\":%s," \
                "\"cq_errors_total\":%s}", k ? "," : "", k, counter(1e6), counter(1e5),
                counter(1e12), counter(64), counter(10), rand() * 1e11, counter(1e12),
                counter(5), counter(5))
        }
        conns = ""
        for (k = 0; k < 8; k++) {
            conns = conns sprintf("%s{\"local_nic\":\"mlx5_%d\",\"peer\":\"agent-%d\"," \
                "\"remote_nic\":\"mlx5_%d\",\"state\":\"%s\",\"connected\":%s}", k ? "," : "",
                k % 4, (i + k + 1) % n, (k + 1) % 4, k == 7 ? "connecting" : "connected",
                k == 7 ? "false" : "true")
        }
        doc = sprintf("{\"peer_id\":\"%s\",\"host\":\"node-%04d.fabric.internal\",\"pid\":%d," \
            "\"status\":\"running\",\"reported_at_ms\":%.0f,\"ewma_bandwidth_bps\":%.3f," \
            "\"summary\":{\"assign_total\":%s,\"batch_total\":%s,\"completed_bytes_total\":%s," \
            "\"pending_ops\":%s,\"error_total\":%s},\"nics\":[%s],\"connections\":[%s]}",
            peer, i, 1000 + i, now - int(rand() * 60000), rand() * 4e11, counter(4e6),
            counter(4e5), counter(4e12), counter(256), counter(40), nics, conns)
        resp("obs:peer:" peer, doc)
        bytes += length(doc)
    }
    printf "%d snapshots of %.0f bytes of JSON on average\n", n, bytes / n > stats
}' | redis-cli -p "$PORT" --pipe >/dev/null

echo "$(cat "$WORK/stats"), $(redis-cli -p "$PORT" dbsize) keys on 127.0.0.1:$PORT; $RUNS runs per view"
echo "wall-clock times in ms; cpu = user + system time of the best run"
TIMEFORMAT='%3R %3U %3S'

# One run of `binary obs VIEW [--json]`: "wall_ms cpu_ms" appended to the file named.
run_once() {
    local binary=$1 view=$2 json=$3 into=$4
    if ! { time env -u VELKOR_REDIS_URL "$binary" obs "$view" $json \
        --redis-url "redis://127.0.0.1:$PORT" >"$WORK/out" 2>"$WORK/err"; } 2>"$WORK/time"
    then
        cat "$WORK/err" >&2
        exit 1
    fi
    awk '{ printf "%d %d\n", $1 * 1000, ($2 + $3) * 1000 }' "$WORK/time" >>"$into"
}

# "best median worst cpu" of a file of runs.
summary() {
    sort -n "$1" | awk '{ wall[NR] = $1; cpu[NR] = $2 }
        END { printf "%d %d %d %d", wall[1], wall[int(NR / 2) + 1], wall[NR], cpu[1] }'
}

if [[ -z $BASE ]]; then
    printf '%-14s %8s %8s %8s %8s %12s\n' view best median worst cpu output_bytes
else
    echo "base: $BASE; new: $VELKOR; runs interleaved"
    printf '%-14s %22s %22s %7s %12s\n' view "base best/median/worst" "new best/median/worst" \
        ratio output_bytes
fi
for view in status peers nics links; do
    for json in "" "--json"; do
        : >"$WORK/new" && : >"$WORK/base"
        for _ in $(seq 1 "$RUNS"); do
            if [[ -n $BASE ]]; then
                run_once "$BASE" "$view" "$json" "$WORK/base"
            fi
            run_once "$VELKOR" "$view" "$json" "$WORK/new"
        done
        read -r best median worst cpu <<<"$(summary "$WORK/new")"
        if [[ -z $BASE ]]; then
            printf '%-14s %8d %8d %8d %8d %12d\n' "$view${json:+ $json}" "$best" "$median" \
                "$worst" "$cpu" "$(wc -c <"$WORK/out")"
        else
            read -r b_best b_median b_worst _ <<<"$(summary "$WORK/base")"
            printf '%-14s %22s %22s %7s %12d\n' "$view${json:+ $json}" \
                "$b_best/$b_median/$b_worst" "$best/$median/$worst" \
                "$(awk -v a="$median" -v b="$b_median" 'BEGIN { printf "%.2f", a / b }')" \
                "$(wc -c <"$WORK/out")"
        fi
    done
done
