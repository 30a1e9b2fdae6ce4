#!/bin/sh
# The Debian package end to end: built with CPack from this build, unpacked into a scratch root
# with dpkg -x, its manual pages rendered and its unit verified, and the server it installs
# started from there and checked with the probe it installs. Usage:
# package_binary_test.sh CPACK BUILD_DIR
set -eu

cpack=$1
build=$2
scratch=$(mktemp -d)
server_pid=""
finish() {
  [ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap finish EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$cpack" --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack"; }
deb=$(ls "$scratch"/out/skelvoserv_*.deb)
echo "built $(basename "$deb")"

# Dependencies computed from the binaries: Debian's ENet and Allegro runtime packages.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in libenet7 liballegro4.4; do
  case "$depends" in *"$library"*) ;; *) fail "no $library among the dependencies" ;; esac
done
for script in postinst prerm postrm; do
  dpkg-deb --info "$deb" "$script" >/dev/null || fail "no $script in the package"
done

root=$scratch/root
dpkg -x "$deb" "$root"
prefix=$(grep '^CMAKE_INSTALL_PREFIX:' "$build/CMakeCache.txt" | cut -d= -f2)
server=$root$prefix/games/skelvoserv
probe=$root$prefix/bin/skelvo-probe
ctl=$root$prefix/bin/skelvoctl
unit=$root$prefix/lib/systemd/system/skelvoserv.service
for file in "$server" "$probe" "$ctl" "$unit" "$root$prefix/share/man/man6/skelvoserv.6.gz" \
  "$root$prefix/share/man/man1/skelvo-probe.1.gz" "$root$prefix/share/man/man8/skelvoctl.8.gz"; do
  [ -e "$file" ] || fail "not in the package: ${file#"$root"}"
done
grep -qx "ExecStart=$prefix/games/skelvoserv" "$unit" || fail "the unit starts another program"

# The manual pages render without a warning.
for page in "$root$prefix"/share/man/man*/*.gz; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done

# systemd reads the unit; its program is the unpacked one, as the real path is not installed here.
if command -v systemd-analyze >/dev/null; then
  mkdir "$scratch/unit"
  sed "s|^ExecStart=|ExecStart=$root|" "$unit" >"$scratch/unit/skelvoserv.service"
  systemd-analyze verify --man=no "$scratch/unit/skelvoserv.service" ||
    fail "systemd-analyze verify rejects the unit"
  # How exposed the unit leaves the host, on systemd's scale of 0 to 10.
  exposure=$(systemd-analyze security --offline=yes "$scratch/unit/skelvoserv.service" 2>&1 |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  echo "systemd-analyze security exposure: ${exposure:-unknown}"
  [ -n "$exposure" ] || fail "systemd-analyze security gave no figure"
  awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "exposure $exposure above 2.0"
else
  echo "no systemd-analyze here: the unit is not verified"
fi

"$server" --version | grep -qx "skelvoserv $(dpkg-deb -f "$deb" Version)" ||
  fail "the installed server does not tell the package's version"

# The installed server runs as a service would: no display, no terminal.
env -u DISPLAY "$server" --control "$scratch/control" --state "$scratch" </dev/null \
  >"$scratch/server.out" 2>&1 &
server_pid=$!
tries=0
until grep -q "This is the dedicated Skelvo server" "$scratch/server.out"; do
  tries=$((tries + 1))
  [ "$tries" -lt 200 ] || fail "the installed server did not start: $(cat "$scratch/server.out")"
  kill -0 "$server_pid" 2>/dev/null || fail "the installed server ended: $(cat "$scratch/server.out")"
  sleep 0.1
done
# The installed probe finds it and leaves it as it was: nobody but the probe in the lobby.
"$probe" --timeout 5 127.0.0.1 >"$scratch/probe.out" 2>&1 ||
  fail "the installed probe did not reach the installed server: $(cat "$scratch/probe.out")"
printf 'minimum version: 2009110100\nplayer number: 0\nroom   players\nlobby  1\n' |
  cmp -s - "$scratch/probe.out" || fail "the probe's report: $(cat "$scratch/probe.out")"
# The installed control program reaches it and sees the probe come and go.
"$ctl" --socket "$scratch/control" status >"$scratch/ctl.out" 2>&1 ||
  fail "the installed skelvoctl did not reach the installed server: $(cat "$scratch/ctl.out")"
grep -q "^connections 1 accepted" "$scratch/ctl.out" || fail "skelvoctl status: $(cat "$scratch/ctl.out")"
kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=""
[ "$status" -eq 0 ] || fail "the installed server ended with status $status on SIGTERM"
echo "ok"
