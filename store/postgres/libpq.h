// libpq, loaded when a server store is first used rather than linked: it
// brings in TLS, Kerberos and LDAP libraries that would add about 6 MiB to
// every process using the library, server store or not.  The functions
// keep their libpq names, so calls read pq->PQexec(...).
#pragma once

#include <libpq-fe.h>

#include <string>

namespace store {

// Every libpq function the store calls, as an X-macro: X is applied to each name in turn, so this
// one list yields both the members of Libpq and the lookups in load. Each name must be declared in
// libpq-fe.h, since decltype(&::name) takes its type from that declaration. It must also be
// exported by the loaded library under the same name, as the macro's text is the symbol given to
// dlsym. A function called through the table but absent here fails to compile; one listed here but
// absent from the library makes the whole load fail.
#define LIBPQ_FUNCTIONS(X)                                                                                          \
    X(PQcancel)                                                                                                     \
    X(PQclear)                                                                                                      \
    X(PQcmdTuples)                                                                                                  \
    X(PQconnectPoll)                                                                                                \
    X(PQconnectStartParams)                                                                                         \
    X(PQconnectionNeedsPassword)                                                                                    \
    X(PQconninfoFree)                                                                                               \
    X(PQconninfoParse)                                                                                              \
    X(PQconsumeInput)                                                                                               \
    X(PQenterPipelineMode)                                                                                          \
    X(PQerrorMessage)                                                                                               \
    X(PQexitPipelineMode)                                                                                           \
    X(PQfinish)                                                                                                     \
    X(PQflush)                                                                                                      \
    X(PQfreeCancel)                                                                                                 \
    X(PQfreemem)                                                                                                    \
    X(PQgetCancel)                                                                                                  \
    X(PQgetResult)                                                                                                  \
    X(PQgetisnull)                                                                                                  \
    X(PQgetlength)                                                                                                  \
    X(PQgetvalue)                                                                                                   \
    X(PQisBusy)                                                                                                     \
    X(PQntuples)                                                                                                    \
    X(PQpipelineSync)                                                                                               \
    X(PQputCopyData)                                                                                                \
    X(PQputCopyEnd)                                                                                                 \
    X(PQresultErrorField)                                                                                           \
    X(PQresultErrorMessage)                                                                                         \
    X(PQresultStatus)                                                                                               \
    X(PQsendPrepare)                                                                                                \
    X(PQsendQuery)                                                                                                  \
    X(PQsendQueryParams)                                                                                            \
    X(PQsendQueryPrepared)                                                                                          \
    X(PQsetErrorVerbosity)                                                                                          \
    X(PQsetNoticeProcessor)                                                                                         \
    X(PQsetSingleRowMode)                                                                                           \
    X(PQsetnonblocking)                                                                                             \
    X(PQsocket)                                                                                                     \
    X(PQstatus)

// The table of libpq entry points: one pointer for each listed function, each with the exact type
// its declaration gives, so calls through it are checked by the compiler as direct calls would be.
// A default-made table has every member null and only load fills it. load_libpq hands one out only
// when every lookup found its symbol, so a caller given the table never meets a null member.
struct Libpq {
// Each member is named as the function it points to, with the :: reaching the global declaration
// from libpq-fe.h for its type, and starts as nullptr, so a table not filled by load holds only
// null pointers.
#define LIBPQ_MEMBER(name) decltype(&::name) name = nullptr;
    // Expands to one member declaration for each name in LIBPQ_FUNCTIONS, in the list's order; the
    // helper macro is undefined right after, so it does not reach the files that include this
    // header.
    LIBPQ_FUNCTIONS(LIBPQ_MEMBER)
#undef LIBPQ_MEMBER
};

// libpq's functions, loaded on the first call; nullptr (with the reason in
// *why) when libpq cannot be loaded.  Later calls give the same answer.
const Libpq *load_libpq(std::string *why);

} // namespace store
