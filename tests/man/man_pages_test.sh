#!/usr/bin/env bash
# The manual pages as built: each renders through man with no warning from
# groff -ww and none from mandoc's lint, and each says what the code it
# describes has: tillstore(1) every command and option of tillstore's help,
# tilllink(3) every operation and status of tilllink.h and every variable
# the library reads.  Skipped (77) where mandoc is not installed.
# Usage: man_pages_test.sh MAN_BUILD_DIR SOURCE_DIR TILLSTORE
set -uo pipefail
pages=$1
source=$2
tillstore=$3
# shellcheck source=../support/code_lists.sh
source "$(dirname "$0")/../support/code_lists.sh"
command -v mandoc >/dev/null || { echo "mandoc is not installed"; exit 77; }
failures=0
fail()
{
    echo "FAIL: $*"
    ((failures++))
}

for page in plutest.1 dealview.1 tillstore.1 tilllink.3 tilllink-map.5; do
    file=$pages/$page
    [[ -f $file ]] || { fail "$page was not built"; continue; }
    grep -q '@[A-Z_]*@' "$file" && fail "$page: a variable was not replaced"
    # man renders at 80 columns, as a terminal would; --warnings=w is groff -ww.
    warnings=$(MANWIDTH=80 man --warnings=w -l "$file" 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "$page: man --warnings: $warnings"
    lint=$(mandoc -T lint -W warning "$file" 2>&1)
    [[ -z $lint ]] || fail "$page: mandoc: $lint"
    rendered=$(MANWIDTH=80 man -l "$file" 2>/dev/null)
    [[ $rendered == *NAME* && $rendered == *"SEE ALSO"* ]] || fail "$page: no NAME or SEE ALSO section"
done

# Each WORD, as roff writes it (\- for -), must be in PAGE.
mentions()
{
    local page=$1 word
    shift
    for word in "$@"; do
        grep -qF -- "${word//-/\\-}" "$pages/$page" || fail "$page does not mention '$word'"
    done
}

# PAGE must have an entry (a .TP paragraph) whose tag starts with each
# WORD: the list of commands, operations, statuses or variables.
entries()
{
    local page=$1 word tag found
    shift
    local tags=()
    mapfile -t tags < <(awk 'tag { print; tag = 0 } /^\.TP/ { tag = 1 }' "$pages/$page" |
        sed 's/^\.B[IR]\{0,1\} "\{0,1\}//')
    for word in "$@"; do
        found=0
        for tag in "${tags[@]}"; do
            # The word whole: what follows it is no letter of a longer one.
            [[ $tag == "$word"* && ${tag:${#word}:1} != [a-z_] ]] && found=1
        done
        ((found)) || fail "$page has no entry for '$word'"
    done
}

mapfile -t commands < <(tillstore_commands "$tillstore")
[[ ${#commands[@]} -ge 10 ]] || fail "no commands read from tillstore --help"
entries tillstore.1 "${commands[@]}"
mapfile -t options < <("$tillstore" --help | grep -o -- '--[a-z-]*' | sort -u)
for command in "${commands[@]}"; do
    mapfile -t -O ${#options[@]} options < <("$tillstore" "$command" --help | grep -o -- '--[a-z-]*' | sort -u)
done
mentions tillstore.1 "${options[@]}"
mapfile -t columns < <("$tillstore" import --help | sed -n 's/^  \([a-z_]*,[a-z_,0-9]*\)$/\1/p' | tr ',' '\n')
[[ ${#columns[@]} -ge 30 ]] || fail "no CSV columns read from tillstore import --help"
mentions tillstore.1 "${columns[@]}"

header=$source/include/tilllink.h
mapfile -t operations < <(header_operations "$header")
[[ ${#operations[@]} -eq 10 ]] || fail "tilllink.h lists ${#operations[@]} operations, not 10"
entries tilllink.3 "${operations[@]}"
mapfile -t statuses < <(sed -n 's/^ *\(TL_[A-Z_]*\) = \([0-9]*\).*/\2 " (" \1 )/p' "$header")
[[ ${#statuses[@]} -ge 12 ]] || fail "no statuses read from tilllink.h"
entries tilllink.3 "${statuses[@]}"
mapfile -t variables < <(grep -rhoE 'getenv\("TILLLINK_[A-Z_]+"\)' "$source/store" "$source/tilllink" |
    sed 's/getenv("\(.*\)")/\1=/' | sort -u)
[[ ${#variables[@]} -ge 4 ]] || fail "no TILLLINK_ variables found in the library's sources"
entries tilllink.3 "${variables[@]}"

if ((failures > 0)); then
    echo "$failures failures"
    exit 1
fi
echo "manual pages: ok"
