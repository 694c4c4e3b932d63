#include "store.h"

#include "demo_data.h"
#include "packed_digits.h"
#include "plu_record.h"
#include "record_csv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace store {

namespace {

// The backend that keeps a store of this name.
const Backend &backend_for(const std::string &name)
{
    return is_server_name(name) ? postgres_backend : sqlite_backend;
}

// The demo data as a seed.
bool demo_seed(Seed *seed, std::string *why)
{
    std::vector<Record> plus;
    std::vector<Record> promotions;
    for (Kind kind : {Kind::plu, Kind::promotion}) {
        ParseError error;
        if (!records::parse_csv(kind, demo_csv(kind), kind == Kind::plu ? &plus : &promotions, &error)) {
            *why = "demo " + std::string(kind_name(kind)) + " line " + std::to_string(error.line) + ": " + error.what;
            return false;
        }
    }
    seed->for_each = [plus, promotions](Kind kind, const Visit &visit, std::string *) {
        for (const Record &record : kind == Kind::plu ? plus : promotions)
            visit(record.bytes.data());
        return true;
    };
    return true;
}

OpenFailure open_with(const std::string &name, const Seed *seed, Store *store, std::string *why)
{
    *store = Store{};
    const Backend &backend = backend_for(name);
    Connection *connection = nullptr;
    const OpenFailure failure = backend.open(name, seed, &connection, why);
    if (failure == OpenFailure::none)
        *store = Store{&backend, connection};
    return failure;
}

std::string key_digits(const unsigned char *record)
{
    std::string text(plu::plu_number_digits, '0');
    unpack_digits(text.data(), record + plu::plu_number, plu::plu_number_digits);
    return text;
}

// Why the PLU record at `at` could not go in: its key is either in the
// file before it or already in the store.  Only looked for on failure, so
// an import does no work per record beyond the insert.
std::string duplicate_reason(const std::vector<Record> &records, std::size_t at)
{
    const unsigned char *key = records[at].bytes.data();
    const std::string digits = key_digits(key);
    for (std::size_t i = 0; i < at; ++i) {
        if (std::memcmp(records[i].bytes.data(), key, plu::key_size) == 0)
            return "plu_number " + digits + " appears twice (first on line " + std::to_string(records[i].line) + ")";
    }
    return "plu_number " + digits + " is already in the store";
}

} // namespace

std::string default_path()
{
    const char *data_home = std::getenv("XDG_DATA_HOME");
    std::string base;
    // Relative values are to be ignored, as the XDG base directory rules say.
    if (data_home && data_home[0] == '/') {
        base = data_home;
    } else {
        const char *home = std::getenv("HOME");
        if (!home || !home[0]) {
            const struct passwd *user = getpwuid(getuid());
            home = user ? user->pw_dir : "/";
        }
        base = std::string(home) + "/.local/share";
    }
    return base + "/tilllink/store.db";
}

bool make_parent_dirs(const std::string &path, std::string *why)
{
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = "cannot create " + dir + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

OpenFailure open_existing(const std::string &name, Store *store, std::string *why)
{
    return open_with(name, nullptr, store, why);
}

OpenFailure open_or_create_demo(const std::string &name, Store *store, std::string *why)
{
    *store = Store{};
    Seed seed;
    if (!make_parent_dirs(name, why))
        return OpenFailure::missing;
    if (!demo_seed(&seed, why))
        return OpenFailure::refused;
    return open_with(name, &seed, store, why);
}

bool create_new(const std::string &name, bool demo, std::string *why)
{
    Seed seed;
    if (demo && !demo_seed(&seed, why))
        return false;
    return backend_for(name).create(name, seed, why);
}

bool create_copy(const Store &from, const std::string &to, std::string *why)
{
    Seed seed;
    seed.for_each = [&from](Kind kind, const Visit &visit, std::string *reason) {
        return for_each_record(from, kind, visit, reason) == TL_OK;
    };
    return backend_for(to).create(to, seed, why);
}

void close(Store *store)
{
    if (store->backend)
        store->backend->close(store->connection);
    *store = Store{};
}

Status append_records(const Store &store, Kind kind, const std::vector<Record> &records, int *bad_line,
                      std::string *why)
{
    *bad_line = 0;
    for (const Record &record : records) {
        if (record.bytes.size() != static_cast<std::size_t>(record_size(kind))) {
            *bad_line = record.line;
            *why = "a record of " + std::to_string(record.bytes.size()) + " bytes";
            return TL_DISK_WRITE_ERROR;
        }
    }
    std::size_t failed = records.size();
    const Status status = store.backend->append(store.connection, kind, records, &failed, why);
    if (status != TL_OK && failed < records.size()) {
        *bad_line = records[failed].line;
        if (status == TL_ALREADY_EXISTS)
            *why = duplicate_reason(records, failed);
    }
    return status;
}

Status for_each_record(const Store &store, Kind kind, const Visit &visit, std::string *why)
{
    return store.backend->for_each(store.connection, kind, visit, why);
}

std::vector<std::string> check(const Store &store)
{
    return store.backend->check(store.connection);
}

} // namespace store
