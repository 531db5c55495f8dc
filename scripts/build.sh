#!/usr/bin/env bash
# Configures and builds Kestrum into build/ (or the folder given as $1, with any
# further arguments passed to cmake), with warnings treated as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B "$dir" "${generator[@]}" -DKESTRUM_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
