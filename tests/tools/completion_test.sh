#!/usr/bin/env bash
# tillstore's bash completion, run in bash as the shell runs it: the
# commands and each command's options it offers are those tillstore's own
# help lists, and each kind of word (command, plu|promotions, file, an
# option's value) gets its candidates.
# Usage: completion_test.sh TILLSTORE COMPLETION_FILE
set -uo pipefail
tillstore=$1
# shellcheck source=/dev/null
source "$2"
# shellcheck source=../support/code_lists.sh
source "$(dirname "$0")/../support/code_lists.sh"
failures=0

# The candidates for the last word of LINE (a trailing space starts a new,
# empty word), sorted, on one line.
candidates()
{
    read -r -a COMP_WORDS <<<"$1"
    [[ $1 == *' ' ]] && COMP_WORDS+=('')
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _tillstore
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

expect()
{
    local got
    got=$(candidates "$1")
    if [[ $got != "$2" ]]; then
        echo "FAIL: '$1' completes to '$got', expected '$2'"
        ((failures++))
    fi
}

# Every WORD must be among LINE's candidates.
expect_all()
{
    local line=$1 got word
    shift
    got=" $(candidates "$line") "
    for word in "$@"; do
        if [[ $got != *" $word "* ]]; then
            echo "FAIL: '$line' does not offer '$word' (offers:$got)"
            ((failures++))
        fi
    done
}

# What the help lists: the commands, and the options of each command's
# usage line.
mapfile -t commands < <(tillstore_commands "$tillstore")
[[ ${#commands[@]} -ge 10 ]] || { echo "FAIL: no commands read from tillstore --help"; exit 1; }
expect_all 'tillstore ' "${commands[@]}"
for command in "${commands[@]}"; do
    mapfile -t options < <("$tillstore" "$command" --help | sed -n '1s/.*\] '"$command"'//p' |
        grep -o -- '--[a-z-]*' | sort -u)
    expect_all "tillstore $command -" "${options[@]}" --store --pc --help --version
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" && touch prices.csv plus.csv && mkdir stores

expect 'tillstore im' 'import'
expect 'tillstore --store shop.db ex' 'export'
expect 'tillstore --pc 3 ch' 'check'
expect 'tillstore --pc ' ''
expect 'tillstore --store pr' 'prices.csv'
expect 'tillstore --store st' 'stores'
expect 'tillstore export ' 'plu promotions'
expect 'tillstore history pr' 'promotions'
expect 'tillstore history --since ' ''
expect 'tillstore delete ' 'plu'
expect 'tillstore import --update plu pr' 'prices.csv'
expect 'tillstore import plu prices.csv ' ''
expect 'tillstore delete --dry-run plu pl' 'plus.csv'
expect 'tillstore copy st' 'stores'
expect 'tillstore check ' ''
expect 'tillstore import --u' '--update'
expect 'tillstore prune --b' '--before'
expect 'tillstore --v' '--version'

if ((failures > 0)); then
    echo "$failures failures"
    exit 1
fi
echo "completion: ok"
