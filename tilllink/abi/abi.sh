#!/usr/bin/env bash
# The library's ABI: its exported operations and the types they take, as
# libabigail reads them from the library's debug information.
#
#   abi.sh check LIBRARY [RECORD]   compares LIBRARY with the record (by
#                                   default libtilllink.so.1.abi beside this
#                                   script); exits non-zero on any change
#   abi.sh record LIBRARY           writes LIBRARY's ABI as the record
#
# LIBRARY must be built with debug information (the default build type,
# RelWithDebInfo, has it).  Exit 77: abidiff is not installed, or LIBRARY
# has no debug information, so nothing can be compared.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
action=${1:-}
library=${2:-}
record=${3:-$here/libtilllink.so.1.abi}
[[ ($action == check || $action == record) && -n $library ]] ||
  { echo "usage: abi.sh check|record LIBRARY [RECORD]" >&2; exit 2; }
command -v abidiff >/dev/null || { echo "abidiff (libabigail's abigail-tools) is not installed"; exit 77; }
# The section list is read whole: grep -q stopping at the first match
# would kill readelf with SIGPIPE, which pipefail turns into "none".
grep -q '\.debug_info' <<<"$(readelf -S "$library")" ||
  { echo "$library has no debug information"; exit 77; }

# Only what the library exports and the types those take: the rest of the
# library (the store code linked into it) is no one else's business.
options=(--exported-interfaces-only)

if [[ $action == record ]]; then
  # Without paths or locations, so the record is the same from any checkout.
  abidw "${options[@]}" --no-show-locs --no-corpus-path --no-comp-dir-path --drop-undefined-syms "$library" |
    sed "s|path='[^']*/\([^/']*\)'|path='\1'|" > "$record"
  echo "recorded the ABI of $library in $record"
  exit
fi

# abidiff's status is a bit set: 4 an ABI change (a type's layout, an
# added function), 8 an incompatible one (a function removed).
abidiff "${options[@]}" --no-show-locs "$record" "$library"
status=$?
if ((status != 0)); then
  if ((status & 8)); then
    echo "$library breaks the ABI recorded in $record: callers built against it would fail"
  elif ((status & 4)); then
    echo "$library changes the ABI recorded in $record (above): callers built against the record"
    echo "may not work with it.  Only an addition is safe; if that is what changed, record it:"
    echo "  tilllink/abi/abi.sh record $library"
  else
    echo "abidiff could not compare $library with $record (status $status)"
  fi
  exit 1
fi
echo "$library has the ABI recorded in $record"
