#!/usr/bin/env bash
# Sets up the machine, builds Kestrum, and runs every test: the unit and end-to-end
# tests on the normal build, then all of them again on a build with AddressSanitizer
# and UndefinedBehaviorSanitizer, and again on a build with ThreadSanitizer (the
# end-to-end tests then drive the sanitized server). ThreadSanitizer stops a program
# at its first report, so any data race or lock-order inversion fails the run. Last
# the fuzz targets, built by clang, replay their corpora and fuzz for a few seconds
# each.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

bash scripts/build.sh build
(cd build && ctest --output-on-failure --timeout 300 -j 2)

bash scripts/build.sh build-asan -DKESTRUM_SANITIZE=ON
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure --timeout 300 -j 2)

bash scripts/build.sh build-tsan -DKESTRUM_TSAN=ON
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure --timeout 300 -j 2)

CC=clang CXX=clang++ bash scripts/build.sh build-fuzz -DKESTRUM_FUZZ=ON -DKESTRUM_TESTS=OFF \
  -DKESTRUM_WINDOW=OFF -DKESTRUM_WERROR=OFF
(cd build-fuzz && ctest --output-on-failure --timeout 120 -L fuzz)
