// Connecting within the call's deadline.  libpq's own connect does the
// work; the hosts of a URI's list are tried here one at a time, since a
// connection made without blocking (the only kind that can be stopped at a
// deadline) is not moved on to the next host by connect_timeout: a host
// that takes a connection but never answers would hold every call.
#include "postgres_store.h"
#include "outcomes.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <poll.h>

namespace store::postgres {

namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

// libpq's defaults that keep a call from hanging on a dead network, used
// where the URI does not set them: TCP keepalives (idle 5 s, then 2 probes
// 2 s apart) and an unacknowledged send given up after 10 s.
// connect_timeout is each host's share of the call's deadline.
const std::pair<const char *, const char *> default_settings[] = {
    {"connect_timeout", "10"}, {"keepalives", "1"},           {"keepalives_idle", "5"},
    {"keepalives_interval", "2"}, {"keepalives_count", "2"}, {"tcp_user_timeout", "10000"},
    {"application_name", "tilllink"},
};

std::vector<std::string> split_list(const std::string &list)
{
    std::vector<std::string> items;
    if (list.empty())
        return items;
    std::size_t start = 0;
    for (std::size_t comma; (comma = list.find(',', start)) != std::string::npos; start = comma + 1)
        items.push_back(list.substr(start, comma - start));
    items.push_back(list.substr(start));
    return items;
}

// The URI's settings, with the defaults it leaves out, and its host list:
// one Settings of host, hostaddr and port a host (one with none when the
// URI names no host: libpq's default).  False when the URI cannot be read.
bool read_uri(const std::string &uri, Settings *settings, std::vector<Settings> *hosts, std::string *why)
{
    char *error = nullptr;
    PQconninfoOption *options = pq->PQconninfoParse(uri.c_str(), &error);
    if (!options) {
        *why = error ? one_line(error) : "out of memory";
        pq->PQfreemem(error);
        return false;
    }
    std::string host, hostaddr, port;
    for (const PQconninfoOption *option = options; option->keyword; ++option) {
        if (!option->val)
            continue;
        const std::string keyword = option->keyword;
        if (keyword == "host")
            host = option->val;
        else if (keyword == "hostaddr")
            hostaddr = option->val;
        else if (keyword == "port")
            port = option->val;
        else
            settings->emplace_back(keyword, option->val);
    }
    pq->PQconninfoFree(options);
    for (const auto &[keyword, value] : default_settings) {
        bool given = false;
        for (const auto &setting : *settings)
            given = given || setting.first == keyword;
        if (!given)
            settings->emplace_back(keyword, value);
    }
    const std::vector<std::string> host_list = split_list(host);
    const std::vector<std::string> address_list = split_list(hostaddr);
    const std::vector<std::string> port_list = split_list(port);
    const std::size_t count = std::max<std::size_t>({host_list.size(), address_list.size(), 1});
    for (std::size_t i = 0; i < count; ++i) {
        Settings one;
        if (i < host_list.size())
            one.emplace_back("host", host_list[i]);
        if (i < address_list.size())
            one.emplace_back("hostaddr", address_list[i]);
        if (port_list.size() == 1)
            one.emplace_back("port", port_list[0]);
        else if (i < port_list.size())
            one.emplace_back("port", port_list[i]);
        hosts->push_back(one);
    }
    return true;
}

int connect_timeout_ms(const Settings &settings)
{
    for (const auto &[keyword, value] : settings) {
        if (keyword == "connect_timeout") {
            const int seconds = std::atoi(value.c_str());
            return (seconds > 0 && seconds < 2 ? 2 : seconds) * 1000; // as libpq counts it; 0: no limit
        }
    }
    return 0;
}

// Drives a connection started without blocking until it is made, fails
// or the deadline passes (false, the connection still unfinished).
bool finish_connecting(PGconn *pg, const Deadline &deadline)
{
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
        if (pq->PQstatus(pg) == CONNECTION_BAD)
            return true;
        const int timeout = deadline.remaining_ms();
        if (timeout == 0)
            return false;
        pollfd ready{pq->PQsocket(pg), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        const int got = poll(&ready, 1, timeout);
        if (got == 0)
            return false;
        if (got < 0 && errno == EINTR)
            continue;
        state = pq->PQconnectPoll(pg);
    }
    return true;
}

// One host's attempt; null on failure, with *may_pass and *why.
PGconn *connect_host(const Settings &settings, const Settings &host, const Deadline &deadline, bool *may_pass,
                     std::string *why)
{
    std::vector<const char *> keywords;
    std::vector<const char *> values;
    for (const Settings *list : {&settings, &host}) {
        for (const auto &[keyword, value] : *list) {
            keywords.push_back(keyword.c_str());
            values.push_back(value.c_str());
        }
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    PGconn *pg = pq->PQconnectStartParams(keywords.data(), values.data(), 0);
    if (!pg) {
        *why = "out of memory";
        return nullptr;
    }
    // The SQLSTATE of a refusal, to tell a full server from a missing
    // database, comes only in the verbose form of the message.
    pq->PQsetErrorVerbosity(pg, PQERRORS_VERBOSE);
    if (!finish_connecting(pg, deadline)) {
        std::string named;
        for (const auto &[keyword, value] : host)
            named += (named.empty() ? "" : " ") + keyword + "=" + value;
        *why = "no answer from " + (named.empty() ? std::string("the server") : named) + " in time";
        *may_pass = true;
        pq->PQfinish(pg);
        return nullptr;
    }
    if (pq->PQstatus(pg) == CONNECTION_OK) {
        pq->PQsetErrorVerbosity(pg, PQERRORS_DEFAULT);
        return pg;
    }
    const std::string message = pq->PQerrorMessage(pg);
    *may_pass = connect_may_pass(states_in(message)) && !pq->PQconnectionNeedsPassword(pg);
    *why = one_line(plain_message(message).c_str());
    pq->PQfinish(pg);
    return nullptr;
}

} // namespace

PGconn *connect_within(const std::string &uri, const Deadline &deadline, OpenFailure *failure, std::string *why)
{
    Settings settings;
    std::vector<Settings> hosts;
    if (!read_uri(uri, &settings, &hosts, why)) {
        *failure = OpenFailure::refused;
        return nullptr;
    }
    const int per_host_ms = connect_timeout_ms(settings);
    bool any_may_pass = false;
    std::string reasons;
    // prefer-standby is libpq's two rounds: the hosts that are standbys
    // first, then any.  Each host alone would take the first it met.
    std::vector<std::string> rounds = {""};
    for (auto &[keyword, value] : settings) {
        if (keyword == "target_session_attrs" && value == "prefer-standby")
            rounds = {"standby", "any"};
    }
    for (const std::string &round : rounds) {
        for (auto &[keyword, value] : settings) {
            if (keyword == "target_session_attrs" && !round.empty())
                value = round;
        }
        for (const Settings &host : hosts) {
            const int left = deadline.remaining_ms();
            if (left == 0)
                break;
            const bool capped = per_host_ms > 0 && (left < 0 || per_host_ms < left);
            const Deadline host_deadline = capped ? Deadline::after_ms(per_host_ms) : deadline;
            bool may_pass = false;
            std::string reason;
            if (PGconn *pg = connect_host(settings, host, host_deadline, &may_pass, &reason)) {
                pq->PQsetnonblocking(pg, 1);
                return pg;
            }
            any_may_pass = any_may_pass || may_pass;
            reasons += (reasons.empty() ? "" : "; ") + reason;
        }
    }
    if (reasons.empty()) {
        reasons = "no answer from the server in time";
        any_may_pass = true;
    }
    *failure = any_may_pass ? OpenFailure::unreachable : OpenFailure::refused;
    *why = reasons;
    return nullptr;
}

} // namespace store::postgres
