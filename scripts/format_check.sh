#!/bin/sh
# Checks the layout of every source file with clang-format. The verdict counts with clang-format
# 14, whose layout the tree follows; any other version reports what it would change and passes.
set -eu
cd "$(dirname "$0")/.."
dirs=""
for d in app attack bench client ctl fuzz net ops permu probe server soak testkit tests; do
  [ -d "$d" ] && dirs="$dirs $d"
done
files=$(find $dirs -name '*.h' -o -name '*.cpp' | sort)
major=$(clang-format --version | sed -n 's/.*clang-format version \([0-9]*\).*/\1/p')
if [ "$major" = 14 ]; then
  echo "$files" | xargs clang-format --dry-run --Werror
else
  echo "format-check: clang-format $major differs from 14 in layout; reporting only"
  echo "$files" | xargs clang-format --dry-run 2>&1 | sed -n 's/:[0-9]*:[0-9]*: warning:.*//p' |
    sort -u | sed 's/^/  would lay out differently: /'
fi
