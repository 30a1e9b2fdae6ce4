#!/bin/sh
# Runs make targets of this checkout in a fresh Debian 13 root made from Debian's packages, as a
# new operator's machine would: mmdebstrap's apt variant with make and git, a clone of HEAD, and
# the project's own set-up inside. A chroot with /proc, /dev and /sys bound in needs no daemon.
# Usage: debian13.sh ROOT TARGET...   (ROOT is made afresh unless it holds a root already)
set -eu
cd "$(dirname "$0")/.."
[ "$#" -ge 2 ] || { echo "usage: debian13.sh ROOT TARGET..." >&2; exit 2; }
root=$(realpath -m "$1")
shift

if [ ! -x "$root/usr/bin/make" ]; then
  command -v mmdebstrap >/dev/null 2>&1 || {
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq --no-install-recommends mmdebstrap
  }
  if grep -q " $root/" /proc/mounts; then
    echo "debian13: something is still mounted under $root; unmount it first" >&2
    exit 1
  fi
  rm -rf "$root"
  mkdir -p "$(dirname "$root")"
  mmdebstrap --variant=apt --include=ca-certificates,make,git trixie "$root"
fi

mounted=""
release() {
  for point in $mounted; do umount -l "$point" 2>/dev/null || true; done
}
trap release EXIT INT TERM
# The deepest last, so that release() takes them off in the right order.
for dir in proc sys dev dev/pts dev/shm; do
  [ -d "/$dir" ] || continue
  mkdir -p "$root/$dir"
  mount --bind "/$dir" "$root/$dir"
  mounted="$root/$dir $mounted"
done
cp /etc/resolv.conf "$root/etc/resolv.conf"

rm -rf "$root/src/skelvoserv"
git clone -q "$(pwd)" "$root/src/skelvoserv"
# Same shared folder beside the clone, as here.
[ -d ../shared ] && { rm -rf "$root/src/shared"; cp -r ../shared "$root/src/shared"; }

in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    CI="${CI:-}" sh -c "cd /src/skelvoserv && $1"
}
start=$(date +%s)
# The set-up reaches Debian's mirror; the tests then run in a network of their own, so that their
# fixed port 22934 is theirs even while another run uses it on the host.
in_root '. /etc/os-release && echo "$PRETTY_NAME" && make setup'
root=$root targets="$*" unshare --net sh -c 'ip link set lo up &&
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    CI="${CI:-}" sh -c "cd /src/skelvoserv && make $targets"'
echo "debian13: make $* took $(($(date +%s) - start)) s"
