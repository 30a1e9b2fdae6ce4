#!/bin/sh
# Runs the built server the ways this machine can stand in for the unit's sandbox, without systemd
# as PID 1: in a network namespace of its own (so port 22934 is free), under strace, with /proc
# mounted as ProtectProc=invisible and ProcSubset=pid mount it, and as another user with no new
# privileges and no capabilities. Each run serves a 1.3 and a 1.2 probe and skelvoctl commands.
# Then every system call made must be in the unit's filter, and no mapping writable and
# executable. Needs root, strace and systemd-analyze. Usage: check_unit.sh BUILD_DIR
set -eu

build=$(cd "$1" && pwd)
unit=$(dirname "$0")/../dist/skelvoserv.service.in
scratch=$(mktemp -d)
chmod 755 "$scratch"
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# One run inside fresh namespaces; $1 names it, the rest prefixes the server's command.
run() {
  name=$1
  shift
  dir=$scratch/$name
  mkdir -p "$dir"
  chown 65534:65534 "$dir"
  unshare -n -m -p --fork sh -c '
    set -eu
    ip link set lo up
    mount -t proc -o subset=pid,hidepid=invisible proc /proc
    dir=$1; build=$2; shift 2
    umask 077
    env -u DISPLAY "$@" "$build/skelvoserv" --control "$dir/control" --state "$dir" \
      </dev/null >"$dir/out" 2>&1 &
    pid=$!
    tries=0
    until [ -S "$dir/control" ]; do
      tries=$((tries + 1)); [ "$tries" -lt 100 ] || exit 1; sleep 0.1
    done
    "$build/skelvo-probe" --timeout 5 127.0.0.1 >/dev/null
    "$build/skelvo-probe" --timeout 5 --enet12 127.0.0.1 >/dev/null
    "$build/skelvoctl" --socket "$dir/control" ban 192.0.2.0/24 >/dev/null
    "$build/skelvoctl" --socket "$dir/control" players >/dev/null
    "$build/skelvoctl" --socket "$dir/control" status >"$dir/status"
    # Under strace the server is the tracer'"'"'s child; otherwise it is $pid itself.
    server=$(pgrep -P $pid || echo $pid)
    ls /proc/$server/task | wc -l >"$dir/threads"
    kill -TERM $server
    wait $pid
  ' run "$dir" "$build" "$@" || fail "$name: the server did not serve and stop in order: $(cat "$dir/out")"
  grep -q '^connections 2 accepted' "$dir/status" || fail "$name: $(cat "$dir/status")"
  echo "$name: served a 1.3 and a 1.2 probe and skelvoctl, $(cat "$dir/threads") threads, stopped in order"
}

run traced strace -f -qq -o "$scratch/trace"
run confined setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs --inh-caps=-all \
  --bounding-set=-all

# The filter as the unit states it, expanded by systemd itself.
allowed=$(grep '^SystemCallFilter=[^~]' "$unit" | sed 's/^SystemCallFilter=//')
denied=$(grep '^SystemCallFilter=~' "$unit" | sed 's/^SystemCallFilter=~//')
# Without systemd as PID 1 it cannot list the kernel's calls, and says so; the groups suffice.
systemd-analyze syscall-filter --no-pager >"$scratch/groups" 2>/dev/null
expand() {
  awk -v wanted="$*" '
    /^@/ { group = $1; next }
    group != "" && NF > 0 && $1 !~ /^#/ { member[group] = member[group] " " $1 }
    function add(name,   parts, n, i) {
      if (name !~ /^@/) { out[name] = 1; return }
      if (seen[name]++) return
      n = split(member[name], parts, " ")
      for (i = 1; i <= n; i++) add(parts[i])
    }
    END { n = split(wanted, names, " "); for (i = 1; i <= n; i++) add(names[i]); for (c in out) print c }
  ' "$scratch/groups" | sort -u
}
expand $allowed >"$scratch/allowed"
expand $denied >"$scratch/denied"
sed -n 's/^[0-9]* *\([a-z_0-9]*\)(.*/\1/p' "$scratch/trace" | grep -vx execve | sort -u >"$scratch/used"
echo "system calls made: $(wc -l <"$scratch/used")"
outside=$(comm -23 "$scratch/used" "$scratch/allowed" | tr '\n' ' ')
[ -z "$outside" ] || fail "calls outside $allowed: $outside"
inside=$(comm -12 "$scratch/used" "$scratch/denied" | tr '\n' ' ')
[ -z "$inside" ] || fail "calls in ~$denied: $inside"
echo "every call is in $allowed and none in $denied"
! grep -E '(mmap|mprotect|pkey_mprotect)\(.*PROT_EXEC' "$scratch/trace" | grep -q 'PROT_WRITE' ||
  fail "a mapping writable and executable"
! grep -qE 'mprotect\(.*PROT_EXEC' "$scratch/trace" || fail "mprotect makes memory executable"
echo "no memory made writable and executable (MemoryDenyWriteExecute=yes holds)"
echo "ok"
