#!/bin/sh
# The server's OCI image from Debian's packages and ours, pulling nothing from a container
# registry. mmdebstrap unpacks our .deb packages and the Debian packages they need, and nothing
# else (no shell, no package manager), into a root file system; podman import makes it an image
# that runs the server as a non-root user. Usage: image.sh PACKAGE_DIR OUTPUT_DIR
set -eu

packages=$1
out=$2
uid=10001  # The server's user and group in the image; numeric, as Kubernetes checks it.

debs=$(find "$(realpath "$packages")" -maxdepth 1 -name '*.deb' | sort)
if [ -z "$debs" ]; then
  echo "image: no .deb package in $packages: run make package first" >&2
  exit 1
fi
server_deb=$(echo "$debs" | grep '/skelvoserv_') || {
  echo "image: no skelvoserv package in $packages" >&2
  exit 1
}
version=$(dpkg-deb -f "$server_deb" Version)
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
ours=$(for deb in $debs; do dpkg-deb -f "$deb" Package; done)

# The extract variant unpacks only what it is given: our packages' dependencies and theirs, the
# first of any alternatives, without our own packages.
needs=$(for deb in $debs; do dpkg-deb -f "$deb" Depends Pre-Depends; done |
  sed 's/^[A-Za-z-]*: //' | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/ //g' | grep -v '^$' |
  grep -vxF "$ours" | sort -u)
closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
  --no-replaces --no-enhances $needs | grep -v '^[ <]' | sort -u | tr '\n' ',')

mkdir -p "$out"
# Podman as this kernel lets it run: its default ulimits are refused, and the cgroups are
# handled without systemd.
printf '[containers]\ndefault_ulimits = []\n\n[engine]\ncgroup_manager = "cgroupfs"\n' \
  > "$out/containers.conf"
export CONTAINERS_CONF="$(realpath "$out/containers.conf")"
tree="$out/rootfs"
rm -rf "$tree"
mmdebstrap --variant=extract --include="$closure" "$suite" "$tree"
# Ours are unpacked alone: mmdebstrap would keep them mounted in the tree, as it runs none of its
# clean-up hooks when it unpacks without installing.
for deb in $debs; do dpkg-deb -x "$deb" "$tree"; done
# What a server never reads goes (it converts no character sets and opens no display, so iconv's
# modules and X's locale data go too); the user exists; the libraries are found without searching.
(cd "$tree" && rm -rf usr/share/doc usr/share/man usr/share/info usr/share/locale \
  usr/share/lintian usr/share/bug usr/share/gdb usr/share/gcc usr/share/X11 \
  usr/lib/*/gconv etc/apt var/lib/apt var/cache/apt var/lib/dpkg var/log \
  lib/systemd usr/lib/systemd)
printf 'root:x:0:0:root:/root:/nonexistent\nskelvo:x:%s:%s::/nonexistent:/nonexistent\n' \
  "$uid" "$uid" > "$tree/etc/passwd"
printf 'root:x:0:\nskelvo:x:%s:\n' "$uid" > "$tree/etc/group"
touch "$tree/etc/ld.so.conf"
ldconfig -r "$tree"
rootfs="$out/rootfs.tar"
tar -C "$tree" --numeric-owner -cf "$rootfs" .

image="localhost/skelvoserv:$version"
podman import \
  --change "USER=$uid:$uid" \
  --change 'ENTRYPOINT=["/usr/games/skelvoserv"]' \
  --change 'EXPOSE=22934/udp' \
  --change 'STOPSIGNAL=SIGTERM' \
  --change 'WORKDIR=/' \
  "$rootfs" "$image" >/dev/null
rm -f "$out/skelvoserv-$version.oci.tar"
podman save --format oci-archive -o "$out/skelvoserv-$version.oci.tar" "$image"
echo "$image" > "$out/image-name"
echo "image: $image, $(podman image inspect --format '{{.Size}}' "$image") bytes;" \
  "OCI archive $out/skelvoserv-$version.oci.tar"
