// The comdrive client against the real server when things go wrong.
//   Output:    names and messages reach the terminal with their control
//              characters escaped (ls, ls -l, stat, error lines).
//   Full disk: put says what the server's answer means and stops at once.
//   Trees:     get -r over a directory the server cannot read exits
//              non-zero and names it.
//   After:     the command after a failed transfer works, though the server
//              was still inside the stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "client/line.h"
#include "client/printable.h"
#include "client/session.h"
#include "client/words.h"
#include "tests/support/e2e_server.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct Outcome {
    int status = -1;        // exit status; -1 when it had to be killed
    std::string out, err;
};

std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the comdrive binary on the server's line in dir; killed after limit_ms.
Outcome Client(const e2e::Server& server, const std::vector<std::string>& args, int limit_ms = 60000)
{
    std::vector<std::string> argv = {COMDRIVE_PATH, "-l", server.line_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out = server.dir() + "/client.out", err = server.dir() + "/client.err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, server.dir().c_str());
    std::vector<char*> cargv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    Outcome r;
    auto t0 = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid <= 0)
        return r;
    int st = 0;
    for (;;) {
        if (waitpid(pid, &st, WNOHANG) == pid) {
            r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            break;
        }
        if (Clock::now() - t0 > std::chrono::milliseconds(limit_ms)) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
}

bool HasControl(const std::string& s)
{
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\n') || c == 0x7F)
            return true;
    return s.find("\xC2\x9B") != std::string::npos;
}

TEST(Printable, ControlCharactersAreEscapedTheRestPasses)
{
    // utf8: how the same text is shown to a UTF-8 terminal and to one in an
    // 8-bit character set, where any byte 0x80 to 0x9F is a C1 control.
    struct {
        std::string in, utf8, eight_bit;
    } cases[] = {
        {"PLAIN.TXT", "PLAIN.TXT", "PLAIN.TXT"},
        {"C:\\DIR\\A B", "C:\\DIR\\A B", "C:\\DIR\\A B"},
        {"\x1b]0;owned\x07", "\\033]0;owned\\007", "\\033]0;owned\\007"},
        {"a\tb\nc\rd", "a\\tb\\nc\\rd", "a\\tb\\nc\\rd"},
        {std::string("nul\0x", 5), "nul\\000x", "nul\\000x"},
        {"del\x7f", "del\\177", "del\\177"},
        {"csi\xC2\x9B" "2J", "csi\\302\\2332J", "csi\\302\\2332J"},   // U+009B in UTF-8
        // Raw CSI and OSC, as a server may list them.
        {"a\x9B" "2Jb\x9D" "0;x\x9C", "a\\2332Jb\\2350;x\\234", "a\\2332Jb\\2350;x\\234"},
        // UTF-8 whose bytes fall in 0x80-0x9F: text to one terminal, controls to the other.
        {"caf\xC3\xA9 \xE2\x94\x80", "caf\xC3\xA9 \xE2\x94\x80", "caf\xC3\xA9 \xE2\\224\\200"},
        // A lead byte without its continuation, and Latin-1 letters, pass.
        {"\xC3" "A \xE9t\xE9", "\xC3" "A \xE9t\xE9", "\xC3" "A \xE9t\xE9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(client::printable(c.in, true), c.utf8) << c.utf8;
        EXPECT_EQ(client::printable(c.in, false), c.eight_bit) << c.eight_bit;
    }
}

class ClientFaults : public ::testing::Test {
protected:
    void Start(long fsize_limit = 0, bool unprivileged = false)
    {
        opt.file_size_limit = fsize_limit;
        opt.unprivileged = unprivileged;
        ASSERT_TRUE(server.start(opt)) << server.error();
    }
    e2e::Server server;
    e2e::ServerOptions opt;
};

// A name the server lists with a C1 control in it, and paths with C0
// controls in the messages about them: nothing raw reaches the terminal.
TEST_F(ClientFaults, ControlCharactersAreEscapedInListingsStatAndErrors)
{
    std::ofstream(server.drive() + "/A\xC2\x9B" "2J.TXT") << "x";
    Start();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"ls", "C:\\"}, std::vector<std::string>{"ls", "-l", "C:\\"}}) {
        Outcome r = Client(server, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("A\\302\\2332J.TXT"), std::string::npos) << r.out;
        EXPECT_FALSE(HasControl(r.out)) << r.out;
    }
    const std::string evil = "C:\\NO\x1b]0;owned\x07";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"stat", evil},
                                                 std::vector<std::string>{"get", evil},
                                                 std::vector<std::string>{"ls", evil + "\\"}}) {
        Outcome r = Client(server, args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("\\033]0;owned\\007"), std::string::npos) << r.err;
        EXPECT_FALSE(HasControl(r.err)) << r.err;
    }
}

// The server's disk takes no more (a file-size limit here): put ends at the
// first answer that says so, in words, and the next command works.
TEST_F(ClientFaults, FullDiskStopsThePutAtOnceAndSaysWhy)
{
    Start(64 * 1024, true);
    std::string big(1 << 20, 'z');
    std::ofstream(server.dir() + "/big.bin", std::ios::binary) << big;
    Outcome r = Client(server, {"put", server.dir() + "/big.bin", "C:\\BIG.BIN"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the server stopped the upload: its disk may be full or the file not writable"),
              std::string::npos)
        << r.err;
    // One answer ends it: no repetitions of a block taken for damaged.
    EXPECT_EQ(r.err.find("damaged"), std::string::npos) << r.err;
    Outcome ls = Client(server, {"ls", "C:\\"});
    EXPECT_EQ(ls.status, 0) << ls.err;
}

// get -r of a tree with a directory the server may not read: everything
// else comes, and the command fails naming what did not.
TEST_F(ClientFaults, RecursiveGetCountsAnUnreadableDirectory)
{
    fs::create_directories(server.drive() + "/TREE/OPEN");
    fs::create_directories(server.drive() + "/TREE/SHUT");
    std::ofstream(server.drive() + "/TREE/OPEN/A.TXT") << "a";
    std::ofstream(server.drive() + "/TREE/SHUT/B.TXT") << "b";
    Start(0, true);
    chmod((server.drive() + "/TREE/SHUT").c_str(), 0311);
    fs::create_directory(server.dir() + "/got");
    Outcome r = Client(server, {"get", "-r", "C:\\TREE", server.dir() + "/got"});
    chmod((server.drive() + "/TREE/SHUT").c_str(), 0755);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("SHUT"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 item failed"), std::string::npos) << r.err;
    EXPECT_EQ(Slurp(server.dir() + "/got/TREE/OPEN/A.TXT"), "a");
}

// A download the client gave up on (the server held still past the client's
// time limit) leaves the server repeating its block; the next command of the
// same session brings it out of the stream and works.
TEST_F(ClientFaults, CommandAfterAFailedTransferWorks)
{
    std::string big(2 << 20, 'b');
    std::ofstream(server.drive() + "/BIG.BIN", std::ios::binary) << big;
    std::ofstream(server.drive() + "/SMALL.TXT") << "small";
    Start();
    std::string err;
    auto line = client::Line::open(server.line_path(), 115200, &err);
    ASSERT_TRUE(line) << err;
    client::Timing t;
    t.block_ms = 1000;
    client::Session session(*line, t);
    ASSERT_TRUE(session.connect());
    pid_t pid = server.pid();
    bool held = false;
    client::SizeInfo info;
    auto st = session.get("C:\\BIG.BIN", 0,
                          [&](const uint8_t*, size_t, std::string*) {
                              if (!held) {
                                  kill(pid, SIGSTOP);   // the next block does not come in time
                                  held = true;
                              }
                              return true;
                          },
                          &info);
    kill(pid, SIGCONT);
    ASSERT_FALSE(st) << "the download was to fail";
    std::string got;
    st = session.get("C:\\SMALL.TXT", 0,
                     [&](const uint8_t* d, size_t n, std::string*) {
                         got.append(reinterpret_cast<const char*>(d), n);
                         return true;
                     },
                     &info);
    EXPECT_TRUE(st) << client::describe(st);
    EXPECT_EQ(got, "small");
}

} // namespace
