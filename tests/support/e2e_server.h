// e2e_server: runs the real comdrived binary for end-to-end tests. Makes a
// temporary directory with a server.ini (COM1 = a pseudo-terminal linked
// inside it, C: = a drive directory inside it), starts the server in log
// mode, collects its log lines, and speaks raw bytes and blocks over the
// pseudo-terminal.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <sys/types.h>

namespace e2e {

struct ServerOptions {
    std::string settings;        // extra lines for [Settings] (e.g. "BufferSize=4096")
    std::string extra_sections;  // more sections, written as they stand
    int debug = 5;               // --debug level
    std::string line_spec;       // COM1's line; empty: pty:<dir>/line
    bool unprivileged = false;   // when run as root, run the server as nobody so permissions count
    long file_size_limit = 0;    // RLIMIT_FSIZE for the server (a full disk stand-in); 0: none
};

class Server {
public:
    Server();                    // makes the directory and the drive; does not start
    ~Server();                   // kills a server still running, removes the directory
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Writes server.ini and starts the server; waits until its line exists and
    // opens it. False (with a reason in error()) when it did not come up.
    bool start(const ServerOptions& opt = {});
    // Starts it again on the same directory and options (after a crash or an end).
    bool restart();
    // Waits for the process to end; its exit status, or -1 on time-out.
    int wait_exit(int timeout_ms = 5000);
    void kill_now();             // SIGKILL
    bool running();

    pid_t pid() const { return pid_; }
    const std::string& dir() const { return dir_; }       // the temporary directory
    std::string drive() const { return dir_ + "/c"; }     // host directory of C:
    std::string line_path() const { return dir_ + "/line"; }
    const std::string& error() const { return error_; }

    // Raw line access.
    void write_bytes(const void* data, size_t len);
    // One byte within timeout_ms, or -1.
    int read_byte(int timeout_ms = 3000);
    // Reads everything that arrives until the line is quiet for quiet_ms.
    std::vector<uint8_t> read_until_quiet(int quiet_ms = 300);
    // A block as the framing builds it.
    static std::vector<uint8_t> block(uint8_t cmd, const std::string& body, uint8_t type = 'H');
    void send_block(uint8_t cmd, const std::string& body = "");
    // Sends a command block and returns the first reply byte (-1: none).
    int command(uint8_t cmd, const std::string& body = "", int timeout_ms = 3000);

    // Log lines seen so far ("NN: text"), and a wait for one containing text.
    std::vector<std::string> log();
    bool wait_log(const std::string& text, int timeout_ms = 3000);

private:
    void pump_log(int timeout_ms);
    void stop_log_reader();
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
    std::mutex log_mu_;
    std::string log_raw_;                // read by the thread, not yet split into lines
    std::vector<std::string> log_;
    int exit_status_ = -1;
    ServerOptions opt_;
};

} // namespace e2e
