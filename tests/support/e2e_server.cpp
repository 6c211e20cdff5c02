// e2e_server: the real server binary under test (see the header).
//
// Divisions: the directory, start-up, the process, the line, the log.
#include "tests/support/e2e_server.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <grp.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#ifndef COMDRIVED_PATH
#define COMDRIVED_PATH "comdrived"
#endif

extern char** environ;

namespace e2e {

namespace {

// Generous: only a server that never comes up waits this long.
constexpr int START_MS = 20000;

// The steady clock keeps deadlines right when the system time is changed.
int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Whether the [Settings] lines given set key themselves.
bool sets(const std::string& settings, const std::string& key)
{
    // The equals sign is part of the comparison: for Port, the line "Port=COM2" counts and
    // "PortX=1" does not. Case matters, and a line with leading blanks is not recognised.
    std::istringstream in(settings);
    for (std::string l; std::getline(in, l);)
        if (l.compare(0, key.size() + 1, key + "=") == 0)
            return true;
    return false;
}

} // namespace

std::string read_file(const std::string& path)
{
    // A file that is missing or cannot be opened reads as an empty string, the same as an empty
    // file.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// ---- the directory ----------------------------------------------------------

Server::Server()
{
    // mkdtemp writes the final name into this array, so it must be modifiable. The directory is
    // created with mode 0700.
    char tmpl[] = "/tmp/comdrive-e2e-XXXXXX";
    if (mkdtemp(tmpl) != nullptr)
        dir_ = tmpl;
    std::filesystem::create_directory(drive());
}

Server::~Server()
{
    // The server and its pane end before the files go, so that nothing is written into the
    // directory while it is being removed.
    kill_now();
    pane_.reset();
    close_fds();
    // The error code keeps exceptions out of the destructor. Each entry gets its mode before the
    // iterator moves on, so a locked directory is opened up before the walk descends into it.
    std::error_code ec;
    // Read-only entries left by a test must not keep the directory behind.
    for (auto it = std::filesystem::recursive_directory_iterator(dir_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        chmod(it->path().c_str(), 0700);
    std::filesystem::remove_all(dir_, ec);
}

// ---- start-up ---------------------------------------------------------------

bool Server::start(const ServerOptions& opt)
{
    // What an earlier start left: its process, its pane, its pipes, its log.
    kill_now();
    pane_.reset();
    close_fds();
    log_raw_.clear();
    log_partial_.clear();
    log_.clear();
    line_seen_ = 0;
    opt_ = opt;
    error_.clear();
    exit_status_ = -1;
    std::error_code ec;
    std::filesystem::remove(status_path(), ec);
    {
        std::ofstream f(ini_path());
        f << "[Settings]\n";
        if (!sets(opt.settings, "Port"))
            f << "Port=COM1\n";
        if (!sets(opt.settings, "Baudrate"))
            f << "Baudrate=115200\n";
        f << opt.settings << "\n"
          << "[Ports]\nCOM1=" << (opt.line_spec.empty() ? "pty:" + line_path() : opt.line_spec) << "\n"
          << "[Drives]\nC=" << drive() << "\n"
          << opt.extra_sections << "\n";
    }
    std::vector<std::string> argv = {"comdrived"};
    if (!opt.console.empty())
        argv.push_back("--console=" + opt.console);
    if (opt.debug >= 0)
        argv.push_back("--debug=" + std::to_string(opt.debug));
    argv.insert(argv.end(), opt.args.begin(), opt.args.end());
    argv.push_back(ini_path());

    bool drop = opt.unprivileged && geteuid() == 0;
    std::string binary = COMDRIVED_PATH;
    if (drop) {
        if (opt.on_terminal)
            return fail("an unprivileged server on a terminal is not supported");
        chmod(dir_.c_str(), 01777);      // sticky: a pty: link is refused in a directory anyone may change
        chmod(drive().c_str(), 0777);
        // The build tree may lie where the unprivileged user cannot go (a
        // clone in a private home): it runs a copy from the test directory.
        binary = dir_ + "/comdrived";
        std::filesystem::copy_file(COMDRIVED_PATH, binary, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec || chmod(binary.c_str(), 0755) != 0)
            return fail("cannot copy " + std::string(COMDRIVED_PATH) + " for the unprivileged user: " + ec.message());
    }

    if (opt.on_terminal) {
        // The shell keeps the pane open after the end, so that the closing
        // screen can be read, and leaves the exit status in a file.
        std::string cmd = "cd " + shell_quote(dir_) + " && " + shell_quote(binary);
        for (size_t i = 1; i < argv.size(); ++i)
            cmd += " " + shell_quote(argv[i]);
        // (Written aside and renamed: a reader never sees it half made.)
        cmd += "; echo $? > " + shell_quote(status_path() + ".new") + " && mv " + shell_quote(status_path() + ".new") +
               " " + shell_quote(status_path()) + "; sleep 600";
        std::vector<std::string> env = {"TERM=screen"};
        env.insert(env.end(), opt.env.begin(), opt.env.end());
        pane_ = std::make_unique<Pane>();
        if (!pane_->start(cmd, opt.cols, opt.rows, env))
            return fail("tmux did not start the pane");
    } else if (!spawn(binary, argv)) {
        return false;
    }
    if (!opt.wait_ready)
        return true;
    if (!wait_ready())
        return false;
    if (!opt.open_line || !opt.line_spec.empty())
        return true;
    line_fd_ = open(line_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (line_fd_ < 0)
        return fail("cannot open the line " + line_path() + ": " + strerror(errno));
    termios t;
    if (tcgetattr(line_fd_, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(line_fd_, TCSANOW, &t);
    }
    tcflush(line_fd_, TCIOFLUSH);
    return true;
}

// The directory and the files on the drive stay as they are; the configuration is written anew and
// the log starts empty.
bool Server::restart() { return start(opt_); }

bool Server::spawn(const std::string& binary, const std::vector<std::string>& argv)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return fail(std::string("pipe: ") + strerror(errno));
    // args and env hold pointers into argv, added and environ, so none of these may change before
    // execve.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The environment is made here: between fork and exec the child may not allocate.
    std::vector<std::string> added = opt_.env;
    std::vector<char*> env;
    for (std::string& kv : added)
        env.push_back(kv.data());
    for (char** e = environ; *e; ++e) {
        const char* eq = strchr(*e, '=');
        // The length includes the equals sign, so whole names are compared: for "PATH=/bin" it is
        // 5, and an added "PATH=/x" replaces the entry while "PATHX=/x" does not.
        size_t name = eq ? size_t(eq - *e) + 1 : strlen(*e);
        bool replaced = false;
        for (const std::string& kv : added)
            replaced = replaced || kv.compare(0, name, *e, name) == 0;
        if (!replaced)
            env.push_back(*e);
    }
    env.push_back(nullptr);
    std::string err_path = dir_ + "/server.err";
    bool drop = opt_.unprivileged && geteuid() == 0;
    long fsize = opt_.file_size_limit;
    pid_ = fork();
    if (pid_ == 0) {
        // dup2 clears close-on-exec on the copy. The server thus keeps the pipe as its standard
        // output only, and the original descriptors close at execve.
        dup2(out[1], STDOUT_FILENO);
        int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(devnull, STDIN_FILENO);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (err >= 0)
            dup2(err, STDERR_FILENO);
        // _exit skips the exit handlers and stdio buffers copied from the test process. Status 127
        // stands for a failed chdir or execve, 126 for privileges that could not be dropped.
        if (chdir(dir_.c_str()) != 0)
            _exit(127);
        // Default dispositions and an empty mask, as a service manager gives:
        // what the server needs it must set up itself.
        for (int s = 1; s < NSIG; s++)
            ::signal(s, SIG_DFL);
        // Ignored signals and the blocked mask survive execve, so the test runner's own would
        // otherwise reach the server.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Soft and hard limit are equal, so an unprivileged server cannot raise it again. The
        // limit applies to files, not to the log pipe; 0 or less sets none.
        if (fsize > 0) {
            rlimit rl{rlim_t(fsize), rlim_t(fsize)};
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        // The user id goes last: once it is given up, the process may no longer change its groups.
        if (drop && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
        execve(binary.c_str(), args.data(), env.data());
        _exit(127);
    }
    // The parent must give up its write end, or the pipe would never report its end after the
    // server has gone.
    close(out[1]);
    if (pid_ < 0) {
        close(out[0]);
        return fail(std::string("fork: ") + strerror(errno));
    }
    log_fd_ = out[0];
    log_eof_ = false;
    // Needed by both readers: pump_log() reads until the pipe is empty, and the thread may find
    // that pump_log() took the data after its poll. The server's end keeps blocking writes.
    fcntl(log_fd_, F_SETFL, O_NONBLOCK);
    // The thread empties the pipe even while the test is busy elsewhere; a full pipe would block
    // the server in its write.
    log_reader_ = std::thread([this, fd = log_fd_] {
        char buf[4096];
        while (!log_stop_) {
            // The 50 ms limit lets the loop notice log_stop_ soon when the server is silent.
            pollfd pfd{fd, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0)
                continue;
            // Read under the lock, so that log() sees the pipe and what was
            // taken from it as one.
            std::lock_guard<std::mutex> lock(log_mu_);
            ssize_t n = read(fd, buf, sizeof buf);
            if (n == 0) {
                log_eof_ = true;         // the server has gone
                break;
            }
            if (n > 0)
                log_raw_.append(buf, size_t(n));
        }
    });
    return true;
}

// Ready once the status window says so: the line is open then.
bool Server::wait_ready()
{
    int64_t deadline = now_ms() + START_MS;
    for (;;) {
        // Looked at before running(), so a server that reported Ready and then ended still counts
        // as started. The timeout of 0 makes wait_log() a single look.
        bool ready = pane_ ? pane_->screen().find("Status: Ready") != std::string::npos
                           : wait_log("Status: Ready", 0);
        if (ready)
            return true;
        if (!running()) {
            // Collects the rest of the output, so that fail() can quote it.
            wait_exit(1000);
            return fail("server ended at start-up with status " + std::to_string(exit_status_));
        }
        if (now_ms() >= deadline)
            return fail("no \"Status: Ready\" from the server within " + std::to_string(START_MS / 1000) + " s");
        pump_log(50);
    }
}

// The reason, then what the server said: its log or screen, its errors.
bool Server::fail(const std::string& why)
{
    // Returns false in every case, so that callers can record the reason and leave in one
    // statement.
    error_ = why;
    if (pane_) {
        error_ += "\n  screen:\n" + pane_->screen();
    } else {
        pump_log(0);
        for (auto& l : log_)
            error_ += "\n  " + l;
    }
    std::string err = errors();
    if (!err.empty())
        error_ += "\n  stderr: " + err;
    return false;
}

std::string Server::errors() const { return read_file(dir_ + "/server.err"); }

// ---- the process ------------------------------------------------------------

bool Server::running()
{
    // The pane outlives the server because of the sleep in its command, so the status file, not
    // the pane, tells the end.
    if (pane_) {
        if (!std::filesystem::exists(status_path()))
            return true;
        exit_status_ = atoi(read_file(status_path()).c_str());
        return false;
    }
    if (pid_ <= 0)
        return false;
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        // Same convention as the shell's $? in the pane: an end by SIGTERM (15) gives 143, an exit
        // with 3 gives 3.
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // The child is reaped now and its id may be reused, so it must not be signalled or waited
        // for again.
        pid_ = -1;
        return false;
    }
    return true;
}

int Server::wait_exit(int timeout_ms)
{
    // On a timeout this returns -1 and leaves the server running; stop() is the one that kills it
    // then.
    int64_t deadline = now_ms() + timeout_ms;
    while (running()) {
        if (now_ms() >= deadline)
            return -1;
        pump_log(20);
    }
    // What it wrote last may be in the pipe still: read up to its end.
    for (int i = 0; i < 50 && log_reader_.joinable() && !log_eof_; i++)
        pump_log(20);
    // Splits the last bytes the thread took into lines, even when the loop above did not run.
    pump_log(0);
    return exit_status_;
}

void Server::signal(int signo)
{
    // The check matters: kill() with -1 would signal every process the user may reach.
    if (pid_ > 0)
        kill(pid_, signo);
}

int Server::stop(int timeout_ms)
{
    // When the server overstays, the result is -1 although kill_now() records 137 in exit_status_.
    signal(SIGTERM);
    int status = wait_exit(timeout_ms);
    if (status < 0)
        kill_now();
    return status;
}

void Server::kill_now()
{
    // A server that has ended by itself keeps its own status; 137 is recorded only when it was
    // still running.
    if (pane_ && running()) {
        pane_->kill();
        exit_status_ = 128 + SIGKILL;
    }
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
        exit_status_ = 128 + SIGKILL;
        pid_ = -1;
    }
}

void Server::close_fds()
{
    // The thread must be joined before its descriptor is closed, or it could poll a number that
    // has since been given to another file.
    stop_log_reader();
    if (line_fd_ >= 0)
        close(line_fd_);
    if (log_fd_ >= 0)
        close(log_fd_);
    line_fd_ = log_fd_ = -1;
}

// ---- the line ---------------------------------------------------------------

void Server::write_bytes(const void* data, size_t len)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // The 5 s cover the whole buffer, not each write. On a timeout or a real error the rest is
    // left unsent and the caller is not told.
    int64_t deadline = now_ms() + 5000;
    while (len > 0 && now_ms() < deadline) {
        ssize_t n = write(line_fd_, p, len);
        if (n > 0) {
            p += n;
            len -= size_t(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        } else {
            pollfd pfd{line_fd_, POLLOUT, 0};
            poll(&pfd, 1, 50);
        }
    }
}

int Server::read_byte(int timeout_ms)
{
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        uint8_t b;
        // Reads before checking the time, so a timeout of 0 still fetches a waiting byte. The
        // result is 0 to 255, which keeps a received 0xFF apart from the -1 of a timeout.
        ssize_t n = read(line_fd_, &b, 1);
        if (n == 1)
            return b;
        int left = int(deadline - now_ms());
        if (left <= 0)
            return -1;
        pollfd pfd{line_fd_, POLLIN, 0};
        // Waits in slices of at most 50 ms, so that log lines are taken over in between.
        poll(&pfd, 1, left < 50 ? left : 50);
        pump_log(0);
    }
}

std::vector<uint8_t> Server::read_until_quiet(int quiet_ms)
{
    std::vector<uint8_t> got;
    // The time starts anew with each byte: with 200 ms, bytes at 0, 150 and 300 ms are all taken
    // and the call ends near 500 ms.
    for (int b; (b = read_byte(quiet_ms)) >= 0;)
        got.push_back(uint8_t(b));
    return got;
}

void Server::send_block(uint8_t cmd, const std::string& body) { write_bytes(proto::command_block(cmd, body)); }

int Server::command(uint8_t cmd, const std::string& body, int timeout_ms)
{
    // Input is not flushed first, so a byte left unread from an earlier exchange would be taken
    // for this reply.
    send_block(cmd, body);
    return read_byte(timeout_ms);
}

// ---- the log ----------------------------------------------------------------

void Server::stop_log_reader()
{
    // The flag is cleared again after the join, or the thread of the next start would end at once.
    // Without a running thread this does nothing.
    log_stop_ = true;
    if (log_reader_.joinable())
        log_reader_.join();
    log_stop_ = false;
}

void Server::pump_log(int timeout_ms)
{
    // Sleeps before taking the lock, so that the reader thread can work meanwhile.
    if (timeout_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    {
        std::lock_guard<std::mutex> lock(log_mu_);
        char buf[4096];
        ssize_t n;
        // What the thread took is older than what the pipe still holds, so appending here keeps
        // the byte order.
        while (log_fd_ >= 0 && !log_eof_ && (n = read(log_fd_, buf, sizeof buf)) > 0)
            log_raw_.append(buf, size_t(n));
        log_partial_ += log_raw_;
        log_raw_.clear();
    }
    size_t nl;
    // Only whole lines reach log_: "ab\ncd" yields "ab", and "cd" waits for its newline. The
    // thread touches neither log_ nor log_partial_, so no lock is needed, but the callers must
    // share one thread.
    while ((nl = log_partial_.find('\n')) != std::string::npos) {
        log_.push_back(log_partial_.substr(0, nl));
        log_partial_.erase(0, nl + 1);
    }
}

std::vector<std::string> Server::log()
{
    pump_log(0);
    return log_;
}

bool Server::wait_log(const std::string& text, int timeout_ms)
{
    int64_t deadline = now_ms() + timeout_ms;
    // Starts from the first line at each call, so text logged before the call matches too.
    // line_seen_ is left alone.
    size_t seen = 0;
    for (;;) {
        pump_log(0);
        for (; seen < log_.size(); ++seen)
            if (log_[seen].find(text) != std::string::npos)
                return true;
        if (now_ms() >= deadline)
            return false;
        pump_log(20);
    }
}

bool Server::wait_line(const std::string& line, int timeout_ms, bool prefix)
{
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        pump_log(0);
        for (size_t i = line_seen_; i < log_.size(); ++i)
            if (prefix ? log_[i].rfind(line, 0) == 0 : log_[i] == line) {
                // Marks the whole log as seen, lines after the match included, so the next call
                // matches only what arrives later. A timeout leaves the mark where it was.
                line_seen_ = log_.size();
                return true;
            }
        if (now_ms() >= deadline)
            return false;
        pump_log(20);
    }
}

} // namespace e2e
