// comdrive: the command-line client of the serial file server.
//   comdrive [-l LINE] [-b BAUD] COMMAND ...
// LINE is a serial device, a pseudo-terminal or tcp:HOST:PORT; without -l it
// comes from COMDRIVE_LINE. Exit status 0 on success; on failure 1 with one
// line on standard error (2 for a usage error).
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "client/commands.h"
#include "client/line.h"
#include "client/session.h"
#include "client/shell.h"

using namespace client;

namespace {

std::atomic<bool> g_interrupt{false};

void on_signal(int)
{
    // The first Ctrl-C stops the transfer cleanly; a second one kills.
    if (g_interrupt.exchange(true))
        signal(SIGINT, SIG_DFL);
}

int fail(const std::string& message, int status = 1)
{
    fprintf(stderr, "comdrive: %s\n", message.c_str());
    return status;
}

int report(const Status& st)
{
    if (st.ok())
        return 0;
    return fail(st.message);
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"comdrive: works on the drives of a comdrive server over a serial line."};
    app.require_subcommand(1);
    app.footer("LINE: a serial device (/dev/ttyUSB0), a pseudo-terminal path, or tcp:HOST:PORT.\n"
               "Remote paths are DOS paths: C:\\DOC\\A.TXT or c:/doc/a.txt; letter case does not matter.\n"
               "Run 'comdrive COMMAND --help' for the options of a command.");
    std::string line_spec;
    unsigned baud = 115200;
    app.add_option("-l,--line", line_spec, "the line to the server (default: $COMDRIVE_LINE)");
    app.add_option("-b,--baud", baud, "line speed of a serial device, also scales time limits")
        ->capture_default_str();
    bool quiet = false;
    app.add_flag("-q,--quiet", quiet, "no progress display");

    std::vector<Entry> unused;
    bool long_form = false;
    std::string path, path2, local;
    TransferOptions topt;
    std::string date;
    std::vector<std::string> words;

    auto* ls = app.add_subcommand("ls", "list a directory; no path or \\ lists the drives and services");
    ls->add_flag("-l", long_form, "attributes, size and date");
    ls->add_option("PATH", path, "remote directory");

    auto* get = app.add_subcommand("get", "download a file, or with -r a directory tree");
    get->add_flag("-c,--continue", topt.resume, "continue a partial local file");
    get->add_flag("-r,--recursive", topt.recursive, "a whole directory tree");
    get->add_option("REMOTE", path, "remote file or directory")->required();
    get->add_option("LOCAL", local, "local file or directory (default: the current directory)");

    auto* put = app.add_subcommand("put", "upload a file, or with -r a directory tree");
    put->add_flag("-c,--continue", topt.resume, "continue a partial remote file");
    put->add_flag("-f,--force", topt.overwrite, "overwrite an existing remote file");
    put->add_flag("-r,--recursive", topt.recursive, "a whole directory tree");
    put->add_option("LOCAL", local, "local file or directory")->required();
    put->add_option("REMOTE", path, "remote file or directory (default: C:\\)");

    auto* stat = app.add_subcommand("stat", "size and date of a remote file");
    stat->add_option("PATH", path, "remote file")->required();

    auto* rm = app.add_subcommand("rm", "delete a remote file or empty directory");
    rm->add_option("PATH", path, "remote path")->required();

    auto* mkd = app.add_subcommand("mkdir", "make a remote directory");
    mkd->add_option("PATH", path, "remote directory")->required();

    auto* mv = app.add_subcommand("mv", "rename or move a remote file on its drive");
    mv->add_option("FROM", path, "remote file")->required();
    mv->add_option("TO", path2, "new remote path")->required();

    auto* cp = app.add_subcommand("cp", "copy a remote file on the server");
    cp->add_option("FROM", path, "remote file")->required();
    cp->add_option("TO", path2, "remote path of the copy")->required();

    auto* attrib = app.add_subcommand("attrib", "show or change attributes: attrib [+-][rhsa]... PATH");
    attrib->add_option("ARGS", words, "changes such as +r -h, then the remote path")->required();
    attrib->allow_extras();

    auto* touch = app.add_subcommand("touch", "set the date of a remote file");
    touch->add_option("-d,--date", date, "YYYYMMDDhhmmss (default: now)");
    touch->add_option("PATH", path, "remote file")->required();

    auto* ping = app.add_subcommand("ping", "check that the server answers (CONNECT round trip)");
    auto* bye = app.add_subcommand("bye", "end the server (ABORT)");
    auto* shell = app.add_subcommand("shell", "an interactive session");

    // attrib takes words such as -h and -r that look like options: hand
    // them over as they are.
    std::vector<std::string> raw;
    for (int i = 1; i < argc; ++i)
        raw.push_back(argv[i]);
    size_t sub = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == "-l" || raw[i] == "--line" || raw[i] == "-b" || raw[i] == "--baud") {
            ++i;
            continue;
        }
        if (raw[i][0] != '-') {
            sub = i;
            break;
        }
    }
    static const char* const kCommands[] = {"ls", "get",    "put",   "stat", "rm",  "mkdir", "mv",
                                            "cp", "attrib", "touch", "ping", "bye", "shell"};
    if (sub < raw.size() && std::none_of(std::begin(kCommands), std::end(kCommands),
                                         [&](const char* c) { return raw[sub] == c; }))
        return fail("unknown command '" + raw[sub] + "' (see 'comdrive --help')", 2);
    bool attrib_raw = sub < raw.size() && raw[sub] == "attrib" && !raw.empty() &&
                      std::find(raw.begin() + static_cast<long>(sub), raw.end(), "--help") == raw.end();
    std::vector<std::string> attrib_words;
    try {
        if (attrib_raw) {
            attrib_words.assign(raw.begin() + static_cast<long>(sub) + 1, raw.end());
            if (attrib_words.empty())
                return fail("attrib: give the remote path (attrib [+-][rhsa]... PATH)", 2);
            // The global options and "attrib", with a stand-in for its words.
            std::vector<std::string> args(raw.begin(), raw.begin() + static_cast<long>(sub) + 1);
            args.push_back("x");
            std::reverse(args.begin(), args.end());
            app.parse(args);
        } else {
            app.parse(argc, argv);
        }
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return app.exit(e);
        return fail(std::string(e.what()) + " (see 'comdrive --help')", 2);
    }
    if (attrib_raw)
        words = attrib_words;

    if (line_spec.empty()) {
        const char* env = getenv("COMDRIVE_LINE");
        if (env)
            line_spec = env;
    }
    if (line_spec.empty())
        return fail("no line given: use -l LINE or set COMDRIVE_LINE", 2);

    std::string error;
    auto line = Line::open(line_spec, baud, &error);
    if (!line)
        return fail(error);
    line->set_interrupt_flag(&g_interrupt);
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Session s(*line);
    topt.progress = !quiet && isatty(STDERR_FILENO);

    // Whether a server is there at all is known after a few tries; the
    // full ten repetitions are for blocks on a noisy line.
    int retries = s.timing().retries;
    s.timing().retries = 1;
    if (*ping) {
        auto t0 = std::chrono::steady_clock::now();
        Status st = s.connect();
        if (!st)
            return report(st);
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        printf("%s: the server answers (%.1f ms)\n", line->describe().c_str(), ms);
        return 0;
    }
    Status st = s.connect();
    if (!st)
        return report(st);
    s.timing().retries = retries;

    if (*bye)
        return report(s.abort_server());
    if (*ls) {
        return report(ls_command(s, path, long_form, stdout));
    }
    if (*get) {
        TransferTotals t;
        return report(get_command(s, path, local, topt, &t));
    }
    if (*put) {
        if (path.empty())
            path = "C:\\";
        TransferTotals t;
        return report(put_command(s, local, path, topt, &t));
    }
    if (*stat) {
        SizeInfo info;
        st = s.get_size(path, &info);
        if (!st && st.fail == Fail::Failed) {
            Entry e;
            if (find_entry(s, path, &e).ok() && e.directory) {
                printf("%s\tdirectory\t%s\t%s\n", path.c_str(), pretty_date(e.date).c_str(),
                       attribute_letters(e.attributes).c_str());
                return 0;
            }
        }
        if (st)
            printf("%s\t%lld\t%s\n", path.c_str(), static_cast<long long>(info.size), pretty_date(info.date).c_str());
        return report(st);
    }
    if (*rm)
        return report(s.remove(path));
    if (*mkd)
        return report(s.mkdir(path));
    if (*mv || *cp) {
        std::string to = path2;
        if (!to.empty() && (to.back() == '\\' || to.back() == '/')) {
            auto n = normalize_remote(path);
            if (n)
                to += remote_basename(*n);
        }
        return report(*mv ? s.rename(path, to) : s.copy(path, to));
    }
    if (*attrib) {
        std::string target = words.back();
        std::vector<std::string> changes(words.begin(), words.end() - 1);
        Entry e;
        st = find_entry(s, target, &e);
        if (!st)
            return report(st);
        if (changes.empty()) {
            printf("%s %s\n", attribute_letters(e.attributes).c_str(), target.c_str());
            return 0;
        }
        unsigned a;
        if (!apply_attribute_changes(e.attributes, changes, &a))
            return fail("attrib: changes are written +r, -h, +sa and the like (r h s a)", 2);
        return report(s.set_attributes(target, a));
    }
    if (*touch) {
        std::string d = date.empty() ? date_from_time(time(nullptr)) : date;
        return report(s.set_date(path, d));
    }
    if (*shell) {
        return run_shell(s, topt.progress, [&sa] {
            g_interrupt = false;
            sigaction(SIGINT, &sa, nullptr);
        });
    }
    return 0;
}
