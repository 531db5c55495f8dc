#!/usr/bin/env bash
# Kestrum side by side with the servers users would pick instead, each doing the same
# work, all on 127.0.0.1:
#
#   bash bench/compare.sh [seconds-per-measurement [rounds]]      (defaults: 5 and 3)
#
# | work                                   | Kestrum                     | peer                              |
# | a small HTML page built by script code | the filter (VAR)            | lighttpd + the same Rexx as CGI   |
# |                                        |                             | nginx + Lua (content_by_lua_block) |
# | a 1 KB file, a 100 KB file             | FILE with FASTFILE on       | nginx static, 1 worker, access log |
# | a Gopher menu of 20 items              | the filter builds it        | gophernicus (under socat) lists   |
# |                                        |                             | a folder of the same 20 files     |
# | the 1 KB file's exact answer           |                             | bench/ceiling.c: a bare server,   |
# |                                        |                             | one thread per connection         |
#
# Every measurement is a closed loop of 20 concurrent connections (HTTP/1.0 without
# keep-alive, or Gopher) from bench/loadgen.cpp for the given time; each is made once
# per round, Kestrum and its peer one after the other, and the table shows the median
# of the rounds. Besides requests/s, p50 and p99 it shows the CPU time the server
# spent per request: utime + stime (and the children's, for forking servers) of the
# server's processes, from /proc/<pid>/stat before and after the run. A second table
# gives the p50 latency at 1 connection.
#
# BASELINE=/path/to/another/kestrum adds rows for that binary (a before/after run on
# the same machine at the same time). Kestrum runs with its default settings, so
# every request writes its A and C audit lines through to disk.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
rounds=${2:-3}
concurrency=20
latencySeconds=$(awk -v s="$seconds" 'BEGIN {print (s / 2 < 2 ? 2 : s / 2)}')
baseline=${BASELINE:-}

# --- tools and servers ---------------------------------------------------------
packages=(g++ cmake libregina3-dev regina-rexx nginx libnginx-mod-http-lua lighttpd
          gophernicus socat python3 curl)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
  # Debian starts nginx's and lighttpd's own services when it installs them; the
  # benchmark runs its own instances, so services this script brought in are stopped.
  if [ -d /run/systemd/system ]; then
    for service in nginx lighttpd; do
      [[ " ${missing[*]} " == *" $service "* ]] && systemctl disable --now "$service" >/dev/null 2>&1 || true
    done
  fi
fi

# The sanitizer-free optimised build, without the window and the tests.
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKESTRUM_TESTS=OFF -DKESTRUM_WINDOW=OFF \
  >/dev/null
cmake --build build-bench -j 2 --target kestrum >/dev/null
kestrum=$PWD/build-bench/kestrum
g++ -O2 -std=c++20 bench/loadgen.cpp -o build-bench/loadgen
gcc -O2 -pthread bench/ceiling.c -o build-bench/ceiling
loadgen=$PWD/build-bench/loadgen

work=$(mktemp -d /tmp/kestrum-compare.XXXXXX)
chmod 755 "$work" # gophernicus reads the data as nobody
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

# The shared content: a 1 KB and a 100 KB file and a folder of 20 small files.
data=$work/data
mkdir -p "$data/menu"
head -c 768 /dev/urandom | base64 -w 0 >"$data/1k.txt"
head -c 76800 /dev/urandom | base64 -w 0 >"$data/100k.txt"
for i in $(seq -w 1 20); do echo "File $i" >"$data/menu/file$i.txt"; done

# The page, once as Rexx and once as Lua.
rexx_page="page = '<html><head><title>Bench</title></head><body><ul>'
do i = 1 to 5
  page = page'<li>Item' i'</li>'
end
page = page'</ul></body></html>'"
lua_page="local page = {'<html><head><title>Bench</title></head><body><ul>'}
      for i = 1, 5 do page[#page + 1] = '<li>Item ' .. i .. '</li>' end
      page[#page + 1] = '</ul></body></html>'
      ngx.print(table.concat(page))"

page_filter="$rexx_page
'VAR TYPE text/html NAME page'
return ''"
file_filter="'SET FASTFILE ON'
parse arg ., ., selector
return 'FILE TYPE text/plain NAME' datadir()selector"
gopher_filter="parse arg source
tab = '09'x
menu = ''
do i = 1 to 20
  name = 'file'right(i, 2, '0')'.txt'
  menu = menu'0'name || tab'/'name || tab'127.0.0.1'tab || word(source, 2)'0d0a'x
end
'VAR NAME menu'
return ''"

# Starts a server in the background and notes its process: start NAME PORT COMMAND...
declare -A port pid
start() {
  local name=$1 p=$2
  shift 2
  "$@" >"$work/$name.log" 2>&1 &
  pid[$name]=$!
  port[$name]=$p
  pids+=("$!")
  wait_port "$p"
}

# Kestrum in a folder of its own: start_kestrum NAME BINARY PROTOCOL FILTER-TEXT.
start_kestrum() {
  local name=$1 binary=$2 protocol=$3 filter=$4 dir=$work/$1 p
  p=$(free_port)
  mkdir -p "$dir"
  printf '%s\n' "$filter" >"$dir/KeFilter.$p"
  start "$name" "$p" bash -c "cd '$dir' && exec '$binary' CONSOLE $protocol PORT $p DATADIR '$data'"
}

for variant in kestrum ${baseline:+base}; do
  binary=$kestrum
  [ "$variant" = base ] && binary=$baseline
  start_kestrum "$variant-page" "$binary" HTTP "$page_filter"
  start_kestrum "$variant-file" "$binary" HTTP "$file_filter"
  start_kestrum "$variant-gopher" "$binary" GOPHER "$gopher_filter"
done

# lighttpd running the page as a Regina CGI script.
mkdir -p "$work/lighttpd/www"
{
  echo '#!/usr/bin/regina'
  printf '%s\n' "$rexx_page"
  echo "say 'Content-Type: text/html'"
  echo "say ''"
  echo "call charout , page"
} >"$work/lighttpd/www/page.rexx"
chmod +x "$work/lighttpd/www/page.rexx"
p=$(free_port)
cat >"$work/lighttpd/lighttpd.conf" <<CONF
server.document-root = "$work/lighttpd/www"
server.bind = "127.0.0.1"
server.port = $p
server.modules = ("mod_cgi")
server.errorlog = "$work/lighttpd/error.log"
server.max-connections = 1024
cgi.assign = (".rexx" => "/usr/bin/regina")
CONF
start lighttpd "$p" lighttpd -D -f "$work/lighttpd/lighttpd.conf"

# nginx: static files and the Lua page; one worker, access log on.
mkdir -p "$work/nginx/tmp"
p=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ndk_http_module.so;
load_module /usr/lib/nginx/modules/ngx_http_lua_module.so;
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  types { text/plain txt; text/html html; }
  server {
    listen 127.0.0.1:$p;
    root $data;
    location = /page {
      default_type text/html;
      content_by_lua_block {
        $lua_page
      }
    }
  }
}
CONF
start nginx "$p" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log"

# gophernicus, one process per connection under socat (as under inetd); it refuses
# to run as root, so socat starts it as nobody; -nm keeps it from throttling a client
# after some thousand requests (its hit counts live in shared memory across runs).
p=$(free_port)
start gophernicus "$p" socat "TCP-LISTEN:$p,bind=127.0.0.1,reuseaddr,fork,backlog=128" \
  "EXEC:gophernicus -h 127.0.0.1 -p $p -r $data/menu -nv -nh -nf -nd -ns -nm,nofork,su=nobody"

# The ceiling: the exact bytes Kestrum answers for the 1 KB file.
http_request() { # http_request PATH
  printf 'GET /%s HTTP/1.0\\r\\nHost: 127.0.0.1\\r\\nUser-Agent: loadgen\\r\\nAccept: */*\\r\\n\\r\\n' "$1"
}
exec 3<>"/dev/tcp/127.0.0.1/${port[kestrum-file]}"
printf 'GET /1k.txt HTTP/1.0\r\n\r\n' >&3
cat <&3 >"$work/1k.answer"
exec 3<&-
p=$(free_port)
start ceiling "$p" build-bench/ceiling "$p" "$work/1k.answer"

# Checks that each server answers as it should before anything is measured.
check() { # check NAME PATH WORD
  local got
  got=$(curl -s --max-time 5 "$(printf "$2" "${port[$1]}")" || true)
  if ! grep -q -- "$3" <<<"$got"; then
    echo "$1 does not answer as expected (no '$3'); its log:" >&2
    tail -5 "$work/$1.log" >&2
    exit 1
  fi
}
for variant in kestrum ${baseline:+base}; do
  check "$variant-page" 'http://127.0.0.1:%s/page' '<li>Item 5</li>'
  check "$variant-file" 'http://127.0.0.1:%s/1k.txt' "$(head -c 20 "$data/1k.txt")"
  check "$variant-gopher" 'gopher://127.0.0.1:%s/' 'file20.txt'
done
check lighttpd 'http://127.0.0.1:%s/page.rexx' '<li>Item 5</li>'
check nginx 'http://127.0.0.1:%s/page' '<li>Item 5</li>'
check nginx 'http://127.0.0.1:%s/1k.txt' "$(head -c 20 "$data/1k.txt")"
check gophernicus 'gopher://127.0.0.1:%s/' 'file20.txt'
check ceiling 'http://127.0.0.1:%s/' "$(head -c 20 "$data/1k.txt")"

# --- measuring -------------------------------------------------------------------
ticks_per_second=$(getconf CLK_TCK)

tree() { # the process and its descendants
  echo "$1"
  local child
  for child in $(pgrep -P "$1" || true); do tree "$child"; done
}

cpu_ticks() { # utime + stime + cutime + cstime of a server's processes
  local total=0 p fields
  for p in $(tree "$1"); do
    fields=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    fields=${fields##*) }
    # shellcheck disable=SC2086
    set -- $fields
    total=$((total + ${12} + ${13} + ${14} + ${15}))
  done
  echo "$total"
}

declare -A results # results[row|server|round] = "rps p50 p99 cpu-us"
measure() { # measure KEY SERVER CONNECTIONS SECONDS REQUEST
  local key=$1 server=$2 connections=$3 duration=$4 request=$5 before after line
  before=$(cpu_ticks "${pid[$server]}")
  line=$("$loadgen" 127.0.0.1 "${port[$server]}" "$connections" "$duration" "$request")
  after=$(cpu_ticks "${pid[$server]}")
  results[$key]=$(awk -v t=$((after - before)) -v hz="$ticks_per_second" -v d="$duration" '
    {rps = $2; p50 = $4; p99 = $7; failures = $10}
    END {n = rps * d; printf "%d %s %s %.0f %d", rps, p50, p99, (n > 0 ? t * 1e6 / hz / n : 0), failures}' \
    <<<"$line")
}

median() { # median of the numbers given
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'
}

# field KEY-PREFIX COLUMN: the median over the rounds of one column of `results`.
field() {
  local values=() r
  for r in $(seq "$rounds"); do
    values+=("$(awk -v c="$2" '{print $c}' <<<"${results[$1|$r]}")")
  done
  median "${values[@]}"
}

# The rows: name, request, then the servers (Kestrum first).
rows=(page file1k file100k gopher)
declare -A request servers
request[page]=$(http_request page)
request[file1k]=$(http_request 1k.txt)
request[file100k]=$(http_request 100k.txt)
request[gopher]='\r\n'
servers[page]="kestrum-page ${baseline:+base-page} lighttpd nginx"
servers[file1k]="kestrum-file ${baseline:+base-file} nginx ceiling"
servers[file100k]="kestrum-file ${baseline:+base-file} nginx"
servers[gopher]="kestrum-gopher ${baseline:+base-gopher} gophernicus"
# What the peers answer the page at.
declare -A path_of
path_of[lighttpd]=page.rexx

request_for() { # request_for ROW SERVER
  if [ "$1" = page ] && [ -n "${path_of[$2]:-}" ]; then
    http_request "${path_of[$2]}"
  else
    printf '%s' "${request[$1]}"
  fi
}

# Warms every server up (caches, pooled threads) before the rounds.
for row in "${rows[@]}"; do
  for server in ${servers[$row]}; do
    "$loadgen" 127.0.0.1 "${port[$server]}" "$concurrency" 0.5 "$(request_for "$row" "$server")" \
      >/dev/null
  done
done

for r in $(seq "$rounds"); do
  echo "round $r of $rounds ..." >&2
  for row in "${rows[@]}"; do
    for server in ${servers[$row]}; do
      [ "$server" = lighttpd ] && d=$((seconds < 4 ? seconds : 4)) || d=$seconds
      measure "$row|$server|$r" "$server" "$concurrency" "$d" "$(request_for "$row" "$server")"
    done
  done
  for row in page file1k gopher; do
    for server in ${servers[$row]}; do
      [ "$server" = lighttpd ] && continue
      measure "lat-$row|$server|$r" "$server" 1 "$latencySeconds" "$(request_for "$row" "$server")"
    done
  done
done

# --- the tables ------------------------------------------------------------------
declare -A label
label[kestrum-page]="Kestrum filter"
label[kestrum-file]="Kestrum FILE, FASTFILE"
label[kestrum-gopher]="Kestrum filter"
label[base-page]="Kestrum filter (BASELINE)"
label[base-file]="Kestrum FILE, FASTFILE (BASELINE)"
label[base-gopher]="Kestrum filter (BASELINE)"
label[lighttpd]="lighttpd + Regina CGI"
label[nginx]="nginx"
label[gophernicus]="gophernicus (socat)"
label[ceiling]="bare C server, thread per connection"
declare -A work_of
work_of[page]="HTML page, 5-item loop"
work_of[file1k]="1 KB file"
work_of[file100k]="100 KB file"
work_of[gopher]="Gopher menu, 20 items"
[ -n "$baseline" ] && echo "BASELINE: $baseline"
echo
echo "$concurrency concurrent connections, ${seconds} s per measurement, median of $rounds rounds"
echo
echo "| work | server | requests/s | p50 ms | p99 ms | CPU µs/request | failures |"
echo "|---|---|--:|--:|--:|--:|--:|"
for row in "${rows[@]}"; do
  for server in ${servers[$row]}; do
    [ "$row" = page ] && [ "$server" = nginx ] && name="nginx + Lua" || name=${label[$server]}
    printf '| %s | %s | %s | %s | %s | %s | %s |\n' "${work_of[$row]}" "$name" \
      "$(field "$row|$server" 1)" "$(field "$row|$server" 2)" "$(field "$row|$server" 3)" \
      "$(field "$row|$server" 4)" "$(field "$row|$server" 5)"
  done
done

ratio_row() { # ratio_row TEXT ROW KESTRUM PEER TARGET KIND(x|%) [COLUMN]
  local k p
  k=$(field "$2|$3" 1)
  p=$(field "$2|$4" 1)
  awk -v text="$1" -v k="$k" -v p="$p" -v target="$5" -v kind="$6" 'BEGIN {
    if (kind == "x") { v = p > 0 ? k / p : 0; shown = sprintf("%.1f x", v); goal = sprintf("%s x", target) }
    else { v = p > 0 ? 100 * k / p : 0; shown = sprintf("%.0f %%", v); goal = sprintf("%s %%", target) }
    printf "| %s | %s | %s | %s | %s |\n", text, shown, goal, (v >= target ? "met" : "not met"), ""
  }'
}
cpu_row() { # cpu_row TEXT ROW KESTRUM PEER: Kestrum's CPU per request against the peer's
  local k p
  k=$(field "$2|$3" 4)
  p=$(field "$2|$4" 4)
  awk -v text="$1" -v k="$k" -v p="$p" 'BEGIN {
    v = p > 0 ? k / p : 0
    printf "| %s | %.1f x | at most 2 x | %s | %s vs %s µs |\n", text, v, (v <= 2 ? "met" : "not met"), k, p
  }'
}
print_ratios() { # print_ratios PREFIX (kestrum or base)
  local k=$1
  ratio_row "page: $k / lighttpd + Regina CGI" page "$k-page" lighttpd 10 x
  ratio_row "page: $k / nginx + Lua" page "$k-page" nginx 50 %
  ratio_row "1 KB file: $k / nginx" file1k "$k-file" nginx 50 %
  ratio_row "100 KB file: $k / nginx" file100k "$k-file" nginx 40 %
  ratio_row "Gopher menu: $k / gophernicus" gopher "$k-gopher" gophernicus 10 x
  ratio_row "1 KB file: $k / bare C server" file1k "$k-file" ceiling 80 %
  cpu_row "CPU per request, page: $k / nginx + Lua" page "$k-page" nginx
  cpu_row "CPU per request, 1 KB file: $k / nginx" file1k "$k-file" nginx
}
echo
echo "| ratio (requests/s unless said) | measured | target | | |"
echo "|---|--:|--:|---|---|"
print_ratios kestrum
[ -n "$baseline" ] && print_ratios base

echo
echo "Latency at 1 connection (p50 ms, median of $rounds rounds of ${latencySeconds} s)"
echo
echo "| work | server | p50 ms | requests/s |"
echo "|---|---|--:|--:|"
for row in page file1k gopher; do
  for server in ${servers[$row]}; do
    [ "$server" = lighttpd ] && continue
    [ "$row" = page ] && [ "$server" = nginx ] && name="nginx + Lua" || name=${label[$server]}
    printf '| %s | %s | %s | %s |\n' "${work_of[$row]}" "$name" "$(field "lat-$row|$server" 2)" \
      "$(field "lat-$row|$server" 1)"
  done
done
for k in kestrum ${baseline:+base}; do
  awk -v k="$(field "lat-file1k|$k-file" 2)" -v n="$(field "lat-file1k|nginx" 2)" -v who="$k" 'BEGIN {
    v = n > 0 ? k / n : 0
    printf "\n1 KB file p50 at 1 connection, %s / nginx: %.2f x (target at most 1.5 x: %s)\n", who, v, (v <= 1.5 ? "met" : "not met")
  }'
done
