#!/usr/bin/env bash
# Kestrum's benchmarks: requests per second and latency at 20 concurrent
# connections, all on 127.0.0.1.
#
#   bash bench/run.sh [seconds-per-run]
#
# 1. HTTP/1.0 without keep-alive (ab): a filter answering with STRING, against
#    lighttpd running the same answer as a Regina CGI script; prints both and the ratio.
# 2. Gopher (loadgen): the same filter on a Gopher server.
# 3. FILE of a 1 KB and a 100 KB file through the filter, with and without FASTFILE.
# 4. Peak resident memory of the server while it sends one 100 MB file.
# 5. Resident memory after 20,000 and after 200,000 requests (bench/memory.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
concurrency=20

bash scripts/setup.sh --bench >/dev/null
bash scripts/build.sh build >/dev/null
mkdir -p build/bench
g++ -O2 -std=c++20 -pthread bench/loadgen.cpp -o build/bench/loadgen
loadgen=$PWD/build/bench/loadgen
kestrum=$PWD/build/kestrum

work=$(mktemp -d /tmp/kestrum-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# Starts Kestrum in its own directory: start_kestrum NAME PROTOCOL FILTER-TEXT.
# Sets KPORT and KPID.
start_kestrum() {
  local name=$1 protocol=$2 filter=$3
  local dir=$work/$name port
  port=$(free_port)
  mkdir -p "$dir/data"
  printf '%s\n' "$filter" >"$dir/KeFilter.$port"
  head -c 768 /dev/urandom | base64 -w 0 >"$dir/data/1k.txt"
  head -c 76800 /dev/urandom | base64 -w 0 >"$dir/data/100k.txt"
  (cd "$dir" && exec "$kestrum" CONSOLE "$protocol" PORT "$port" DATADIR "$dir/data" \
     >"$dir/out.log" 2>&1) &
  KPID=$!
  KPORT=$port
  pids+=("$KPID")
  wait_port "$port"
}

ab_line() { # ab_line URL REQUESTS
  ab -q -n "$2" -c "$concurrency" "$1" 2>/dev/null |
    awk '/^Requests per second/ {rps=$4} /^Failed requests/ {failed=$3}
         /^  50%/ {p50=$2} /^  99%/ {p99=$2}
         END {printf "requests/s %.0f  p50 %s ms  p99 %s ms  failures %s\n", rps, p50, p99, failed}'
}

string_filter="return 'STRING Hello from the benchmark'"

echo "== HTTP/1.0, STRING answer, $concurrency concurrent connections"
start_kestrum http HTTP "$string_filter"
kport=$KPORT
kestrum_line=$(ab_line "http://127.0.0.1:$kport/hello" $((seconds * 4000)))
echo "kestrum        $kestrum_line"

# The same answer as a Regina CGI script under lighttpd.
cgi=$work/cgi
mkdir -p "$cgi/www"
page=$(curl -s "http://127.0.0.1:$kport/hello")
{
  echo '#!/usr/bin/regina'
  echo "say 'Content-Type: text/html'"
  echo "say ''"
  while IFS= read -r line; do
    line=${line%$'\r'}
    printf "say '%s'\n" "${line//\'/\'\'}"
  done <<<"$page"
} >"$cgi/www/hello.rexx"
chmod +x "$cgi/www/hello.rexx"
lport=$(free_port)
cat >"$cgi/lighttpd.conf" <<CONF
server.document-root = "$cgi/www"
server.bind = "127.0.0.1"
server.port = $lport
server.modules = ("mod_cgi")
server.errorlog = "$cgi/error.log"
server.max-connections = 1024
cgi.assign = (".rexx" => "/usr/bin/regina")
CONF
lighttpd -D -f "$cgi/lighttpd.conf" &
pids+=($!)
wait_port "$lport"
cgi_line=$(ab_line "http://127.0.0.1:$lport/hello.rexx" $((seconds * 200)))
echo "lighttpd+CGI   $cgi_line"
k=$(awk '{print $2}' <<<"$kestrum_line")
c=$(awk '{print $2}' <<<"$cgi_line")
awk -v k="$k" -v c="$c" 'BEGIN {printf "ratio          %.1f x the CGI requests/s\n", (c > 0 ? k / c : 0)}'

echo "== Gopher, STRING answer, $concurrency concurrent connections"
start_kestrum gopher GOPHER "$string_filter"
gport=$KPORT
echo "kestrum        $("$loadgen" 127.0.0.1 "$gport" "$concurrency" "$seconds" 'hello\r\n')"

echo "== HTTP/1.0, FILE answer, $concurrency concurrent connections"
file_filter="parse arg ., ., selector; return 'FILE TYPE text/plain NAME' datadir()selector"
start_kestrum file HTTP "$file_filter"
fport=$KPORT
for size in 1k 100k; do
  echo "kestrum $size      $(ab_line "http://127.0.0.1:$fport/$size.txt" $((seconds * 2000)))"
done
start_kestrum fastfile HTTP "'SET FASTFILE ON'; $file_filter"
ffport=$KPORT
for size in 1k 100k; do
  echo "kestrum $size FASTFILE $(ab_line "http://127.0.0.1:$ffport/$size.txt" $((seconds * 2000)))"
done

echo "== Peak resident memory while sending one 100 MB file"
start_kestrum big HTTP "$file_filter"
bport=$KPORT
bpid=$KPID
head -c 100000000 /dev/zero >"$work/big/data/big.bin"
before=$(awk '/VmRSS/ {print $2}' "/proc/$bpid/status")
curl -s -o /dev/null "http://127.0.0.1:$bport/big.bin" &
cpid=$!
peak=$before
while kill -0 "$cpid" 2>/dev/null; do
  now=$(awk '/VmHWM/ {print $2}' "/proc/$bpid/status")
  [ "$now" -gt "$peak" ] && peak=$now
  sleep 0.05
done
echo "resident before ${before} kB, peak during the send ${peak} kB"

echo "== Resident memory over 200,000 requests"
bash bench/memory.sh 200000
