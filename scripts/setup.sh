#!/usr/bin/env bash
# Installs every Debian package Kestrum needs to build, run and test.
# Idempotent: safe to run again; apt-get skips what is already there.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  libregina3-dev regina-rexx
  libgtest-dev libgmock-dev curl python3
  clang-format
  # The fuzz targets: clang with libFuzzer and the sanitizer runtimes.
  clang libclang-rt-14-dev
  # The end-to-end tests of the sample site and its deployment: a browser, nginx
  # in front of Kestrum with a certificate made by openssl, the unit checker
  # (systemd-analyze) and the man page formatter.
  chromium nginx openssl systemd groff-base
  qt6-base-dev libasound2-dev fonts-dejavu-core
)

if [ "${1:-}" = "--bench" ]; then
  packages+=(apache2-utils lighttpd)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
  # Debian starts nginx's own service on port 80 when it installs the package; the
  # tests run nginx themselves, so a service that this script brought in is stopped.
  if [[ " ${missing[*]} " == *" nginx "* ]] && [ -d /run/systemd/system ]; then
    systemctl disable --now nginx >/dev/null 2>&1 || true
  fi
fi
