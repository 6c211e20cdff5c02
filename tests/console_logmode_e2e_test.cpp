// The real server binary in log mode, its standard output a pipe: start-up
// as clean lines, the keys that signals stand for, and the end on SIGTERM;
// readiness for a service manager once the command loop has the line;
// large transfers by the real client as a few lines each; on the journal's
// stream, every line with its syslog priority.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "tests/support/e2e_process.h"
#include "tests/support/e2e_server.h"

#ifndef COMDRIVE_PATH
#define COMDRIVE_PATH "comdrive"
#endif

namespace {

class LogModeServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The service manager's end of the readiness protocol.
        notify_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(notify_, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string notify_path = server.dir() + "/notify";
        ASSERT_LT(notify_path.size(), sizeof addr.sun_path);
        memcpy(addr.sun_path, notify_path.c_str(), notify_path.size() + 1);
        ASSERT_EQ(bind(notify_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);

        e2e::ServerOptions opt;
        opt.extra_sections = "[Services]\nDATA=c:\\share\n";
        opt.env = {"NOTIFY_SOCKET=" + notify_path};
        // No --console and no --debug: a pipe gives log mode at level 2.
        opt.console = "";
        opt.debug = -1;
        opt.wait_ready = false;            // start-up is what the tests watch
        ASSERT_TRUE(server.start(opt)) << server.error();
    }

    void TearDown() override
    {
        if (notify_ >= 0)
            close(notify_);
    }

    // Runs the client on the server's line; its exit status.
    int client(const std::vector<std::string>& args)
    {
        std::vector<std::string> all = {COMDRIVE_PATH, "-l", server.line_path()};
        all.insert(all.end(), args.begin(), args.end());
        pid_t pid = e2e::spawn(all, server.dir(), "/dev/null", "/dev/null");
        return pid > 0 ? e2e::wait_for(pid, 300000) : -1;
    }

    e2e::Server server;
    int notify_ = -1;
};

TEST_F(LogModeServer, CleanLinesSignalsAsKeysAndTheEnd)
{
    ASSERT_TRUE(server.wait_line("01: Status: Ready...")) << testing::PrintToString(server.log());
    std::vector<std::string> lines = server.log();
    for (const char* want : {"01: Port       : COM1  Charset: UTF-8", "01: Baudrate   : 115200", "01: Debug level: 2",
                             "01: ----- DRIVE LIST -------------", "01: CDRom Drives: None"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;

    server.signal(SIGUSR1);
    EXPECT_TRUE(server.wait_line("01: Debug level: 3"));
    server.signal(SIGUSR2);
    EXPECT_TRUE(server.wait_line("01: Debug level: 2"));
    server.signal(SIGHUP);
    EXPECT_TRUE(server.wait_line("01: ----- DRIVE LIST -------------"));
    // The services list is not a signal's; the alias shows in the root
    // listing only. SIGTERM ends the wait for a command, and so the server.
    server.signal(SIGTERM);
    EXPECT_TRUE(server.wait_line("01: Terminating Server..."));
    EXPECT_EQ(server.wait_exit(), 1);

    for (const std::string& l : server.log()) {
        EXPECT_TRUE(std::none_of(l.begin(), l.end(), [](char c) { return uint8_t(c) < 0x20 || c == 0x7F; }))
            << l;
        // Every line has its level, the banner and the closing line too, and
        // no priority without the journal.
        EXPECT_TRUE(l.size() >= 4 && isdigit(uint8_t(l[0])) && isdigit(uint8_t(l[1])) && l.substr(2, 2) == ": ")
            << l;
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
    EXPECT_NE(m.find(" at " + server.line_path()), std::string::npos) << m;

    std::vector<std::string> lines = server.log();   // what was written before the datagram
    EXPECT_NE(std::find(lines.begin(), lines.end(), "01: CDRom Drives: None"), lines.end())
        << testing::PrintToString(lines);
    EXPECT_TRUE(server.wait_line("01: Status: Ready..."));
    EXPECT_EQ(recv(notify_, msg, sizeof msg, MSG_DONTWAIT), -1) << "readiness sent twice";
}

} // namespace

namespace {

// 20 MB each way: the command's line, the percentage at most every 10 % (and
// 10 s), and the closing line with the bytes and how it ended.
TEST_F(LogModeServer, LargeTransfersWriteAFewLinesEach)
{
    ASSERT_TRUE(server.wait_line("01: Status: Ready...")) << testing::PrintToString(server.log());
    const size_t size = 20u << 20;
    {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i)
            data[i] = char(i * 7 + i / 4096);
        std::ofstream(server.drive() + "/BIG.BIN", std::ios::binary) << data;
    }
    ASSERT_EQ(client({"get", "C:\\BIG.BIN", "back.bin"}), 0);
    // Generous: the closing line follows the last acknowledgement at once.
    ASSERT_TRUE(server.wait_line("01: GET \\C:\\BIG.BIN: 20971520 bytes in ", 60000, true))
        << testing::PrintToString(server.log());
    ASSERT_EQ(client({"put", "back.bin", "C:\\UP.BIN"}), 0);
    ASSERT_TRUE(server.wait_line("01: SEND \\C:\\UP.BIN: 20971520 bytes in ", 60000, true))
        << testing::PrintToString(server.log());
    EXPECT_EQ(std::filesystem::file_size(server.drive() + "/UP.BIN"), size);

    std::vector<std::string> lines_ = server.log();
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

namespace {

// The server under a service manager whose journal is its standard output:
// JOURNAL_STREAM names that file by device and inode. Every line, start-up's
// and the commands' alike, starts with the priority of its level: 6 for
// levels 1 and 4, 3 for an error, 7 for the trace.
TEST(JournalStream, EveryLineCarriesThePriorityOfItsLevel)
{
    e2e::Server server;   // the directory and its drive; this test starts the binary itself
    {
        std::ofstream ini(server.ini_path());
        ini << "[Settings]\nPort=COM1\n[Ports]\nCOM1=pty:" << server.line_path() << "\n[Drives]\nC="
            << server.drive() << "\n";
    }
    const std::string out = server.dir() + "/journal";
    std::ofstream(out).close();
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);

    setenv("JOURNAL_STREAM", stream.c_str(), 1);
    pid_t pid = e2e::spawn({COMDRIVED_PATH, "--console=log", "--debug=5", server.ini_path()}, server.dir(), out,
                           server.dir() + "/errors");
    unsetenv("JOURNAL_STREAM");
    ASSERT_GT(pid, 0);
    auto client = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all = {COMDRIVE_PATH, "-l", server.line_path()};
        all.insert(all.end(), args.begin(), args.end());
        pid_t c = e2e::spawn(all, server.dir(), "/dev/null", "/dev/null");
        return c > 0 ? e2e::wait_for(c, 60000) : -1;
    };
    // The line is there once the server serves; generous for a loaded machine.
    for (int i = 0; i < 1500 && e2e::read_file(out).find("Status: Ready") == std::string::npos; i++)
        usleep(20000);
    if (e2e::read_file(out).find("Status: Ready") == std::string::npos) {
        kill(pid, SIGKILL);
        e2e::wait_for(pid, 60000);
        FAIL() << "not ready: " << e2e::read_file(out) << e2e::read_file(server.dir() + "/errors");
    }
    EXPECT_EQ(client({"ls", "C:\\"}), 0);
    EXPECT_NE(client({"ls", "C:\\NOPE\\"}), 0);
    kill(pid, SIGTERM);
    EXPECT_EQ(e2e::wait_for(pid, 60000), 1) << e2e::read_file(server.dir() + "/errors");

    std::vector<std::string> lines;
    std::istringstream all(e2e::read_file(out));
    for (std::string l; std::getline(all, l);)
        lines.push_back(l);
    ASSERT_FALSE(lines.empty());
    std::set<std::string> seen;
    for (const std::string& l : lines) {
        ASSERT_TRUE(l.size() >= 7 && l[0] == '<' && l[2] == '>' && l.substr(5, 2) == ": ") << l;
        std::string level = l.substr(3, 2);
        const char* want = level == "01" || level == "04" ? "<6>" : level == "02" ? "<3>" : "<7>";
        EXPECT_EQ(l.substr(0, 3), want) << l;
        seen.insert(level);
    }
    EXPECT_EQ(lines.front().rfind("<6>01: comdrive server ", 0), 0u) << lines.front();
    EXPECT_EQ(lines.back(), "<6>01: Terminating Server...");
    EXPECT_EQ(seen, (std::set<std::string>{"01", "02", "04", "05"})) << testing::PrintToString(lines);
}

} // namespace
