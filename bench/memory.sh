#!/usr/bin/env bash
# Resident memory of Kestrum over 200,000 requests: the figure after the first
# 20,000 (the pool of Response threads and the caches have settled) and after all
# 200,000 must differ by less than 2 MB.
#
#   bash bench/memory.sh [total-requests]
#
# HTTP/1.0 without keep-alive from ab, 20 concurrent connections, on 127.0.0.1; the
# filter reads a header field and answers with STRING, so every request runs the
# interpreter with three arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
total=${1:-200000}
warmup=$((total / 10))
concurrency=20

bash scripts/setup.sh --bench >/dev/null
bash scripts/build.sh build >/dev/null
kestrum=$PWD/build/kestrum

work=$(mktemp -d /tmp/kestrum-memory.XXXXXX)
kpid=
cleanup() {
  [ -n "$kpid" ] && kill "$kpid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/data"
cat >"$work/KeFilter.$port" <<'REXX'
parse arg source, request, selector
return 'STRING' selector 'for' REQFIELD('User-Agent')
REXX
(cd "$work" && exec env ${BENCH_ENV:-} "$kestrum" CONSOLE HTTP PORT "$port" DATADIR "$work/data" >"$work/out.log" 2>&1) &
kpid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

rss() { echo "$(awk '/VmRSS/ {print $2}' "/proc/$kpid/status")"; }
threads() { ls "/proc/$kpid/task" | wc -l; }
url="http://127.0.0.1:$port/a/page/with/a/longer/path/to/carry"
ab -q -n "$warmup" -c "$concurrency" "$url" >/dev/null 2>&1
sleep 12 # idle Response threads end after 5 s; the watchdog then gives memory back
first=$(rss)
ab -q -n $((total - warmup)) -c "$concurrency" "$url" >/dev/null 2>&1
sleep 12 # idle Response threads end after 5 s; the watchdog then gives memory back
last=$(rss)
echo "resident after $warmup requests ${first} kB, after $total requests ${last} kB ($(threads) threads)"
awk -v a="$first" -v b="$last" 'BEGIN {
  d = b - a; printf "difference %d kB (%s)\n", d, (d < 2048 && d > -2048 ? "within 2 MB" : "MORE than 2 MB") }'
