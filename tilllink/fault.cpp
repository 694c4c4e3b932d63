/*
 * Parses a comma-separated list of fault rules and finds the rule that applies to a call. Each
 * item is OP=STATUS or OP#N=STATUS: OP is one of ops::names, N is a call number from 1 up, and
 * STATUS is a decimal within 16 bits. A rule with no #N has nth 0 and matches every call of its
 * operation. parse fills the vector, or on any bad item clears it and sets `why`. match gives the
 * status of the first rule, in list order, whose operation and call number fit.
 */
#include "fault.h"

#include "operations.h"

#include <charconv>
#include <cstdint>
#include <string_view>

namespace fault {

namespace {

int op_named(std::string_view name)
{
    // The index into ops::names is the operation number; an unknown name gives -1.
    for (int op = 0; op < ops::count; ++op) {
        if (name == ops::names[op])
            return op;
    }
    return -1;
}

template <typename Number>
bool whole_number(std::string_view text, Number *value)
{
    const char *last = text.data() + text.size();
    const auto [end, error] = std::from_chars(text.data(), last, *value);
    // The whole text must be consumed, so "12x" and "" both fail; from_chars also rejects a
    // leading '+' or space.
    return !text.empty() && error == std::errc() && end == last;
}

bool parse_rule(std::string_view item, Rule *rule, std::string *why)
{
    const std::string shown = "'" + std::string(item) + "'";
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
        *why = shown + " is not OP=STATUS or OP#N=STATUS";
        return false;
    }
    std::string_view name = item.substr(0, equals);
    const std::string_view status = item.substr(equals + 1);
    rule->nth = 0;
    const std::size_t hash = name.find('#');
    if (hash != std::string_view::npos) {
        if (!whole_number(name.substr(hash + 1), &rule->nth) || rule->nth == 0) {
            *why = shown + ": the call number must be 1 or more";
            return false;
        }
        name = name.substr(0, hash);
    }
    rule->op = op_named(name);
    if (rule->op < 0) {
        *why = shown + ": no operation is called '" + std::string(name) + "'";
        return false;
    }
    int value = 0;
    // Parsing into int first lets a value such as 40000 be refused instead of wrapping.
    if (!whole_number(status, &value) || value < INT16_MIN || value > INT16_MAX) {
        *why = shown + ": the status must be a decimal from -32768 to 32767";
        return false;
    }
    rule->status = static_cast<Status>(value);
    return true;
}

} // namespace

bool parse(const char *text, std::vector<Rule> *rules, std::string *why)
{
    rules->clear();
    const std::string_view all(text);
    // Empty text gives no rules and succeeds.
    if (all.empty())
        return true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = all.find(',', start);
        // A count of npos takes the rest of the text. An empty item, as in "a,,b" or a trailing
        // comma, has no '=' and fails.
        const std::string_view item = all.substr(start, comma == std::string_view::npos ? comma : comma - start);
        Rule rule{};
        if (!parse_rule(item, &rule, why)) {
            rules->clear();
            return false;
        }
        rules->push_back(rule);
        if (comma == std::string_view::npos)
            return true;
        start = comma + 1;
    }
}

bool match(const std::vector<Rule> &rules, int op, unsigned long call, Status *status)
{
    for (const Rule &rule : rules) {
        // nth 0 matches any call. For "OP#2=-1,OP=5", call 2 gets -1 and every other call gets 5;
        // with the two rules swapped, every call would get 5.
        if (rule.op == op && (rule.nth == 0 || rule.nth == call)) {
            *status = rule.status;
            return true;
        }
    }
    return false;
}

} // namespace fault
