// e2e_server: the real comdrived binary for end-to-end tests, the one way
// every such test starts it. A Server makes a temporary directory with a
// drive (C:) inside it, writes server.ini (COM1 = a pseudo-terminal linked
// inside the directory unless told otherwise), starts the server with the
// console and arguments asked for, as root or as nobody, and with default
// signal dispositions; then it waits until the server shows "Status: Ready".
//
// The console is either its standard output on a pipe, read all the time into
// log lines, or a real terminal: a tmux pane (e2e_pane.h) the test reads and
// types into. Over the line the test speaks raw bytes and blocks
// (tests/support/proto_block.h builds them), or points a client at
// line_path().
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <sys/types.h>

#include "tests/support/e2e_pane.h"
#include "tests/support/proto_block.h"

namespace e2e {

// The whole of a file, or nothing when it cannot be read.
std::string read_file(const std::string& path);

struct ServerOptions {
    // server.ini. [Settings] gets Port=COM1 and Baudrate=115200 unless these
    // lines set them; [Ports] COM1 = line_spec; [Drives] C = drive().
    std::string settings;        // lines for [Settings] (e.g. "BufferSize=4096\nScreenMode=3")
    std::string extra_sections;  // more sections, written as they stand (e.g. "[Services]\nDOCS=C:\\DOCS")
    std::string line_spec;       // COM1's line; empty: pty:<dir>/line

    // The command line: comdrived [--console=C] [--debug=N] [args...] <dir>/server.ini
    std::string console = "log"; // --console value; empty: none, the server picks by its output
    int debug = 5;               // --debug level; negative: none
    std::vector<std::string> args;
    std::vector<std::string> env; // "NAME=value" added to the server's environment

    bool wait_ready = true;      // false: start() returns once the server runs; the test watches start-up

    bool on_terminal = false;    // the console on a tmux pane (pane()) instead of a pipe (log())
    int cols = 80, rows = 25;    // that terminal's size

    bool open_line = true;       // open the pty line for write_bytes/read_byte (only the default pty)
    bool unprivileged = false;   // when run as root, run the server as nobody so permissions count
    long file_size_limit = 0;    // RLIMIT_FSIZE for the server (a full disk stand-in); 0: none
};

class Server {
public:
    Server();                    // makes the directory and the drive; does not start
    ~Server();                   // kills a server still running, removes the directory
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Writes server.ini, starts the server and waits until it is ready (and,
    // with open_line, opens the line). False, with the reason and what the
    // server said in error(), when it did not come up.
    bool start(const ServerOptions& opt = {});
    // Starts it again on the same directory and options (after a crash or an end).
    bool restart();
    // Waits for the server to end; its exit status (128 + signal when killed
    // by one), or -1 on time-out.
    int wait_exit(int timeout_ms = 5000);
    void signal(int signo);      // sends signo to the server
    int stop(int timeout_ms = 5000); // SIGTERM, as a service manager stops it; then wait_exit
    void kill_now();             // SIGKILL
    bool running();

    pid_t pid() const { return pid_; }
    const std::string& dir() const { return dir_; }       // the temporary directory
    std::string drive() const { return dir_ + "/c"; }     // host directory of C:
    std::string line_path() const { return dir_ + "/line"; }
    std::string ini_path() const { return dir_ + "/server.ini"; }
    const std::string& error() const { return error_; }
    std::string errors() const;  // what the server wrote on its standard error
    Pane& pane() { return *pane_; }                     // with on_terminal

    // Raw line access (open_line).
    void write_bytes(const void* data, size_t len);
    void write_bytes(const proto::Bytes& b) { write_bytes(b.data(), b.size()); }
    // One byte within timeout_ms, or -1.
    int read_byte(int timeout_ms = 3000);
    // Reads everything that arrives until the line is quiet for quiet_ms.
    std::vector<uint8_t> read_until_quiet(int quiet_ms = 300);
    // A command block (proto::command_block) and its first reply byte (-1: none).
    void send_block(uint8_t cmd, const std::string& body = "");
    int command(uint8_t cmd, const std::string& body = "", int timeout_ms = 3000);
    // Kept for callers written before proto_block was shared: the same block.
    static proto::Bytes block(uint8_t cmd, const std::string& body, uint8_t type = 'H')
    {
        return proto::block(cmd, body, type);
    }

    // The console on a pipe. log(): the lines written so far ("NN: text" and
    // window lines), everything in the pipe included. wait_log: a wait for a
    // line containing text, searching them all. wait_line: a wait for a line
    // equal to line (with prefix: starting with it) among those after the
    // last line an earlier wait_line found.
    std::vector<std::string> log();
    bool wait_log(const std::string& text, int timeout_ms = 3000);
    bool wait_line(const std::string& line, int timeout_ms = 5000, bool prefix = false);

private:
    bool spawn(const std::string& binary, const std::vector<std::string>& argv);
    bool wait_ready();
    bool fail(const std::string& why);
    void pump_log(int timeout_ms);
    void stop_log_reader();
    void close_fds();
    std::string status_path() const { return dir_ + "/status"; }
    std::string dir_;
    std::string error_;
    pid_t pid_ = -1;
    int line_fd_ = -1;
    int log_fd_ = -1;
    std::string log_partial_;
    // The server's standard output is read all the time by a thread of its
    // own: a full pipe would stop the server in the middle of a transfer.
    std::thread log_reader_;
    std::atomic<bool> log_stop_{false};
    std::atomic<bool> log_eof_{false};   // the reader saw the pipe's end
    std::mutex log_mu_;
    std::string log_raw_;                // read by the thread, not yet split into lines
    std::vector<std::string> log_;
    size_t line_seen_ = 0;               // wait_line looks after this many lines
    int exit_status_ = -1;
    std::unique_ptr<Pane> pane_;
    ServerOptions opt_;
};

} // namespace e2e
