// e2e_server: the real server binary under test, over a pseudo-terminal.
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
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <termios.h>
#include <unistd.h>

#ifndef COMDRIVED_PATH
#define COMDRIVED_PATH "comdrived"
#endif

namespace e2e {

namespace {

int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Bitwise CRC-16 (polynomial 0x1021, MSB first, initial 0): an independent
// reckoning of what the server's table-driven routine must give.
uint16_t crc16(const uint8_t* p, size_t n, uint16_t crc)
{
    for (size_t i = 0; i < n; ++i) {
        crc ^= uint16_t(p[i]) << 8;
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

} // namespace

Server::Server()
{
    char tmpl[] = "/tmp/comdrive-e2e-XXXXXX";
    if (mkdtemp(tmpl) != nullptr)
        dir_ = tmpl;
    std::filesystem::create_directory(drive());
}

void Server::stop_log_reader()
{
    log_stop_ = true;
    if (log_reader_.joinable())
        log_reader_.join();
    log_stop_ = false;
}

Server::~Server()
{
    if (running())
        kill_now();
    stop_log_reader();
    if (line_fd_ >= 0)
        close(line_fd_);
    if (log_fd_ >= 0)
        close(log_fd_);
    std::error_code ec;
    // Read-only entries left by a test must not keep the directory behind.
    for (auto it = std::filesystem::recursive_directory_iterator(dir_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        chmod(it->path().c_str(), 0700);
    std::filesystem::remove_all(dir_, ec);
}

bool Server::restart()
{
    if (running())
        kill_now();
    stop_log_reader();
    if (line_fd_ >= 0)
        close(line_fd_);
    if (log_fd_ >= 0)
        close(log_fd_);
    line_fd_ = log_fd_ = -1;
    log_.clear();
    log_partial_.clear();
    return start(opt_);
}

bool Server::start(const ServerOptions& opt)
{
    opt_ = opt;
    std::string ini = dir_ + "/server.ini";
    std::string line = opt.line_spec.empty() ? "pty:" + line_path() : opt.line_spec;
    bool drop = opt.unprivileged && geteuid() == 0;
    std::string binary = COMDRIVED_PATH;
    if (drop) {
        chmod(dir_.c_str(), 0777);
        chmod(drive().c_str(), 0777);
        // The build tree may lie where the unprivileged user cannot go (a
        // clone in a private home): it runs a copy from the test directory.
        binary = dir_ + "/comdrived";
        std::error_code ec;
        std::filesystem::copy_file(COMDRIVED_PATH, binary, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec || chmod(binary.c_str(), 0755) != 0) {
            error_ = "cannot copy " + std::string(COMDRIVED_PATH) + " for the unprivileged user: " + ec.message();
            return false;
        }
    }
    {
        std::ofstream f(ini);
        f << "[Settings]\nPort=COM1\nBaudrate=115200\n" << opt.settings << "\n"
          << "[Ports]\nCOM1=" << line << "\n"
          << "[Drives]\nC=" << drive() << "\n"
          << opt.extra_sections << "\n";
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return false;
    }
    std::string debug = "--debug=" + std::to_string(opt.debug);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, STDIN_FILENO);
        if (chdir(dir_.c_str()) != 0)
            _exit(127);
        // Default dispositions and an empty mask, as a service manager gives:
        // what the server needs it must set up itself.
        for (int s : {SIGXFSZ, SIGPIPE, SIGINT, SIGTERM, SIGHUP})
            signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (opt.file_size_limit > 0) {
            // The server itself must turn SIGXFSZ into EFBIG: it starts with
            // the default disposition, as a service manager starts it.
            rlimit rl{rlim_t(opt.file_size_limit), rlim_t(opt.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        if (drop && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
        execl(binary.c_str(), "comdrived", "--console=log", debug.c_str(), ini.c_str(), (char*)nullptr);
        _exit(127);
    }
    close(out[1]);
    log_fd_ = out[0];
    fcntl(log_fd_, F_SETFL, O_NONBLOCK);
    log_reader_ = std::thread([this, fd = log_fd_] {
        char buf[4096];
        while (!log_stop_) {
            pollfd pfd{fd, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0)
                continue;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n == 0)
                break;                   // the server has gone
            if (n > 0) {
                std::lock_guard<std::mutex> lock(log_mu_);
                log_raw_.append(buf, size_t(n));
            }
        }
    });

    // Generous: only a server that never comes up waits this long.
    int64_t deadline = now_ms() + 20000;
    auto ended = [this] {
        pump_log(100);
        error_ = "server ended at start-up with status " + std::to_string(exit_status_);
        for (auto& l : log_)
            error_ += "\n  " + l;
        return false;
    };
    if (!opt.line_spec.empty()) {
        // Someone else speaks to this line; wait until the server has started.
        bool ready = false;
        while (now_ms() < deadline && running() && !(ready = wait_log("Status: Ready", 50))) {
        }
        if (ready)
            return true;
        if (!running())
            return ended();
        error_ = "no \"Status: Ready\" from the server within 20 s";
        return false;
    }
    while (now_ms() < deadline) {
        line_fd_ = open(line_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (line_fd_ >= 0)
            break;
        if (!running())
            return ended();
        pump_log(20);
    }
    if (line_fd_ < 0) {
        error_ = "line " + line_path() + " did not appear within 20 s";
        return false;
    }
    termios t;
    if (tcgetattr(line_fd_, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(line_fd_, TCSANOW, &t);
    }
    tcflush(line_fd_, TCIOFLUSH);
    return true;
}

bool Server::running()
{
    if (pid_ <= 0)
        return false;
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return false;
    }
    return true;
}

int Server::wait_exit(int timeout_ms)
{
    int64_t deadline = now_ms() + timeout_ms;
    while (running()) {
        if (now_ms() >= deadline)
            return -1;
        pump_log(20);
    }
    pump_log(0);
    return exit_status_;
}

void Server::kill_now()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
        exit_status_ = 128 + SIGKILL;
        pid_ = -1;
    }
}

void Server::write_bytes(const void* data, size_t len)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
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
        ssize_t n = read(line_fd_, &b, 1);
        if (n == 1)
            return b;
        int left = int(deadline - now_ms());
        if (left <= 0)
            return -1;
        pollfd pfd{line_fd_, POLLIN, 0};
        poll(&pfd, 1, left < 50 ? left : 50);
        pump_log(0);
    }
}

std::vector<uint8_t> Server::read_until_quiet(int quiet_ms)
{
    std::vector<uint8_t> got;
    for (int b; (b = read_byte(quiet_ms)) >= 0;)
        got.push_back(uint8_t(b));
    return got;
}

std::vector<uint8_t> Server::block(uint8_t cmd, const std::string& body, uint8_t type)
{
    std::vector<uint8_t> b;
    b.reserve(8 + body.size() + 2);
    b.assign({'F', 'T', type, cmd, 0, 0, 0, 0});
    uint16_t len = body.empty() ? 8 : uint16_t(body.size() + 10);
    b[4] = uint8_t(len >> 8);
    b[5] = uint8_t(len);
    uint16_t hcrc = crc16(b.data(), 6, 0);
    b[6] = uint8_t(hcrc >> 8);
    b[7] = uint8_t(hcrc);
    if (!body.empty()) {
        b.insert(b.end(), body.begin(), body.end());
        uint16_t bcrc = crc16(reinterpret_cast<const uint8_t*>(body.data()), body.size(), 0);
        b.push_back(uint8_t(bcrc >> 8));
        b.push_back(uint8_t(bcrc));
    }
    return b;
}

void Server::send_block(uint8_t cmd, const std::string& body)
{
    auto b = block(cmd, body);
    write_bytes(b.data(), b.size());
}

int Server::command(uint8_t cmd, const std::string& body, int timeout_ms)
{
    send_block(cmd, body);
    return read_byte(timeout_ms);
}

void Server::pump_log(int timeout_ms)
{
    if (timeout_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    {
        std::lock_guard<std::mutex> lock(log_mu_);
        log_partial_ += log_raw_;
        log_raw_.clear();
    }
    size_t nl;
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

} // namespace e2e
