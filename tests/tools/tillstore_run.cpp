/*
 * Runs the built tillstore binary as a child process for the tool's tests, and builds stores for
 * them. tillstore() writes the input to a file in the folder and forks. The child points its
 * standard streams at the folder's .stdin, .stdout and .stderr files and calls exec_tillstore,
 * which sets the environment and execs the binary. The parent waits, then reads back the exit code
 * and both output files. The other helpers put --store in front of a command, count lines, seed
 * stores through tt helpers, or combine several tillstore runs. Each call rewrites the same three
 * files in a folder, so calls on one folder have to run one after another.
 */
#include "tillstore_run.h"

#include "promo_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tillstore_run {

void exec_tillstore(const tt::TempDir &dir, const std::vector<std::string> &args,
                    const std::optional<std::string> &store_variable)
{
    // These setenv calls change the environment of the process that runs them; tillstore() calls
    // this only in the forked child, so the test process keeps its own environment.
    setenv("HOME", dir.file("home").c_str(), 1);
    setenv("XDG_DATA_HOME", dir.file("xdg").c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
    unsetenv("TILLLINK_MAP");
    if (store_variable)
        setenv("TILLLINK_STORE", store_variable->c_str(), 1);
    else
        unsetenv("TILLLINK_STORE");
    // argv[0] is the binary's path. execv takes char pointers, hence the const_cast. The strings
    // stay valid because `args` lives in the caller until the exec.
    std::vector<char *> argv{const_cast<char *>(TILLSTORE)};
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    // execv needs the argument array to end in a null pointer.
    argv.push_back(nullptr);
    execv(TILLSTORE, argv.data());
    // This is reached only if execv fails. _exit leaves at once without flushing the stdio buffers
    // the child inherited. 127 is the code shells give for a command that cannot be run.
    _exit(127);
}

Result tillstore(const tt::TempDir &dir, const std::vector<std::string> &args, const std::string &input,
                 const std::optional<std::string> &store_variable)
{
    const std::string in_file = dir.file(".stdin");
    const std::string out_file = dir.file(".stdout");
    const std::string err_file = dir.file(".stderr");
    tt::write_file(in_file, input);
    // Flushes every stdio stream before the fork, so text still buffered in the parent is not
    // written a second time by the child.
    std::fflush(nullptr);
    const pid_t pid = fork();
    // In the child, the three files replace descriptors 0, 1 and 2 before the exec. Output files
    // are truncated, so each run starts empty.
    if (pid == 0) {
        const int in = open(in_file.c_str(), O_RDONLY);
        const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        exec_tillstore(dir, args, store_variable);
    }
    Result result;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, the same value as Result's default.
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = tt::read_file(out_file);
    result.err = tt::read_file(err_file);
    return result;
}

std::vector<std::string> with_store(const std::string &store, std::vector<std::string> args)
{
    // Puts the option before the command, e.g. {"check"} becomes {"--store", store, "check"}.
    args.insert(args.begin(), {"--store", store});
    return args;
}

std::size_t line_count(const std::string &text)
{
    // Counts newline characters only, so "a\nb" gives 1 and "a\nb\n" gives 2.
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::string seeded_store(const tt::TempDir &dir)
{
    const std::string path = tt::new_store(dir);
    // The PLU and the promotion share one key.
    tt::create_store(path, {tt::make_plu("00000000000001")}, {tt::make_promotion("00000000000001", "Seed")});
    return path;
}

void make_format1_store(const std::string &store)
{
    tt::create_format1_store(store);
    // The keys are added out of key order, so the store itself must sort them.
    tt::add_records(store, store::Kind::plu,
                    {tt::make_plu("FFFFFFFFFFFFFF"), tt::make_plu("00000000000000"), tt::make_plu("00000000004011"),
                     tt::make_plu("80000000000000"), tt::make_plu("7FFFFFFFFFFFFF"), tt::make_plu("00000000000001")});
    tt::Bytes marked = tt::make_promotion("00000000000001", "Marked");
    // Setting the display_mark byte of one promotion gives the store both a marked and an unmarked
    // promotion.
    marked[promo::display_mark] = '1';
    tt::add_records(store, store::Kind::promotion,
                    {tt::make_promotion("00000000004011", "Unmarked"), marked,
                     tt::make_promotion("FFFFFFFFFFFFFF", "Last")});
}

std::string raw_dump(const tt::TempDir &dir, const std::string &store)
{
    // Joins the PLUs, then the promotions, then the journal. Exit codes are ignored, so a failed
    // run adds nothing to the dump.
    return tillstore(dir, with_store(store, {"export", "--raw", "plu"})).out +
           tillstore(dir, with_store(store, {"export", "--raw", "promotions"})).out +
           tillstore(dir, with_store(store, {"history", "--raw"})).out;
}

namespace {

// Three PLUs whose every field is set, for updates to change a few of.
const char full_plus[] =
    "plu_number,department,name,name_in_pos,price,insert_flag,second_price,day_qty,day_revenue,year_qty,"
    "year_revenue\n"
    "4011,0301,\"Bananas, loose\",BANANAS,129,1,119,5,645,1292,166668\n"
    "4048,0301,Limes,LIMES,35,0,30,8,280,2331,81585\n"
    "5000,0402,Bread,BREAD,250,0,240,2,500,40,10000\n";

} // namespace

// Changes two fields of each of the three and adds one.
const char price_file[] = "second_price,plu_number,price\n"
                          "109,4011,139\n"
                          "31,4048,36\n"
                          "245,5000,255\n"
                          "0,0099,5\n";

std::vector<std::string> transaction_times(const tt::TempDir &dir, const std::string &store)
{
    const std::string rows = tillstore(dir, with_store(store, {"history", "--csv"})).out;
    std::vector<std::string> times;
    std::istringstream lines(rows);
    std::string line;
    std::getline(lines, line); // the header
    while (std::getline(lines, line)) {
        // With no comma, find returns npos and substr keeps the whole line.
        const std::string at = line.substr(0, line.find(','));
        // Only adjacent repeats are collapsed, so rows of one transaction give one time. For
        // example, times A, A, B give A, B, while A, B, A stays as three.
        if (times.empty() || times.back() != at)
            times.push_back(at);
    }
    return times;
}

std::string full_store(const tt::TempDir &dir)
{
    const std::string store = tt::new_store(dir);
    tt::create_store(store, {});
    // EXPECT rather than ASSERT: a failed import is recorded, but the path is still returned.
    EXPECT_EQ(tillstore(dir, with_store(store, {"import", "plu", "-"}), full_plus).code, 0);
    return store;
}

} // namespace tillstore_run
