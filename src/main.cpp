// main: the host's boot. Takes the host's own options, builds the stand-in PC
// (interrupt controllers, UARTs, console), and runs the server program on it
// with the configuration file as its one argument, as the DOS
// command line gave it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <unistd.h>

#include "pc/bus.h"
#include "pc/conio.h"
#include "pc/machine.h"
#include "src/gui_util.h"
#include "src/server.h"

namespace {

void Usage(FILE* out)
{
    fprintf(out,
            "usage: comdrived [--console=screen|log] [--debug=N] [--help] [--version] [CONFIG]\n"
            "\n"
            "Serves the drives of this machine to a client on a serial line.\n"
            "\n"
            "  CONFIG            configuration file (default: server.ini in the working directory)\n"
            "  --console=screen  the four-window screen on this terminal (default on a terminal)\n"
            "  --console=log     no screen: each message as one line \"NN: text\" on standard\n"
            "                    output (default when standard output is not a terminal);\n"
            "                    SIGINT/SIGTERM end the server, SIGUSR1/SIGUSR2 raise/lower\n"
            "                    the debug level, SIGHUP lists the drives\n"
            "  --debug=N         starting debug level (default 1 on the screen, 2 in log mode)\n"
            "  --help            this text\n"
            "  --version         the program's version\n");
}

// The last reply (the ESC to an ABORT) may still wait in a host line's output
// queue when the program ends, and a pseudo-terminal's peer loses what it has
// not read yet once our end closes: let the queue go, then give the peer a
// moment to read it.
void FlushLines()
{
    int64_t end = pc::monotonic_ns() + 200 * 1000000LL;
    bool any = false;
    for (int i = 0; i < 4; ++i) {
        pc::Line* line = pc::com_line(i);
        if (line == nullptr)
            continue;
        any = true;
        while (!line->tx_drained() && pc::monotonic_ns() < end)
            usleep(1000);
    }
    if (any)
        usleep(100 * 1000);
}

[[noreturn]] void Fail(const char* what, const char* value)
{
    fprintf(stderr, "comdrived: %s: %s\n", what, value);
    fprintf(stderr, "Try 'comdrived --help'.\n");
    exit(2);
}

} // namespace

int main(int argc, char* argv[])
{
    pc::ConsoleMode mode = isatty(STDOUT_FILENO) ? pc::ConsoleMode::Screen : pc::ConsoleMode::Log;
    long debug = -1;
    char* config = nullptr;

    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] != '-') {
            if (config == nullptr)
                config = argv[i];   // further arguments are ignored
        } else if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            Usage(stdout);
            return 0;
        } else if (strcmp(a, "--version") == 0) {
            printf("comdrived %s\n", COMDRIVE_VERSION);
            return 0;
        } else if (strncmp(a, "--console=", 10) == 0) {
            if (strcmp(a + 10, "screen") == 0)
                mode = pc::ConsoleMode::Screen;
            else if (strcmp(a + 10, "log") == 0)
                mode = pc::ConsoleMode::Log;
            else
                Fail("--console takes screen or log, not", a + 10);
        } else if (strncmp(a, "--debug=", 8) == 0) {
            char* end = nullptr;
            errno = 0;
            debug = strtol(a + 8, &end, 10);
            if (a[8] == '\0' || *end != '\0' || errno != 0 || debug < 0 || debug > 65535)
                Fail("--debug takes a level from 0 to 65535, not", a + 8);
        } else {
            Fail("unknown option", a);
        }
    }
    if (mode == pc::ConsoleMode::Screen && !isatty(STDOUT_FILENO))
        Fail("--console=screen needs a terminal on standard output", "use --console=log");

    // A write past the process's file-size limit (ulimit -f, LimitFSIZE=) must
    // fail with EFBIG and end that upload as a full disk does, not end the
    // server with SIGXFSZ.
    signal(SIGXFSZ, SIG_IGN);

    pc::machine_init();
    pc::console_init(mode);
    ndeb = uint16_t(debug >= 0 ? debug : (mode == pc::ConsoleMode::Log ? 2 : 1));

    char* args[3] = {argv[0], config, nullptr};
    int rc = Server_Main(config ? 2 : 1, args);
    FlushLines();
    pc::console_shutdown();
    return rc;
}
