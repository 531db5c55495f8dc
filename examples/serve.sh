#!/usr/bin/env bash
# Runs Kestrum on the bundled sample site:
#   bash examples/serve.sh <kestrum binary> [options...]   (e.g. HTTP PORT 8080)
# Prepares a working directory next to the binary (site-run/), copies the sample
# filter of the protocol there as KeFilter.<port>, points DATADIR at the sample site
# and starts the server: with its control window on a desktop, else in console mode
# (give CONSOLE to have the console anyway). Stop it by closing the window or with
# Ctrl+C.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 <kestrum binary> [options...]" >&2; exit 2; }
binary=$(realpath "$1")
shift
examples=$(cd "$(dirname "$0")" && pwd)

protocol=gopher
port=
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  word=${args[i]^^}
  case $word in
    HTTP) protocol=http ;;
    GOPHER) protocol=gopher ;;
    PORT) port=${args[i + 1]:-} ;;
  esac
done
if [ -z "$port" ]; then
  if [ $protocol = http ]; then port=80; else port=70; fi
fi

workdir=$(dirname "$binary")/site-run
mkdir -p "$workdir"
cp "$examples/$protocol/KeFilter.rexx" "$workdir/KeFilter.$port"
cd "$workdir"
echo "Kestrum ($protocol) on port $port, serving $examples/$protocol/site/ from $workdir" >&2
echo "The filter is $examples/$protocol/KeFilter.rexx; docs/filters.md explains it." >&2
exec "$binary" "$@" DATADIR "$examples/$protocol/site/"
