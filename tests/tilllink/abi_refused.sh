#!/usr/bin/env bash
# The ABI check must refuse LIBRARY (exit 1) and name WHAT changed.
# Usage: abi_refused.sh ABI_SCRIPT LIBRARY WHAT
output=$("$1" check "$2" 2>&1)
status=$?
echo "$output"
((status == 77)) && exit 77
((status == 1)) || { echo "FAIL: the check exited $status, not 1"; exit 1; }
grep -q "$3" <<<"$output" || { echo "FAIL: the check does not name $3"; exit 1; }
echo "refused, naming $3: ok"
