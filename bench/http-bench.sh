#!/usr/bin/env bash
# Figures for the two HTTP exchanges, printed, not judged:
#  1. N = 1, 100, 1,000, 10,000 concurrent `clash` calls through bolk-invoke against a loopback
#     server on 127.0.0.1:17891 that answers each after 500 ms: wall time, peak threads, peak
#     memory, the load average; beside an event-loop floor on the same server in the same run (one
#     Python asyncio client, once with the relays' 64-in-flight rule, once with none).
#  2. A 10 MiB gzip-encoded body: `fetch_sub` against `curl --compressed -o /dev/null` on the
#     same URL, as ratios measured in this run: in process (call to answer, bench/http_bench.cpp,
#     built here against the build's libbolk_core.a) and through bolk-invoke (whole process).
#  3. A gzip bomb (1 GiB of zeros): the rejection text and the peak memory.
# Usage: bench/http-bench.sh [build-dir]   (default: build). Binds port 17891: run it inside
# `unshare --net` (with lo up). RELAYS_ONLY=1 runs part 1 alone; NS="1 100" picks the sizes.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
invoke=$build/tests/bolk-invoke
server=$here/tests/http/server.py
py=/usr/bin/python3; [ -x "$py" ] || py=python3
ns=${NS:-1 100 1000 10000}
runs=${RUNS:-5}
[ -x "$invoke" ] || { echo "no $invoke: build the tests first" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap cleanup EXIT

# Starts the loopback server on port $1 (0: any) and sets server_port. Not to be called in a
# subshell: the server's pid must reach the clean-up. The server does not inherit the port lock.
start_server() {
    local out=$tmp/server.$1.out
    "$py" "$server" --port "$1" >"$out" 2>&1 9>&- &
    pids+=($!)
    for _ in $(seq 100); do
        grep -q '^PORT ' "$out" 2>/dev/null && break
        sleep 0.05
    done
    server_port=$(awk '/^PORT /{print $2}' "$out")
    [ -n "$server_port" ] || { echo "the loopback server did not start" >&2; exit 1; }
}

# Runs bolk-invoke on $1 (input file), output to $2; samples its threads and memory every 5 ms.
# Prints "<wall seconds> <peak threads> <peak RSS MiB>".
measure() {
    "$py" - "$invoke" "$1" "$2" <<'PY'
import subprocess, sys, time
invoke, inp, out = sys.argv[1:4]
t0 = time.monotonic()
p = subprocess.Popen([invoke], stdin=open(inp, "rb"), stdout=open(out, "wb"))
threads = rss = 0
while p.poll() is None:
    try:
        for line in open(f"/proc/{p.pid}/status"):
            if line.startswith("Threads:"):
                threads = max(threads, int(line.split()[1]))
            elif line.startswith("VmHWM:"):
                rss = max(rss, int(line.split()[1]))
    except (OSError, ValueError):
        pass
    time.sleep(0.005)
print(f"{time.monotonic() - t0:.3f} {threads} {rss // 1024}")
PY
}

# The event-loop floor: N GETs of /delay/500 from one asyncio loop, at most $3 at once (0: all).
# Prints "<wall seconds> <answers ok>".
floor() {
    "$py" - "$1" "$2" "$3" <<'PY'
import asyncio, resource, sys, time
port, n, cap = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(65536, hard), hard))
async def one(sem):
    async with sem:
        r, w = await asyncio.open_connection("127.0.0.1", port)
        w.write(b"GET /delay/500 HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n")
        data = await r.read()
        w.close()
        return data.endswith(b'{"delay":500}')
async def main():
    sem = asyncio.Semaphore(cap if cap else n)
    t0 = time.monotonic()
    ok = sum(await asyncio.gather(*(one(sem) for _ in range(n))))
    print(f"{time.monotonic() - t0:.3f} {ok}")
asyncio.run(main())
PY
}

echo "== 1. N concurrent clash calls, server answers after 500 ms ($invoke)"
# The tests that listen on the control API's port take the same lock.
exec 9>/tmp/bolk-port17891.lock
flock 9
if ss -ltn 2>/dev/null | grep -q '127.0.0.1:17891 '; then
    echo "port 17891 is busy; stop whatever listens there" >&2
    exit 1
fi
start_server 17891
printf '%6s | %9s %8s %7s %7s | %11s %11s | %s\n' N "bolk s" threads "RSS MiB" ok \
    "floor64 s" "floor∞ s" "load average (1/5/15 min)"
for n in $ns; do
    for i in $(seq "$n"); do
        echo "{\"id\":$i,\"cmd\":\"clash\",\"args\":{\"method\":\"GET\",\"path\":\"/delay/500\"}}"
    done >"$tmp/clash.in"
    read -r wall threads rss < <(measure "$tmp/clash.in" "$tmp/clash.out")
    ok=$(grep -c '"ok":"{\\"delay\\":500}"' "$tmp/clash.out" || true)
    read -r floor64 ok64 < <(floor 17891 "$n" 64)
    read -r floorall okall < <(floor 17891 "$n" 0)
    printf '%6s | %9.3f %8s %7s %7s | %11.3f %11.3f | %s\n' "$n" "$wall" "$threads" "$rss" \
        "$ok" "$floor64" "$floorall" "$(cut -d' ' -f1-3 /proc/loadavg)"
    [ "$ok64" = "$n" ] && [ "$okall" = "$n" ] || echo "  floor answers: $ok64 / $okall of $n"
    grep -v '"ok"' "$tmp/clash.out" | head -3 || true
done
[ "${RELAYS_ONLY:-0}" = 1 ] && exit 0

echo "== 2. 10 MiB gzip-encoded body: fetch_sub vs curl --compressed"
start_server 0
port=$server_port
url="http://127.0.0.1:$port/text/10485760"
curl -s --compressed -o /dev/null "$url"  # the server makes and caches the body once
# In process: from the call to its answer (the JSON value with the whole body).
if [ -f "$build/libbolk_core.a" ] && command -v g++ >/dev/null; then
    g++ -O2 -std=c++20 -I"$here/src" "$here/bench/http_bench.cpp" "$build/libbolk_core.a" \
        -lcurl -pthread -o "$tmp/http-bench-fetch"
    "$tmp/http-bench-fetch" "$url" "$runs"
fi
# Through bolk-invoke: adds process start and writing the 10 MiB answer as one JSON line.
echo "{\"id\":1,\"cmd\":\"fetch_sub\",\"args\":{\"url\":\"$url\"}}" >"$tmp/fetch.in"
best_ours=999 best_curl=999
for _ in $(seq "$runs"); do
    read -r t _ _ < <(measure "$tmp/fetch.in" "$tmp/fetch.out")
    best_ours=$(echo "if ($t < $best_ours) $t else $best_ours" | bc -l)
    t0=$(date +%s.%N)
    curl -s --compressed -o /dev/null "$url"
    t1=$(date +%s.%N)
    t=$(echo "$t1 - $t0" | bc -l)
    best_curl=$(echo "if ($t < $best_curl) $t else $best_curl" | bc -l)
done
printf 'bolk-invoke whole process: best %.3f s   curl: best %.3f s   ratio %.2f\n' \
    "$best_ours" "$best_curl" "$(echo "$best_ours / $best_curl" | bc -l)"

echo "== 3. gzip bomb (1 GiB of zeros)"
echo "{\"id\":1,\"cmd\":\"fetch_sub\",\"args\":{\"url\":\"http://127.0.0.1:$port/bomb\"}}" >"$tmp/bomb.in"
read -r wall threads rss < <(measure "$tmp/bomb.in" "$tmp/bomb.out")
printf 'answer: %s   wall: %.3f s   peak RSS: %s MiB (goal: growth < 64 MiB)\n' \
    "$(cat "$tmp/bomb.out")" "$wall" "$rss"
