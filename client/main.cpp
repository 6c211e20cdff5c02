// comdrive: the command-line client of the serial file server.
//   comdrive [-l LINE] [-b BAUD] [--no-reset] [-q] COMMAND ...
// LINE is a serial device, a pseudo-terminal, tcp:HOST:PORT,
// listen:HOST:PORT or rfc2217:HOST:PORT; without -l it comes from COMDRIVE_LINE. Exit status 0 on
// success; on failure 1 with one line on standard error, 2 for a usage
// error, 130 when stopped with Ctrl-C.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "client/cli.h"
#include "client/line.h"
#include "client/session.h"
#include "client/shell.h"
#include "client/printable.h"
#include "client/words.h"
#include "wire/charset.h"

using namespace client;

namespace {

std::atomic<bool> g_interrupt{false};

void on_signal(int)
{
    // The first Ctrl-C stops the transfer cleanly; a second one kills.
    if (g_interrupt.exchange(true))
        signal(SIGINT, SIG_DFL);
}

int fail(const Status& st)
{
    if (std::string text = describe(st); !text.empty())
        fprintf(stderr, "comdrive: %s\n", printable(text).c_str());
    return exit_status(st);
}

// "waiting for the server on LINE..." on a terminal when the first answer
// takes longer than a second, so a silent line is not a blank screen.
class WaitNotice {
public:
    explicit WaitNotice(const std::string& line)
    {
        if (!isatty(STDERR_FILENO))
            return;
        thread_ = std::thread([this, line] {
            std::unique_lock<std::mutex> lock(mu_);
            if (cv_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; }))
                return;
            fprintf(stderr, "waiting for the server on %s...", line.c_str());
            fflush(stderr);
            shown_ = true;
        });
    }
    ~WaitNotice() { stop(); }
    // Ends the notice: it goes on success; before an error it ends its line,
    // so the error stands on one of its own.
    void stop(bool failed = false)
    {
        if (!thread_.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
        if (shown_) {
            fputs(failed ? "\n" : "\r\x1b[K", stderr);
            fflush(stderr);
            shown_ = false;
        }
    }

private:
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    bool shown_ = false;
};

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"comdrive: works on the drives of a comdrive server over a serial line."};
    app.name("comdrive");
    app.require_subcommand(0, 1);
    app.set_version_flag("--version", std::string("comdrive ") + COMDRIVE_VERSION);
    app.footer("LINE: a serial device (/dev/ttyUSB0), a pseudo-terminal path, tcp:HOST:PORT,\n"
               "listen:HOST:PORT (wait for a server whose port connects to it), or\n"
               "rfc2217:HOST:PORT (a console server's port, such as ser2net's telnet(rfc2217)).\n"
               "Remote paths are DOS paths: C:\\DOC\\A.TXT or c:/doc/a.txt; letter case does not matter;\n"
               "* and ? in the last name match several (quote them: 'C:\\DOC\\*.TXT').\n"
               "Run 'comdrive help COMMAND' or 'comdrive COMMAND --help' for the options of a command.");
    std::string line_spec;
    unsigned baud = 115200;
    double timeout = 30;
    bool quiet = false;
    std::string charset;
    bool no_reset = false;
    app.add_option("-l,--line", line_spec, "the line to the server (default: $COMDRIVE_LINE)");
    app.add_option("--charset", charset,
                   "the character set of names on the server's line: UTF-8 (default), CP437, CP850, ... "
                   "(default: $COMDRIVE_CHARSET)");
    app.add_option("-b,--baud", baud, "speed of a serial device")->capture_default_str();
    app.add_flag("--no-reset", no_reset, "leave DTR and RTS as they are (a board that resets on them keeps running)");
    app.add_flag("-q,--quiet", quiet, "no progress display and no summary lines");
    app.add_option("-t,--timeout", timeout, "seconds connecting may take in all (0: no limit)")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 86400.0));
    CommandSet commands(app, false);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return app.exit(e);
        std::string what = e.what();
        if (dynamic_cast<const CLI::ExtrasError*>(&e) && commands.selected() == nullptr && !app.remaining().empty())
            what = "unknown command '" + app.remaining().front() + "'";
        fprintf(stderr, "comdrive: %s (see 'comdrive --help')\n", what.c_str());
        return 2;
    }
    const CommandSet::Command* cmd = commands.selected();
    if (!cmd) {
        fputs(app.help().c_str(), stderr);
        return 2;
    }
    Context ctx;
    ctx.quiet = quiet;
    ctx.progress = !quiet && isatty(STDERR_FILENO);
    if (Status v = verify_from_environment(&ctx.verify); !v)
        return fail(v);
    if (cmd->app->get_name() == "help" || cmd->app->get_name() == "umount")
        return fail(cmd->run(ctx));   // no line needed
    if (!commands.args().line.empty())
        line_spec = commands.args().line;
    if (commands.args().baud)
        baud = commands.args().baud;
    if (commands.args().timeout >= 0)
        timeout = commands.args().timeout;
    if (!commands.args().charset.empty())
        charset = commands.args().charset;

    if (line_spec.empty()) {
        if (const char* env = getenv("COMDRIVE_LINE"))
            line_spec = env;
    }
    if (line_spec.empty())
        return fail(in_words(Fail::Usage, "no line given: use -l LINE or set COMDRIVE_LINE"));
    if (charset.empty()) {
        if (const char* env = getenv("COMDRIVE_CHARSET"))
            charset = env;
    }
    if (!charset.empty() && wire::charset_name(charset).empty())
        return fail(in_words(Fail::Usage, "--charset " + charset + ": not a character set of the server's names (UTF-8, "
                                  "CP437, CP850, CP852, CP855, CP857, CP860, CP861, CP863, CP865, CP866, CP869, CP1252)"));

    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // One limit for connecting: opening the line (a TCP connect, a listen
    // line's wait for its server) and the first answer together.
    const int limit_ms = static_cast<int>(timeout * 1000);
    const auto connect_start = std::chrono::steady_clock::now();
    std::string error;
    std::unique_ptr<Line> line;
    {
        // A listen line waits for the server's connection.
        WaitNotice notice(line_spec);
        line = Line::open(line_spec, baud, &error, &g_interrupt, limit_ms > 0 ? limit_ms : -1, no_reset);
        notice.stop(!line);
    }
    if (!line)
        return fail(in_words(g_interrupt ? Fail::Interrupted : Fail::Local, error));
    line->set_interrupt_flag(&g_interrupt);

    Session s(*line);
    ctx.session = &s;
    // UTF-8 on the line too needs converting where the locale's character set is another.
    if (!s.set_charset(charset.empty() ? "UTF-8" : charset, &error))
        return fail(in_words(Fail::Usage, "--charset " + charset + ": " + error));
    s.timing().connect_ms = limit_ms;
    s.connect_from(connect_start);

    // Whether a server is there at all is known after a few tries; the
    // full ten repetitions are for blocks on a noisy line.
    int retries = s.timing().retries;
    s.timing().retries = 1;
    if (!cmd->needs_server) {
        WaitNotice notice(line->describe());
        Status st = cmd->run(ctx);
        notice.stop(!st);
        return fail(st);
    }
    {
        WaitNotice notice(line->describe());
        Status st = s.connect();
        notice.stop(!st);
        if (!st)
            return fail(st);
    }
    s.timing().retries = retries;

    if (cmd->app->get_name() == "shell") {
        ShellOptions so;
        so.keep_going = commands.args().keep_going;
        so.progress = ctx.progress;
        so.quiet = quiet;
        so.verify = ctx.verify;
        return run_shell(s, so, [&sa] {
            g_interrupt = false;
            sigaction(SIGINT, &sa, nullptr);
        });
    }
    return fail(cmd->run(ctx));
}
