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
rootfs="$out/rootfs.tar"
set -- --variant=extract --include="$closure"
for deb in $debs; do set -- "$@" --include="$deb"; done
# What a server never reads goes; the user exists; the libraries are found without searching.
mmdebstrap "$@" \
  --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
  --customize-hook='cd "$1" && rm -rf usr/share/doc usr/share/man usr/share/info usr/share/locale usr/share/lintian usr/share/bug etc/apt var/lib/apt var/cache/apt var/lib/dpkg var/log/apt var/log/dpkg.log lib/systemd usr/lib/systemd' \
  --customize-hook="printf 'root:x:0:0:root:/root:/nonexistent\nskelvo:x:$uid:$uid:SkelvoServ:/nonexistent:/nonexistent\n' > \"\$1/etc/passwd\"" \
  --customize-hook="printf 'root:x:0:\nskelvo:x:$uid:\n' > \"\$1/etc/group\"" \
  --customize-hook='touch "$1/etc/ld.so.conf" && ldconfig -r "$1"' \
  "$suite" "$rootfs"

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
