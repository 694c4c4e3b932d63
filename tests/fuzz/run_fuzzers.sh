#!/usr/bin/env bash
# Runs every fuzz target built in BUILD_DIR for SECONDS each, starting from
# a copy of its seed corpus (tests/fuzz/corpus/<target>/) so that nothing new
# is written into the repository.  Prints each target's executions; exits
# non-zero when any target finds a crash (its input is left in the work
# folder, whose path is printed).
#
#   tests/fuzz/run_fuzzers.sh build-fuzz 60
set -uo pipefail

if [ $# -ne 2 ] || ! [[ "$2" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 BUILD_DIR SECONDS" >&2
  exit 2
fi
build_dir=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)

# Fuzz targets are the executables named fuzz_* other than the replay test.
mapfile -t targets < <(find "$build_dir" -type f -perm -u+x -name 'fuzz_*' ! -name 'fuzz_regression_tests' \
  ! -path '*/CMakeFiles/*' | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $build_dir (configure it with CC=clang CXX=clang++ -DTILL_FUZZ=ON -DTILL_SANITIZE=ON)" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-run-XXXXXX")
failed=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  corpus="$work/$name/corpus"
  mkdir -p "$corpus" "$work/$name/crashes"
  if [ -d "$here/corpus/$name" ]; then
    cp "$here/corpus/$name"/* "$corpus"/ 2>/dev/null || true
  fi
  if [ -d "$here/regressions/$name" ]; then
    cp "$here/regressions/$name"/* "$corpus"/ 2>/dev/null || true
  fi
  options=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/$name/crashes/")
  if [ -f "$here/$name.dict" ]; then
    options+=(-dict="$here/$name.dict")
  fi
  log="$work/$name/log"
  "$target" "${options[@]}" "$corpus" >"$log" 2>&1
  status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ $status -ne 0 ]; then
    failed=1
    echo "$name: FAILED (exit $status) after ${runs:-?} executions; log and input in $work/$name"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|fuzz case failed|artifact_prefix|Test unit written)' "$log" | head -n 20
  else
    echo "$name: ${runs:-?} executions in ${seconds}s, no crash"
  fi
done

if [ $failed -eq 0 ]; then
  rm -rf "$work"
fi
exit $failed
