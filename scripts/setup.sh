#!/bin/sh
# Installs the Debian packages the build and the tests need, when any is missing.
set -eu

packages="g++ make cmake pkg-config libenet-dev liballegro4-dev libgtest-dev clang libclang-rt-14-dev
  clang-format xvfb dpkg-dev man-db"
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
