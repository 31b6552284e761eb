#!/usr/bin/env bash
# Writes the golden workload (tests/storage/golden/golden_workload.hpp) with
# two builds of write_golden_files under a fixed random stream and clock, and
# compares every file byte for byte. Usage:
#   scripts/compare-file-formats.sh OLD_write_golden_files NEW_write_golden_files
# Both runs write into the same directory name, since the audit log records
# paths. Exit status 0 when every file is identical.
set -euo pipefail
old=$(realpath "$1"); new=$(realpath "$2")
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -shared -fPIC -o "$work/deterministic_random.so" "$root/tests/tools/deterministic_random.c"
for side in old new; do
  bin=$old; [[ $side == new ]] && bin=$new
  rm -rf "$work/set"
  LD_PRELOAD="$work/deterministic_random.so" "$bin" "$work/set"
  mv "$work/set" "$work/$side"
done
status=0
for f in $(find "$work/old" -type f | sort); do
  name=${f#$work/old/}
  if cmp -s "$f" "$work/new/${f#$work/old/}"; then echo "identical  $name ($(stat -c %s "$f") bytes)"
  else echo "DIFFERENT  $name"; status=1; fi
done
[[ $(find "$work/old" | wc -l) == $(find "$work/new" | wc -l) ]] || { echo "DIFFERENT  file sets"; status=1; }
exit $status
