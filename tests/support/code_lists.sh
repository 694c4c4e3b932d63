# Lists that the tests of the manual pages, the completion and the
# installed tree read from the code itself, so that each is written once
# (sourced by those scripts).

# tillstore's commands, one a line, as `tillstore --help` lists them.
tillstore_commands()
{
    "$1" --help | sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z]*\).*/\1/p'
}

# The library's operations, one a line, from tilllink.h's list.
header_operations()
{
    sed -n 's/^ *X(\([a-z]*\),.*/\1/p' "$1"
}
