#!/bin/sh
# The Debian packages end to end: built with CPack from this build, checked with lintian where it
# is installed, unpacked each into a scratch root of its own with dpkg -x, their manual pages
# rendered and the unit verified, and the server of one started from there and checked with the
# probe of the other. Usage: package_binary_test.sh CPACK BUILD_DIR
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
server_deb=$(ls "$scratch"/out/skelvoserv_*.deb)
probe_deb=$(ls "$scratch"/out/skelvo-probe_*.deb)
echo "built $(basename "$server_deb") $(basename "$probe_deb")"

# Each package's files, its maintainer scripts and its section: the server's starts the service,
# the probe's starts nothing. A file added to a package is added here.
files_of() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { sub(/^\.\//, "/", $6); print $6 }' | sort; }
control_of() { dpkg-deb --ctrl-tarfile "$1" | tar -t | sed -n 's|^\./\(..*\)|\1|p' | sort | xargs; }
check_package() {
  deb=$1 section=$2 control=$3
  shift 3
  name=$(dpkg-deb -f "$deb" Package)
  printf '%s\n' "$@" /usr/share/doc/"$name"/changelog.Debian.gz /usr/share/doc/"$name"/copyright \
    /usr/share/lintian/overrides/"$name" | sort >"$scratch/expected"
  files_of "$deb" >"$scratch/files"
  diff -u "$scratch/expected" "$scratch/files" || fail "$name: other files than expected"
  [ "$(control_of "$deb")" = "$control" ] || fail "$name: control files $(control_of "$deb")"
  [ "$(dpkg-deb -f "$deb" Section)" = "$section" ] || fail "$name: not in section $section"
}
check_package "$server_deb" games "control md5sums postinst postrm prerm" /usr/games/skelvoserv \
  /usr/lib/systemd/system/skelvoserv.service /usr/share/man/man6/skelvoserv.6.gz \
  /usr/bin/skelvoctl /usr/share/man/man8/skelvoctl.8.gz
check_package "$probe_deb" net "control md5sums" /usr/bin/skelvo-probe \
  /usr/share/man/man1/skelvo-probe.1.gz

# Both take the ENet they were built with in any Debian revision, and no other upstream release:
# every versioned clause on the ENet runtime package is tried against versions around it.
enet=$(pkg-config --modversion libenet)
enet_previous=$(echo "$enet" | awk -F. -v OFS=. '{ $NF = $NF - 1; print }')
enet_next=$(echo "$enet" | awk -F. -v OFS=. '{ $NF = $NF + 1; print }')
for deb in "$server_deb" "$probe_deb"; do
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "$(dpkg-deb -f "$deb" Package) Depends: $depends"
  clauses=$(echo "$depends" | tr ',' '\n' |
    sed -n 's/^ *\(libenet[0-9]*\) (\([<=>]*\) \(.*\))$/\1 \2 \3/p')
  [ -n "$clauses" ] || fail "no versioned dependency on ENet"
  package=$(echo "$clauses" | head -n 1 | cut -d' ' -f1)
  installed=$(dpkg-query -W -f '${Version}' "$package") || fail "no $package installed"
  for tried in "$installed:yes" "$enet-1:yes" "$enet+ds-9+deb99u1:yes" "$enet_previous+ds-9:no" \
    "$enet_next~rc1-1:no" "$enet_next-1:no"; do
    version=${tried%:*}
    taken=yes
    while read -r name relation bound; do
      [ "$name" = "$package" ] || fail "ENet is named $name and $package"
      dpkg --compare-versions "$version" "$relation" "$bound" || taken=no
    done <<EOF
$clauses
EOF
    [ "$taken" = "${tried##*:}" ] || fail "$package $version: taken $taken, should be ${tried##*:}"
  done
done

# Errors and warnings fail; informational tags are shown.
if command -v lintian >/dev/null; then
  lintian --display-info "$server_deb" "$probe_deb" >"$scratch/lintian.out" 2>&1 || true
  echo "lintian:"
  cat "$scratch/lintian.out"
  ! grep -q '^[EW]: ' "$scratch/lintian.out" || fail "lintian reports errors or warnings"
else
  echo "no lintian here: the packages are not checked with it"
fi

dpkg -x "$server_deb" "$scratch/server"
dpkg -x "$probe_deb" "$scratch/probe"
server=$scratch/server/usr/games/skelvoserv
probe=$scratch/probe/usr/bin/skelvo-probe
ctl=$scratch/server/usr/bin/skelvoctl
unit=$scratch/server/usr/lib/systemd/system/skelvoserv.service
grep -qx "ExecStart=/usr/games/skelvoserv" "$unit" || fail "the unit starts another program"

# The manual pages render without a warning.
for page in "$scratch"/*/usr/share/man/man*/*.gz; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done

# systemd reads the unit; its program is the unpacked one, as the real path is not installed here.
if command -v systemd-analyze >/dev/null; then
  mkdir "$scratch/unit"
  sed "s|^ExecStart=|ExecStart=$scratch/server|" "$unit" >"$scratch/unit/skelvoserv.service"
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

version=$(dpkg-deb -f "$server_deb" Version)
"$server" --version | grep -qx "skelvoserv ${version%-*}" ||
  fail "the installed server does not tell the package's upstream version"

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
