#!/usr/bin/env bash
# Sets up the machine, builds Kestrum and runs it on the bundled sample site:
# an HTTP server on port 8080 (or the protocol and port given, e.g. "GOPHER PORT 7070")
# whose filter serves the files of examples/http/site.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build
args=("$@")
[ ${#args[@]} -gt 0 ] || args=(HTTP PORT 8080)
exec bash examples/serve.sh "$PWD/build/kestrum" "${args[@]}"
