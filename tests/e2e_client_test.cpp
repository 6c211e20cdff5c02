// The comdrive client against the real server over a pseudo-terminal.
//   Commands:  every command of the command line on a temporary drive, with
//              the host files checked behind the server's back; what a
//              path is, learnt from LIST's answer with its stream declined.
//   Trees:     put -r and get -r of a tree of a few hundred files give it
//              back byte for byte, with dates to two seconds.
//   Restart:   a download cut by killing the server is finished by get -c
//              after a restart and gives the identical file.
//   Usage:     --help for every command; errors are one line and non-zero.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/e2e_process.h"
#include "tests/support/e2e_server.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

void write_file(const fs::path& p, const std::string& data, time_t mtime = 0)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    if (mtime) {
        timespec t[2] = {{mtime, 0}, {mtime, 0}};
        utimensat(AT_FDCWD, p.c_str(), t, 0);
    }
}

time_t mtime_of(const fs::path& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_mtime : -1;
}

std::string random_bytes(std::mt19937& rng, size_t n)
{
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng() & 0xFF);
    return s;
}

struct Outcome {
    int status = -1;
    std::string out, err;
};

using e2e::spawn;
using e2e::wait_for;

// True when a socket listens on the loopback port (from /proc/net/tcp: the
// local address in hex, state 0A).
bool listening(int port)
{
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char want[16];
    snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string slot, local, remote, state;
        ls >> slot >> local >> remote >> state;
        if (local.size() > 5 && local.substr(local.size() - 5) == want && state == "0A")
            return true;
    }
    return false;
}

class ClientE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = server_.dir();
        drive_ = server_.drive();
        local_ = root_ / "local";
        fs::create_directories(drive_ / "DOCS");
        fs::create_directories(local_);
        link_ = server_.line_path();
        configure("");
        opt_.extra_sections = "[Services]\nDOCS=C:\\DOCS";
        opt_.debug = -1;
        opt_.open_line = false;            // the line is the client's
        start_server();
    }

    void configure(const std::string& port, unsigned baud = 115200, unsigned buffer = 31744)
    {
        opt_.line_spec = port;
        opt_.settings = "Baudrate=" + std::to_string(baud) + "\nBufferSize=" + std::to_string(buffer);
    }

    void TearDown() override { stop_server(); }

    void start_server() { ASSERT_TRUE(server_.start(opt_)) << "the server did not come up: " << server_.error(); }
    void stop_server() { server_.stop(); }
    void kill_server() { server_.kill_now(); }

    std::vector<std::string> argv_of(const std::vector<std::string>& args)
    {
        std::vector<std::string> a = {COMDRIVE_PATH, "-l", link_};
        a.insert(a.end(), args.begin(), args.end());
        return a;
    }

    Outcome client(const std::vector<std::string>& args, int ms = 60000, const std::string& input = "/dev/null")
    {
        Outcome r;
        fs::path out = root_ / "client.out", err = root_ / "client.err";
        pid_t pid = spawn(argv_of(args), local_.string(), out.string(), err.string(), input);
        if (pid <= 0)
            return r;
        r.status = wait_for(pid, ms);
        r.out = e2e::read_file(out);
        r.err = e2e::read_file(err);
        return r;
    }

    // A failure: non-zero and exactly one line on standard error.
    void expect_one_line_failure(const Outcome& r, const std::string& text)
    {
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
    }

    e2e::Server server_;
    e2e::ServerOptions opt_;
    fs::path root_, drive_, local_;
    std::string link_;
};

#define EXPECT_OK(run)                                                                                           \
    do {                                                                                                         \
        Outcome r_ = (run);                                                                                          \
        EXPECT_EQ(r_.status, 0) << r_.err;                                                                       \
    } while (0)

TEST_F(ClientE2E, EveryCommandWorksOnTheRealServer)
{
    std::mt19937 rng(7);
    std::string data = random_bytes(rng, 70000);
    time_t when = time(nullptr) - 86400 * 400;
    write_file(local_ / "a.bin", data, when);
    write_file(drive_ / "DOCS" / "README.TXT", "read me\r\n");

    Outcome r = client({"ls"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("C:\\\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("DOCS\\\n"), std::string::npos) << r.out;
    r = client({"ls", "DOCS"});
    EXPECT_NE(r.out.find("README.TXT"), std::string::npos) << r.out << r.err;

    // put, and the file on the server's disk with its date.
    EXPECT_OK(client({"put", "a.bin", "C:\\"}));
    EXPECT_EQ(e2e::read_file(drive_ / "a.bin"), data);
    EXPECT_LE(std::abs(mtime_of(drive_ / "a.bin") - when), 2);
    expect_one_line_failure(client({"put", "a.bin", "C:\\a.bin"}), "exists");
    write_file(local_ / "a.bin", data + "more", when);
    EXPECT_OK(client({"put", "-f", "a.bin", "c:/A.BIN"}));
    EXPECT_EQ(e2e::read_file(drive_ / "a.bin"), data + "more");

    // put -c continues a partial remote file.
    write_file(drive_ / "part.bin", data.substr(0, 30000));
    write_file(local_ / "part.bin", data);
    EXPECT_OK(client({"put", "-c", "part.bin", "C:\\part.bin"}));
    EXPECT_EQ(e2e::read_file(drive_ / "part.bin"), data);

    r = client({"ls", "-l", "C:\\"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("70004"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("DOCS\\"), std::string::npos) << r.out;
    r = client({"stat", "C:\\A.BIN"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("70004"), std::string::npos) << r.out;

    // get, get -c, and a missing file.
    EXPECT_OK(client({"get", "C:\\a.bin", "back.bin"}));
    EXPECT_EQ(e2e::read_file(local_ / "back.bin"), data + "more");
    EXPECT_LE(std::abs(mtime_of(local_ / "back.bin") - when), 2);
    write_file(local_ / "cont.bin", data.substr(0, 12345));
    EXPECT_OK(client({"get", "-c", "C:\\part.bin", "cont.bin"}));
    EXPECT_EQ(e2e::read_file(local_ / "cont.bin"), data);
    write_file(local_ / "keep.txt", "keep");
    expect_one_line_failure(client({"get", "C:\\NOPE.TXT", "keep.txt"}), "get C:\\NOPE.TXT");
    EXPECT_EQ(e2e::read_file(local_ / "keep.txt"), "keep");   // a refused download leaves the local file alone

    // mkdir, cp, mv, attrib, touch, rm.
    EXPECT_OK(client({"mkdir", "C:\\NEWDIR"}));
    EXPECT_TRUE(fs::is_directory(drive_ / "NEWDIR"));
    EXPECT_OK(client({"cp", "C:\\a.bin", "C:\\NEWDIR\\"}));
    EXPECT_EQ(e2e::read_file(drive_ / "NEWDIR" / "a.bin"), data + "more");
    expect_one_line_failure(client({"cp", "C:\\a.bin", "C:\\NEWDIR\\a.bin"}), "cp ");
    EXPECT_OK(client({"mv", "C:\\NEWDIR\\a.bin", "C:\\NEWDIR\\b.bin"}));
    EXPECT_FALSE(fs::exists(drive_ / "NEWDIR" / "a.bin"));
    EXPECT_TRUE(fs::exists(drive_ / "NEWDIR" / "b.bin"));
    EXPECT_OK(client({"attrib", "+r", "C:\\NEWDIR\\b.bin"}));
    EXPECT_EQ(fs::status(drive_ / "NEWDIR" / "b.bin").permissions() & fs::perms::owner_write, fs::perms::none);
    r = client({"attrib", "C:\\NEWDIR\\b.bin"});
    EXPECT_EQ(r.out.substr(0, 1), "r") << r.out << r.err;
    EXPECT_OK(client({"attrib", "-r", "C:\\NEWDIR\\b.bin"}));
    EXPECT_NE(fs::status(drive_ / "NEWDIR" / "b.bin").permissions() & fs::perms::owner_write, fs::perms::none);
    EXPECT_OK(client({"touch", "-d", "20010305070806", "C:\\NEWDIR\\b.bin"}));
    tm t{};
    t.tm_year = 101;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 6;
    t.tm_isdst = -1;
    EXPECT_EQ(mtime_of(drive_ / "NEWDIR" / "b.bin"), mktime(&t));
    expect_one_line_failure(client({"rm", "C:\\NEWDIR"}), "rm C:\\NEWDIR");
    EXPECT_OK(client({"rm", "C:\\NEWDIR\\b.bin"}));
    EXPECT_OK(client({"rm", "C:\\NEWDIR"}));
    EXPECT_FALSE(fs::exists(drive_ / "NEWDIR"));

    // The line from the environment, and bye ends the server.
    setenv("COMDRIVE_LINE", link_.c_str(), 1);
    Outcome ping;
    {
        fs::path out = root_ / "ping.out", err = root_ / "ping.err";
        pid_t pid = spawn({COMDRIVE_PATH, "ping"}, local_.string(), out.string(), err.string());
        ping.status = wait_for(pid, 10000);
        ping.out = e2e::read_file(out);
    }
    unsetenv("COMDRIVE_LINE");
    EXPECT_EQ(ping.status, 0);
    EXPECT_NE(ping.out.find("answers"), std::string::npos);
    EXPECT_OK(client({"bye"}));
    EXPECT_EQ(server_.wait_exit(5000), 1);   // the server's exit status after its loop ends
}

// get REMOTE - and put - REMOTE in pipes: the bytes pass whole, the summary
// stays on standard error; "-" takes one file only.
TEST_F(ClientE2E, GetToStandardOutputAndPutFromStandardInputWorkInPipes)
{
    std::mt19937 rng(11);
    std::string data = random_bytes(rng, 100000);
    write_file(drive_ / "PIPE.BIN", data);
    std::string cd = std::string(COMDRIVE_PATH) + " -l '" + link_ + "' ";
    Outcome r = client({"get", "C:\\PIPE.BIN", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == data) << "standard output holds the file and nothing else";
    EXPECT_NE(r.err.find("1 file, 100000 bytes"), std::string::npos) << r.err;
    // One line carries one client: a pipe into cat, then one out of it.
    pid_t p = spawn({"/bin/sh", "-c", cd + "get 'C:\\PIPE.BIN' - | cat > piped && cat piped | " + cd +
                                          "put - 'C:\\COPY.BIN'"},
                    local_.string(), (root_ / "sh.out").string(), (root_ / "sh.err").string());
    EXPECT_EQ(wait_for(p, 120000), 0) << e2e::read_file(root_ / "sh.err");
    EXPECT_TRUE(e2e::read_file(local_ / "piped") == data);
    EXPECT_TRUE(e2e::read_file(drive_ / "COPY.BIN") == data);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"get", "C:\\*.BIN", "-"}, std::vector<std::string>{"get", "-c", "C:\\PIPE.BIN", "-"},
          std::vector<std::string>{"put", "-", "C:\\"}, std::vector<std::string>{"put", "-"}}) {
        r = client(args);
        EXPECT_EQ(r.status, 2) << args[0] << " " << args.back() << ": " << r.err;
    }
}

// The LISTs of arg in the server's log (debug level 5) whose stream went
// out whole: not followed by the server's note that the client declined it
// before the next command.
size_t whole_listings(const std::vector<std::string>& log, const std::string& arg)
{
    size_t n = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        size_t k = log[i].find("List > ");
        if (k == std::string::npos || log[i].substr(k + 7) != arg)
            continue;
        bool declined = false;
        for (size_t j = i + 1; j < log.size() && log[j].find(" > ") == std::string::npos; ++j)
            declined |= log[j].find("Initial byte receive error!") != std::string::npos;
        n += !declined;
    }
    return n;
}

TEST_F(ClientE2E, WhatAPathIsIsLearntWithoutListingIt)
{
    stop_server();
    opt_.debug = 5;
    start_server();
    for (int i = 0; i < 300; ++i)
        write_file(drive_ / "BIG" / ("F" + std::to_string(i) + ".TXT"), "x");
    write_file(drive_ / "BIG" / "SUB" / "A.TXT", "in sub");
    write_file(local_ / "ONE.BIN", "one");
    write_file(local_ / "d" / "TWO.BIN", "two");
    struct Case {
        std::vector<std::string> args;
        int status;
        fs::path lands;   // what the command makes, "" for none
    } cases[] = {
        {{"put", "ONE.BIN", "C:\\BIG"}, 0, drive_ / "BIG" / "ONE.BIN"},
        {{"put", "-r", "d", "C:\\BIG"}, 0, drive_ / "BIG" / "d" / "TWO.BIN"},
        {{"get", "-r", "C:\\BIG\\SUB", "sub"}, 0, local_ / "sub" / "A.TXT"},
        {{"get", "C:\\BIG"}, 1, ""},
        {{"put", "-", "C:\\BIG"}, 1, ""},
    };
    for (const Case& c : cases) {
        Outcome r = client(c.args, 60000, (local_ / "ONE.BIN").string());
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args.back() << ": " << r.err;
        if (!c.lands.empty())
            EXPECT_TRUE(fs::exists(c.lands)) << c.lands;
    }
    EXPECT_NE(client({"get", "C:\\BIG"}).err.find("is a directory"), std::string::npos);
    // Each asked whether BIG is a directory; the last note is in the log
    // once six of them are.
    auto declines = [&]() {
        auto log = server_.log();
        return std::count_if(log.begin(), log.end(),
                             [](const std::string& l) { return l.find("Initial byte receive error!") != std::string::npos; });
    };
    for (int i = 0; i < 100 && declines() < 6; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto log = server_.log();
    EXPECT_EQ(whole_listings(log, "\\C:\\BIG"), 0u) << "BIG's listing went on the line";
    // The tree itself is listed: it is what get -r copies.
    EXPECT_EQ(whole_listings(log, "\\C:\\BIG\\SUB"), 1u);
}

TEST_F(ClientE2E, ShellRunsAScriptOnOneConnection)
{
    write_file(local_ / "local.txt", "shell data\n");
    write_file(local_ / "one.c", "1");
    write_file(local_ / "two.c", "22");
    fs::path script = root_ / "script";
    std::ofstream(script) << "cd C:\\\nmkdir SH\ncd sh\nput local.txt\nls -l\nget LOCAL.TXT back.txt\n"
                             "stat local.txt\npwd\nmput *.c\nlcd ..\nlpwd\nlcd local\nmget 'C:\\SH\\*.C'\n"
                             "!echo from-the-shell\nget --continue LOCAL.TXT\n";
    Outcome r = client({"shell"}, 60000, script.string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::read_file(drive_ / "SH" / "local.txt"), "shell data\n");
    EXPECT_EQ(e2e::read_file(drive_ / "SH" / "two.c"), "22");
    EXPECT_EQ(e2e::read_file(local_ / "back.txt"), "shell data\n");
    EXPECT_NE(r.out.find("local.txt"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("C:\\sh\\local.txt\t11\t"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nC:\\sh\n"), std::string::npos) << r.out;   // pwd without the wire form's backslash
    EXPECT_NE(r.out.find(root_.string() + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("from-the-shell\n"), std::string::npos) << r.out;
}

// A script stops at its first failing command with a non-zero status, as
// sftp -b does; -k goes on and still reports the failure.
TEST_F(ClientE2E, ShellScriptStopsAtTheFirstFailure)
{
    fs::path script = root_ / "script";
    std::ofstream(script) << "mkdir C:\\A\ncd C:\\NOPE\nmkdir C:\\B\nls -x\nmkdir C:\\C\n";
    Outcome r = client({"shell"}, 60000, script.string());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cd C:\\NOPE: no such folder"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_directory(drive_ / "A"));
    EXPECT_FALSE(fs::exists(drive_ / "B"));

    r = client({"shell", "-k"}, 60000, script.string());
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(fs::is_directory(drive_ / "B"));
    EXPECT_TRUE(fs::is_directory(drive_ / "C"));
    EXPECT_NE(r.err.find("-x"), std::string::npos) << r.err;   // ls -x is an error, in the shell as on the command line
}

// Masks on the server's side (DOS rules: * and ?, letter case ignored);
// the local side's names come expanded by the user's shell.
TEST_F(ClientE2E, WildcardsOnBothSides)
{
    write_file(drive_ / "DOCS" / "ONE.TXT", "1");
    write_file(drive_ / "DOCS" / "two.txt", "22");
    write_file(drive_ / "DOCS" / "THREE.DOC", "333");
    fs::create_directories(drive_ / "DOCS" / "SUB.TXT");
    fs::create_directories(local_ / "into");

    EXPECT_OK(client({"get", "C:\\DOCS\\*.TXT", "into"}));
    EXPECT_EQ(e2e::read_file(local_ / "into" / "ONE.TXT"), "1");
    EXPECT_EQ(e2e::read_file(local_ / "into" / "two.txt"), "22");
    EXPECT_FALSE(fs::exists(local_ / "into" / "THREE.DOC"));
    EXPECT_FALSE(fs::exists(local_ / "into" / "SUB.TXT"));   // a directory only with -r

    Outcome r = client({"ls", "C:\\DOCS\\t*.???"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "THREE.DOC\ntwo.txt\n");

    write_file(local_ / "a.c", "a");
    write_file(local_ / "b.c", "bb");
    fs::create_directories(drive_ / "SRC");
    r = client({"put", "a.c", "b.c", "C:\\SRC\\"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::read_file(drive_ / "SRC" / "b.c"), "bb");
    EXPECT_NE(r.err.find("put: 2 files, 3 bytes in"), std::string::npos) << r.err;   // the summary line
    EXPECT_EQ(client({"-q", "put", "-f", "a.c", "C:\\SRC\\"}).err, "");

    EXPECT_OK(client({"rm", "C:\\SRC\\*.C"}));
    EXPECT_TRUE(fs::is_empty(drive_ / "SRC"));

    // A mask that matches nothing, and a drive or folder that is not there.
    expect_one_line_failure(client({"rm", "C:\\SRC\\*.C"}), "rm C:\\SRC\\*.C: no match");
    expect_one_line_failure(client({"get", "C:\\DOCS\\*.EXE", "into"}), "no match");
    expect_one_line_failure(client({"ls", "Q:\\"}), "ls Q:\\: no such drive Q:");
    expect_one_line_failure(client({"ls", "C:\\NOPE"}), "no such folder");
    expect_one_line_failure(client({"mkdir", "C:\\NEW\\SUB"}), "no such folder C:\\NEW");
    expect_one_line_failure(client({"rm", "C:\\DOCS"}), "directory not empty");
    EXPECT_OK(client({"attrib", "+r", "C:\\DOCS\\ONE.TXT"}));
    expect_one_line_failure(client({"rm", "C:\\DOCS\\ONE.TXT"}), "rm C:\\DOCS\\ONE.TXT: read-only file");
    expect_one_line_failure(client({"stat", "C:\\DOCS\\NONE.TXT"}), "no such file");
}

// Ctrl-C ends the client with 130: in the middle of a download, and while a
// listen: line waits for its server.
TEST_F(ClientE2E, CtrlCEndsWith130)
{
    std::mt19937 rng(9);
    write_file(drive_ / "BIG.BIN", random_bytes(rng, 1u << 20));
    fs::path out = root_ / "get.out", err = root_ / "get.err";
    pid_t get = spawn(argv_of({"get", "C:\\BIG.BIN", "big.bin"}), local_.string(), out.string(), err.string());
    ASSERT_GT(get, 0);
    auto end = Clock::now() + std::chrono::seconds(120);
    std::error_code ec;
    while (Clock::now() < end && (fs::file_size(local_ / "big.bin", ec) == 0 || ec))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Held while the signal is sent, so the transfer cannot end first.
    kill(get, SIGSTOP);
    kill(get, SIGINT);
    kill(get, SIGCONT);
    EXPECT_EQ(wait_for(get, 30000), 130) << e2e::read_file(err);
    EXPECT_NE(e2e::read_file(err).find("interrupted"), std::string::npos) << e2e::read_file(err);
    EXPECT_OK(client({"ping"}));   // the server is ready for the next client

    int port = e2e::free_port();
    ASSERT_GT(port, 0);
    std::string spec = "listen:127.0.0.1:" + std::to_string(port);
    pid_t wait = spawn({COMDRIVE_PATH, "-l", spec, "ping"}, local_.string(), out.string(), err.string());
    // Once it listens (a connection of ours would be taken for the server).
    end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end && !listening(port))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(listening(port));
    kill(wait, SIGINT);
    EXPECT_EQ(wait_for(wait, 30000), 130) << e2e::read_file(err);
}

// A line where no server answers is no blank screen: after a second the
// client says what it waits for.
TEST_F(ClientE2E, ASilentLineSaysWhatItWaitsFor)
{
    if (!e2e::Pane::available())
        GTEST_SKIP() << "tmux is not installed";
    int port = e2e::free_port();
    ASSERT_GT(port, 0);
    std::string spec = "listen:127.0.0.1:" + std::to_string(port);
    e2e::Pane pane;
    ASSERT_TRUE(pane.start(std::string(COMDRIVE_PATH) + " -l " + spec + " ls", 100, 10));
    EXPECT_TRUE(pane.wait_for("waiting for the server on " + spec + "...")) << pane.screen();
}

// The shell on a real terminal (tmux): completion of a remote name, the
// history, and the history file.
TEST_F(ClientE2E, ShellOnATerminalCompletesAndRemembers)
{
    if (!e2e::Pane::available())
        GTEST_SKIP() << "tmux is not installed";
    fs::create_directories(drive_ / "PROJECTS" / "ALPHA");
    write_file(drive_ / "PROJECTS" / "ALPHA" / "NOTES.TXT", "n");
    e2e::Pane pane;
    std::string shell = "env HOME=" + root_.string() + " " + COMDRIVE_PATH + " -l " + link_ + " shell";
    // 40 columns: the long line below wraps.
    ASSERT_TRUE(pane.start(shell, 40, 30));
    // capture-pane drops blanks at the ends of lines: the texts looked for
    // do not end in one.
    auto screen = [&] { return pane.screen(); };
    auto wait_for_text = [&](const std::string& text) {
        if (pane.wait_for(text))
            return true;
        ADD_FAILURE() << "no '" << text << "' on the screen:\n" << screen();
        return false;
    };
    ASSERT_TRUE(wait_for_text("\\>"));
    pane.keys("'cd c:/proj' Tab");
    EXPECT_TRUE(wait_for_text("cd c:/PROJECTS\\"));
    pane.keys("'al' Tab Enter");
    EXPECT_TRUE(wait_for_text("C:\\PROJECTS\\ALPHA>"));
    pane.keys("'ls' Enter");
    EXPECT_TRUE(wait_for_text("NOTES.TXT"));
    pane.keys("Up Up C-a 'x' C-e Enter");
    EXPECT_TRUE(wait_for_text("unknown command 'xcd'"));
    // A line wider than the terminal, edited in its middle, is on the screen
    // once, wrapped, without stale copies of the prompt or the line.
    std::string tail(50, 'A');
    pane.keys("C-l 'ls C:/DOCS/" + tail + "' Left Left Left Left 'xyz'");
    std::string wanted = "ls C:/DOCS/" + tail.substr(0, 46) + "xyz" + tail.substr(46);
    auto flat = [&] {
        std::string s = screen(), f;
        for (char ch : s)
            if (ch != '\n')
                f += ch;
        return f;
    };
    auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until && flat().find(wanted) == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string f = flat();
    EXPECT_NE(f.find(wanted), std::string::npos) << screen();
    EXPECT_EQ(f.find("ls C:/DOCS/"), f.rfind("ls C:/DOCS/")) << screen();
    EXPECT_EQ(f.find("ALPHA>"), f.rfind("ALPHA>")) << screen();
    pane.keys("C-u 'quit' Enter");
    pane.wait_gone();
    pane.kill();
    std::string hist = e2e::read_file(root_ / ".comdrive_history");
    EXPECT_NE(hist.find("ls\n"), std::string::npos) << hist;
    EXPECT_NE(hist.find("quit"), std::string::npos) << hist;
}

TEST_F(ClientE2E, TcpLineToAListeningServer)
{
    stop_server();
    int port = e2e::free_port();
    ASSERT_GT(port, 0);
    configure("listen:127.0.0.1:" + std::to_string(port));
    link_ = "tcp:127.0.0.1:" + std::to_string(port);
    start_server();

    std::mt19937 rng(3);
    std::string data = random_bytes(rng, 50000);
    write_file(local_ / "t.bin", data);
    EXPECT_OK(client({"put", "t.bin", "C:\\"}));
    EXPECT_OK(client({"get", "C:\\T.BIN", "t2.bin"}));
    EXPECT_EQ(e2e::read_file(local_ / "t2.bin"), data);
    Outcome r = client({"ls", "C:\\"});
    EXPECT_NE(r.out.find("t.bin"), std::string::npos) << r.out << r.err;
}

// The client listens and the server's COM port connects to it.
TEST_F(ClientE2E, ListenLineTakesTheServersConnection)
{
    stop_server();
    int port = e2e::free_port();
    ASSERT_GT(port, 0);
    configure("tcp:127.0.0.1:" + std::to_string(port));
    link_ = "listen:127.0.0.1:" + std::to_string(port);
    start_server();
    write_file(drive_ / "L.TXT", "over listen");
    EXPECT_OK(client({"get", "C:\\L.TXT", "l.txt"}));
    EXPECT_EQ(e2e::read_file(local_ / "l.txt"), "over listen");
}

// Through the line simulator paced at a speed the client is not told (no
// -b: it takes 115200 and finds out): bodies and time limits follow the rate
// it measures, both ways. The server's buffer at 9600 is small because the
// server itself waits only 5 s for the answer to a body it sends.
TEST_F(ClientE2E, PacedLinesSlowerThanAssumedWorkBothWays)
{
    struct Case {
        unsigned baud, buffer;
        size_t size;
    } cases[] = {{38400, 16384, 64 * 1024}, {9600, 2048, 12 * 1024}};
    std::mt19937 rng(13);
    for (const auto& c : cases) {
        stop_server();
        configure("pty:" + link_, c.baud, c.buffer);
        start_server();
        std::string paced = (root_ / "paced").string();
        fs::remove(paced);
        pid_t sim = spawn({LINESIM_PATH, "--a", "open:" + link_, "--b", "pty:" + paced, "--baud", std::to_string(c.baud)},
                          "", (root_ / "sim.out").string(), (root_ / "sim.err").string());
        ASSERT_GT(sim, 0);
        for (int i = 0; i < 1000 && !fs::exists(paced); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::string down = random_bytes(rng, c.size), up = random_bytes(rng, c.size);
        write_file(drive_ / "DOWN.BIN", down);
        write_file(local_ / "up.bin", up);
        auto run = [&](const std::vector<std::string>& args) {
            std::vector<std::string> a = {COMDRIVE_PATH, "-l", paced};
            a.insert(a.end(), args.begin(), args.end());
            pid_t pid = spawn(a, local_.string(), (root_ / "paced.out").string(), (root_ / "paced.err").string());
            int status = wait_for(pid, 300000);
            EXPECT_EQ(status, 0) << c.baud << ": " << e2e::read_file(root_ / "paced.err");
        };
        run({"put", "up.bin", "C:\\"});
        run({"get", "C:\\DOWN.BIN", "down.bin"});
        EXPECT_TRUE(e2e::read_file(drive_ / "up.bin") == up) << c.baud;
        EXPECT_TRUE(e2e::read_file(local_ / "down.bin") == down) << c.baud;
        kill(sim, SIGTERM);
        wait_for(sim, 10000);
        fs::remove(drive_ / "up.bin");
    }
}

TEST_F(ClientE2E, TreesGoBothWaysByteForByteWithTheirDates)
{
    std::mt19937 rng(11);
    fs::path tree = local_ / "tree";
    size_t files = 0;
    // Mostly small files, and a few that take several blocks.
    const size_t sizes[] = {0, 1, 17, 511, 1500, 4000, 31744, 31745, 70000};
    for (int d = 0; d < 15; ++d) {
        fs::path dir = tree / ("dir" + std::to_string(d)) / (d % 3 ? "sub" : "");
        for (int f = 0; f < 20; ++f) {
            size_t n = f == 19 && d % 3 == 0 ? sizes[6 + rng() % 3] : sizes[rng() % 6];
            time_t when = 400000000 + static_cast<time_t>(rng() % 1300000000);
            write_file(dir / ("F" + std::to_string(f) + (f % 2 ? ".TXT" : ".dat")), random_bytes(rng, n), when);
            ++files;
        }
    }
    ASSERT_EQ(files, 300u);

    Outcome r = client({"put", "-r", "tree", "C:\\"}, 240000);
    ASSERT_EQ(r.status, 0) << r.err;
    r = client({"get", "-r", "C:\\tree", "back"}, 240000);
    ASSERT_EQ(r.status, 0) << r.err;

    size_t checked = 0;
    for (const auto& e : fs::recursive_directory_iterator(tree)) {
        if (!e.is_regular_file())
            continue;
        fs::path rel = fs::relative(e.path(), tree);
        for (const fs::path& copy : {drive_ / "tree" / rel, local_ / "back" / rel}) {
            ASSERT_TRUE(fs::exists(copy)) << copy;
            EXPECT_EQ(e2e::read_file(copy), e2e::read_file(e.path())) << copy;
            EXPECT_LE(std::abs(mtime_of(copy) - mtime_of(e.path())), 2) << copy;
        }
        ++checked;
    }
    EXPECT_EQ(checked, files);
}

TEST_F(ClientE2E, DownloadCutByKillingTheServerIsFinishedWithGetC)
{
    // Large enough that the download is caught in the middle: once a part
    // has come the client is held (SIGSTOP) while the server is killed, so
    // the cut does not depend on how fast the line is.
    std::mt19937 rng(5);
    std::string data = random_bytes(rng, 1u << 20);
    write_file(drive_ / "BIG.BIN", data);

    fs::path out = root_ / "get.out", err = root_ / "get.err";
    pid_t get = spawn(argv_of({"get", "C:\\BIG.BIN", "big.bin"}), local_.string(), out.string(), err.string());
    ASSERT_GT(get, 0);
    auto end = Clock::now() + std::chrono::seconds(120);
    uintmax_t have = 0;
    while (Clock::now() < end) {
        std::error_code ec;
        have = fs::file_size(local_ / "big.bin", ec);
        if (!ec && have >= 40000)
            break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    kill(get, SIGSTOP);
    kill_server();
    kill(get, SIGCONT);
    int status = wait_for(get, 30000);
    EXPECT_NE(status, 0) << "the download should have failed";
    EXPECT_NE(e2e::read_file(err).find("get C:\\BIG.BIN"), std::string::npos) << e2e::read_file(err);
    have = fs::file_size(local_ / "big.bin");
    ASSERT_GT(have, 0u);
    ASSERT_LT(have, data.size());

    start_server();
    Outcome r = client({"get", "-c", "C:\\BIG.BIN", "big.bin"}, 240000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(e2e::read_file(local_ / "big.bin") == data) << "the continued file differs";
}

TEST(ClientUsage, TopLevelHelpVersionAndUsage)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;   // expected on standard output, or with status 2 on standard error
    } cases[] = {
        {{"--help"}, 0, "Usage: comdrive"},
        {{"-h"}, 0, "Subcommands:"},
        {{"-l", "/dev/null", "--help"}, 0, "Usage: comdrive"},
        {{"--version"}, 0, "comdrive " COMDRIVE_VERSION},
        {{}, 2, "Usage: comdrive"},
        {{"help"}, 0, "Subcommands:"},
        {{"help", "get"}, 0, "REMOTE"},
        {{"help", "frob"}, 2, "no command 'frob'"},
        {{"-l", "/dev/null", "ls", "-x"}, 2, "-x"},
    };
    for (const auto& c : cases) {
        char o[] = "/tmp/comdrive-top-XXXXXX";
        char e[] = "/tmp/comdrive-top-XXXXXX";
        close(mkstemp(o));
        close(mkstemp(e));
        std::vector<std::string> argv = {COMDRIVE_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        pid_t pid = spawn(argv, "", o, e);
        std::string shown = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(wait_for(pid, 10000), c.status) << shown;
        std::string text = e2e::read_file(c.status == 2 ? e : o);
        EXPECT_NE(text.find(c.out), std::string::npos) << shown << ": " << text;
        unlink(o);
        unlink(e);
    }
}

TEST(ClientUsage, HelpForEveryCommandAndUsageErrors)
{
    for (const char* c : {"ls", "get", "put", "stat", "rm", "mkdir", "mv", "cp", "attrib", "touch", "ping", "bye",
                          "shell"}) {
        char tmpl[] = "/tmp/comdrive-help-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        pid_t pid = spawn({COMDRIVE_PATH, c, "--help"}, "", tmpl, "/dev/null");
        EXPECT_EQ(wait_for(pid, 10000), 0) << c;
        EXPECT_NE(e2e::read_file(tmpl).find("Usage"), std::string::npos) << c;
        unlink(tmpl);
    }
    // No line, an unknown command, a missing argument, a line that is not there.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* text;
    } cases[] = {
        {{COMDRIVE_PATH, "ls"}, 2, "no line given"},
        {{COMDRIVE_PATH, "-l", "/dev/null/none", "frob"}, 2, "frob"},
        {{COMDRIVE_PATH, "-l", "/tmp", "get"}, 2, "REMOTE"},
        {{COMDRIVE_PATH, "-l", "/nonexistent/line", "ping"}, 1, "/nonexistent/line"},
        {{COMDRIVE_PATH, "-l", "/dev/null", "ping"}, 1, "not a serial device"},
        {{COMDRIVE_PATH, "-l", "tcp:nohostport", "ping"}, 1, "tcp:HOST:PORT"},
    };
    unsetenv("COMDRIVE_LINE");
    for (const auto& c : cases) {
        char tmpl[] = "/tmp/comdrive-usage-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        pid_t pid = spawn(c.args, "", "/dev/null", tmpl);
        EXPECT_EQ(wait_for(pid, 10000), c.status) << c.args.back();
        std::string err = e2e::read_file(tmpl);
        EXPECT_NE(err.find(c.text), std::string::npos) << err;
        unlink(tmpl);
    }
}

} // namespace
