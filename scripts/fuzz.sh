#!/bin/sh
# Replays the seeds and every input that once broke the server, then fuzzes both targets side by
# side for SECONDS each. Usage: scripts/fuzz.sh BUILD_DIR SECONDS
# A crash lands in BUILD_DIR/fuzz/crashes; once fixed, keep it under fuzz/regressions/TARGET/.
set -eu

build=$1
seconds=$2
here=$(cd "$(dirname "$0")/.." && pwd)
work="$build/fuzz"
# Every input builds a server afresh; ASan's default quarantine of 256 MB makes each of those
# allocations touch new pages and triples the time per input. 16 MB still holds several
# thousand servers' worth of freed memory.
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=16:thread_local_quarantine_size_kb=64}"

rm -rf "$work/seeds"
mkdir -p "$work/seeds/server" "$work/seeds/legacy" "$work/corpus/server" "$work/corpus/legacy" \
  "$work/crashes"
"$build/fuzz/fuzz_seeds" "$work/seeds/server" "$work/seeds/legacy"

# The directories of inputs a target starts from: its seeds and its regressions, if any.
inputs() {
  echo "$work/seeds/$1"
  if [ -d "$here/fuzz/regressions/$1" ]; then echo "$here/fuzz/regressions/$1"; fi
}

status=0
for target in server legacy; do
  # shellcheck disable=SC2046
  "$build/fuzz/fuzz_$target" -runs=0 $(inputs $target) > "$work/$target-replay.log" 2>&1 || {
    cat "$work/$target-replay.log"
    status=1
  }
done
[ "$status" -eq 0 ] || exit 1
echo "replayed the seeds and regressions of both targets"

pids=""
for target in server legacy; do
  # shellcheck disable=SC2046
  "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$work/crashes/$target-" \
    "$work/corpus/$target" $(inputs $target) > "$work/$target.log" 2>&1 &
  pids="$pids $!"
done
for pid in $pids; do wait "$pid" || status=1; done
for target in server legacy; do
  echo "== fuzz_$target"
  if [ "$status" -ne 0 ]; then grep -B2 -A40 -E 'ERROR|invariant broken' "$work/$target.log" || true; fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb|^#[0-9]+ *DONE' "$work/$target.log" || true
done
exit "$status"
