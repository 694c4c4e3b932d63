/*
 * Builds the exact console text plutest is expected to print, makes 512-byte PLU record images,
 * and starts plutest or tillstore as child processes for the tests. Expected output is assembled
 * from small pieces. session_text puts startup_text first, then wraps each step's text between a
 * menu and the key prompt, and ends with a closing menu and the exit line. Record images are
 * filled with little-endian 32-bit fields, raw text and a 7-byte key, then turned into script
 * lines for the test double to answer with. Both plutest runners start from plutest_session and
 * differ only in the environment they add.
 */
#include "plutest_session.h"

#include <sys/wait.h>
#include <unistd.h>

const std::string hit_key = "Hit any key...";
const std::string exit_line = " EXIT to DOS  \n";
const std::string plu_prompt = "enter  plu number:\n";
const std::string illegal_line = " Illegal choice \n";

std::string startup_text(int pc_shown)
{
    // Adjacent literals join into one before the +, so the answer follows the prompt on the same
    // line: startup_text(44) ends in "map ):PC number set to 44\n".
    return "PLUTEST : C Interface Demo Program V2.00 (02/12/01) \r\n"
           "plutest: PLU file console of the store's interface library\n"
           " enter PC number (0=default map ):"
           "PC number set to " +
           std::to_string(pc_shown) + "\n";
}

std::string menu_text()
{
    return "\n\nEnter function:\n"
           "===================\n"
           "   V7 Extended plu functions \n"
           "    20=read_plu    21=start_plu   22=read_next_plu   23=read_previous_plu\n"
           "    24=update_plu  25=delete_plu  26=insert_plu\n"
           "    27=read last   28=write_part                     \n"
           "    -1=exit to DOS  \n"
           "\n";
}

std::string status_line(const std::string &message, const std::string &hex, bool bell)
{
    // Example: status_line("OK ", "0", false) gives " OK  (rtc=0H) \n"; with bell set, a BEL
    // character follows the newline.
    return " " + message + " (rtc=" + hex + "H) \n" + (bell ? "\a" : "");
}

std::string line(const std::string &text)
{
    return text + "\n";
}

std::string insert_prompts()
{
    return "enter  filler value :(0-255)\n"
           "enter new fields value\n"
           "enter price\n"
           "enter department\n"
           "enter pos name \n";
}

std::string record_text(const ShownPlu &plu)
{
    return " plu_number=" + plu.key + "  name_in_pos=" + plu.name + "\n" +
           " department=" + plu.department + "  price =" + std::to_string(plu.price) +
           "  second_price =" + std::to_string(plu.second_price) + "\n" +
           " day qty=" + std::to_string(plu.day_qty) + " day_revenue=" + std::to_string(plu.day_revenue) +
           "  year qty=" + std::to_string(plu.year_qty) + " year_revenue=" + std::to_string(plu.year_revenue) +
           " \n";
}

std::string session_text(int pc_shown, const std::vector<std::string> &steps)
{
    // With no steps the result is the startup text, one menu and the exit line, which is the whole
    // output of a session that types -1 at once.
    std::string text = startup_text(pc_shown);
    for (const std::string &step : steps)
        text += menu_text() + step + hit_key;
    return text + menu_text() + exit_line;
}

Record zero_record()
{
    // 512 zero bytes, the record size that every image and check here assume.
    return Record(512, 0);
}

void put32(Record &record, int offset, std::uint32_t value)
{
    // Little-endian: put32(r, 73, 0x01020304) sets r[73] to r[76] to 04 03 02 01. There is no
    // bounds check, so offset + 4 must stay within the record.
    for (int i = 0; i < 4; ++i)
        record[static_cast<std::size_t>(offset + i)] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint32_t get32(const Record &record, int offset)
{
    std::uint32_t value = 0;
    // Reads from the highest byte down, so each shift moves the bytes already read up, undoing
    // put32.
    for (int i = 3; i >= 0; --i)
        value = value << 8 | record[static_cast<std::size_t>(offset + i)];
    return value;
}

void put_text(Record &record, int offset, const std::string &text)
{
    // No bounds check: offset plus the text's length must stay within the 512 bytes.
    for (std::size_t i = 0; i < text.size(); ++i)
        record[static_cast<std::size_t>(offset) + i] = static_cast<unsigned char>(text[i]);
}

void put_key(Record &record, const std::string &digits14)
{
    const std::vector<unsigned char> key = from_hex(digits14);
    // The digits become bytes two at a time, and at most 7 are written. "00000000000077" gives 00
    // 00 00 00 00 00 77 in bytes 0 to 6; any bytes beyond the seventh are dropped.
    for (std::size_t i = 0; i < key.size() && i < 7; ++i)
        record[i] = key[i];
}

std::string script_line(const std::string &op, int status, const Record *record)
{
    std::string text = op + " " + std::to_string(status);
    // Without a record the line is only OP STATUS, e.g. "epluread 6"; with one, every byte of the
    // image is written as hex after "@0:".
    if (record)
        text += " @0:" + to_hex(record->data(), record->size());
    return text;
}

ConsoleSession plutest_session(const std::string &input)
{
    ConsoleSession session;
    session.argv = {PLUTEST_PATH};
    session.input = input;
    session.key_prompt = hit_key;
    session.default_key = "x";
    return session;
}

PluRun run_with_double(const std::string &input, const std::vector<std::string> &script)
{
    TempDir dir;
    std::string script_text;
    for (const std::string &script_entry : script)
        script_text += script_entry + "\n";
    // The double reads its answers from this file in the order of the requests, and the log it
    // writes is read back only after the run ends.
    write_file(dir.file("script"), script_text);

    ConsoleSession session = plutest_session(input);
    session.env = double_env(DOUBLE_DIR, dir.file("log"), dir.file("script"));
    PluRun run;
    run.result = run_console(session);
    run.calls = read_double_log(dir.file("log"));
    return run;
}

ConsoleResult run_with_store(const std::string &store_path, const std::string &input)
{
    return run_with_map("", store_path, input);
}

ConsoleResult run_with_map(const std::string &map, const std::string &store_path, const std::string &input)
{
    ConsoleSession session = plutest_session(input);
    // No map of the user's own (~/.config/tilllink/map) is read.
    session.env = {{"TILLLINK_STORE", store_path}, {"XDG_CONFIG_HOME", "/nonexistent/tilltest"}};
    // Clearing these keeps settings from the caller's own environment from changing what the real
    // library does or prints.
    session.unset_env = {"LD_LIBRARY_PATH", "TILLLINK_FAULT", "TILLLINK_TRACE", "TILLLINK_MAP"};
    // An empty map means none, so run_with_store runs with no TILLLINK_MAP set by this code.
    if (!map.empty())
        session.env.emplace_back("TILLLINK_MAP", map);
    return run_console(session);
}

int tillstore(const std::vector<std::string> &args)
{
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<std::string> all = {TILLSTORE_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        // argv holds pointers into the strings of all, which stay alive in this scope until execv.
        for (std::string &arg : all)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        // Its report lines are of no interest here.
        if (!freopen("/dev/null", "w", stdout))
            _exit(126);
        unsetenv("LD_LIBRARY_PATH");
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal yields -1, which no exit code can be.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
