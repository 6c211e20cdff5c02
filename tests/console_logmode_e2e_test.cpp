// The real server binary in log mode, its standard output a pipe: start-up
// as clean lines, the keys that signals stand for, and the end on SIGTERM;
// readiness for a service manager once the command loop has the line;
// large transfers by the real client as a few lines each.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "pc/bus.h"

#ifndef COMDRIVED_PATH
#define COMDRIVED_PATH "comdrived"
#endif
#ifndef COMDRIVE_PATH
#define COMDRIVE_PATH "comdrive"
#endif

namespace {

class LogModeServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/comdrive-logmode-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::filesystem::create_directory(dir_ + "/c");
        std::ofstream(dir_ + "/server.ini") << "[Settings]\nPort=COM1\nBaudrate=115200\n"
                                            << "[Ports]\nCOM1=pty:" << dir_ << "/line\n"
                                            << "[Drives]\nC=" << dir_ << "/c\n"
                                            << "[Services]\nDATA=c:\\share\n";
        // The service manager's end of the readiness protocol.
        notify_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(notify_, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string notify_path = dir_ + "/notify";
        ASSERT_LT(notify_path.size(), sizeof addr.sun_path);
        memcpy(addr.sun_path, notify_path.c_str(), notify_path.size() + 1);
        ASSERT_EQ(bind(notify_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            if (chdir(dir_.c_str()) != 0)
                _exit(127);
            setenv("NOTIFY_SOCKET", notify_path.c_str(), 1);
            // No --console and no --debug: a pipe gives log mode at level 2.
            execl(COMDRIVED_PATH, "comdrived", "server.ini", (char*)nullptr);
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
    }

    void TearDown() override
    {
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
        if (notify_ >= 0)
            close(notify_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Reads lines until one equals want (true) or the time passes (false);
    // with prefix, until one starts with want.
    bool wait_line(const std::string& want, int timeout_s = 5, bool prefix = false)
    {
        int64_t until = pc::monotonic_ns() + int64_t(timeout_s) * 1'000'000'000;
        for (;;) {
            bool open = read_available();
            auto hit = std::find_if(lines_.begin() + long(seen_), lines_.end(), [&](const std::string& l) {
                return prefix ? l.rfind(want, 0) == 0 : l == want;
            });
            if (hit != lines_.end()) {
                seen_ = lines_.size();
                return true;
            }
            int64_t left = (until - pc::monotonic_ns()) / 1'000'000;
            if (!open || left <= 0)
                return false;
            pollfd p{out_, POLLIN, 0};
            poll(&p, 1, int(left));
        }
    }

    // Takes what the server has written so far, without waiting; false once
    // its output has ended.
    bool read_available()
    {
        char buf[4096];
        ssize_t n;
        while ((n = read(out_, buf, sizeof buf)) > 0)
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] == '\n') {
                    lines_.push_back(partial_);
                    partial_.clear();
                } else {
                    partial_ += buf[i];
                }
            }
        return n != 0;
    }

    // Runs the client on the server's line; its exit status.
    int client(const std::vector<std::string>& args)
    {
        std::vector<std::string> all = {COMDRIVE_PATH, "-l", dir_ + "/line"};
        all.insert(all.end(), args.begin(), args.end());
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir_.c_str()) != 0)
                _exit(127);
            std::vector<char*> argv;
            for (auto& a : all)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    int wait_exit()
    {
        for (int i = 0; i < 500; ++i) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(10'000);
        }
        return -2;
    }

    std::string dir_;
    pid_t pid_ = -1;
    int out_ = -1;
    int notify_ = -1;
    std::vector<std::string> lines_;
    size_t seen_ = 0;
    std::string partial_;
};

TEST_F(LogModeServer, CleanLinesSignalsAsKeysAndTheEnd)
{
    ASSERT_TRUE(wait_line("01: Status: Ready...")) << testing::PrintToString(lines_);
    for (const char* want : {"Port       : COM1", "Baudrate   : 115200", "Debug level: 2",
                             "----- DRIVE LIST -------------", "CDRom Drives: None"})
        EXPECT_NE(std::find(lines_.begin(), lines_.end(), want), lines_.end()) << want;

    kill(pid_, SIGUSR1);
    EXPECT_TRUE(wait_line("Debug level: 3"));
    kill(pid_, SIGUSR2);
    EXPECT_TRUE(wait_line("Debug level: 2"));
    kill(pid_, SIGHUP);
    EXPECT_TRUE(wait_line("----- DRIVE LIST -------------"));
    // The services list is not a signal's; the alias shows in the root
    // listing only. SIGTERM ends the wait for a command, and so the server.
    kill(pid_, SIGTERM);
    EXPECT_TRUE(wait_line("Terminating Server..."));
    EXPECT_EQ(wait_exit(), 1);

    for (const std::string& l : lines_) {
        EXPECT_TRUE(std::none_of(l.begin(), l.end(), [](char c) { return uint8_t(c) < 0x20 || c == 0x7F; }))
            << l;
        EXPECT_FALSE(l.empty());
        EXPECT_NE(l.back(), ' ') << l;
        // Level 2 at start in log mode: no information or trace lines.
        EXPECT_NE(l.substr(0, 4), "04: ") << l;
        EXPECT_NE(l.substr(0, 4), "05: ") << l;
    }
}

// The service manager may go on only once the server takes commands: by
// then start-up has shown the whole screen (the last of it, the drive list,
// is written before the datagram is sent), and the status names the line.
TEST_F(LogModeServer, ReadyIsSentOnceTheCommandLoopHasTheLine)
{
    pollfd p{notify_, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "no readiness within 10 s";
    char msg[512];
    ssize_t n = recv(notify_, msg, sizeof msg - 1, 0);
    ASSERT_GT(n, 0);
    msg[n] = 0;
    std::string m = msg;
    EXPECT_EQ(m.rfind("READY=1\nSTATUS=COM1: pty ", 0), 0u) << m;
    EXPECT_NE(m.find(" at " + dir_ + "/line"), std::string::npos) << m;

    read_available();
    EXPECT_NE(std::find(lines_.begin(), lines_.end(), "CDRom Drives: None"), lines_.end())
        << testing::PrintToString(lines_);
    EXPECT_TRUE(wait_line("01: Status: Ready..."));
    EXPECT_EQ(recv(notify_, msg, sizeof msg, MSG_DONTWAIT), -1) << "readiness sent twice";
}

} // namespace

namespace {

// 20 MB each way: the command's line, the percentage at most every 10 % (and
// 10 s), and the closing line with the bytes and how it ended.
TEST_F(LogModeServer, LargeTransfersWriteAFewLinesEach)
{
    ASSERT_TRUE(wait_line("01: Status: Ready...")) << testing::PrintToString(lines_);
    const size_t size = 20u << 20;
    {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i)
            data[i] = char(i * 7 + i / 4096);
        std::ofstream(dir_ + "/c/BIG.BIN", std::ios::binary) << data;
    }
    ASSERT_EQ(client({"get", "C:\\BIG.BIN", "back.bin"}), 0);
    // Generous: the closing line follows the last acknowledgement at once.
    ASSERT_TRUE(wait_line("01: GET \\C:\\BIG.BIN: 20971520 bytes in ", 60, true))
        << testing::PrintToString(lines_);
    ASSERT_EQ(client({"put", "back.bin", "C:\\UP.BIN"}), 0);
    ASSERT_TRUE(wait_line("01: SEND \\C:\\UP.BIN: 20971520 bytes in ", 60, true))
        << testing::PrintToString(lines_);
    EXPECT_EQ(std::filesystem::file_size(dir_ + "/c/UP.BIN"), size);

    for (const char* command : {"01: Get > \\C:\\BIG.BIN", "01: Put > \\C:\\UP.BIN"}) {
        auto first = std::find(lines_.begin(), lines_.end(), command);
        ASSERT_NE(first, lines_.end()) << command << testing::PrintToString(lines_);
        auto last = std::find_if(first, lines_.end(), [](const std::string& l) {
            return l.find(" bytes/s, ") != std::string::npos;
        });
        ASSERT_NE(last, lines_.end()) << testing::PrintToString(lines_);
        EXPECT_LE(last - first + 1, 12) << testing::PrintToString(lines_);
        EXPECT_NE(last->find("bytes/s, completed"), std::string::npos) << *last;
        for (auto l = first + 1; l != last; ++l)
            EXPECT_EQ(l->rfind("01: Completed: ", 0), 0u) << *l;
    }
    for (const std::string& l : lines_)
        EXPECT_EQ(l.find("Status: Processing"), std::string::npos) << l;
}

} // namespace
