#!/bin/sh
# Installs the Debian packages the build and the tests need, when any is missing. Every name here
# exists on Debian 12 and on Debian 13; where a tool's version differs (GCC 12 or 14, Clang 14 or
# 19), Debian's unversioned package brings the release's own.
set -eu

packages="g++ make cmake pkg-config file libenet-dev liballegro4-dev libgtest-dev clang
  libclang-rt-dev clang-format xvfb dpkg-dev man-db lintian libsystemd-dev libcurl4-openssl-dev
  prometheus-cpp-dev strace iproute2 python3-yaml valgrind"

if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  echo "setup: not Debian; install the packages named" $packages "or this system's own" >&2
  exit 1
fi

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

echo "Installing:$missing"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends $missing
