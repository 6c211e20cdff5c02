// The comdrive binary against a scripted server that does not keep to the
// protocol, or says what the real one says about files it cannot serve.
//   Downloads: a body past the announced size stops the transfer, a stream
//              that ends short of it fails; both exit 1 and keep no byte
//              beyond the announced size.
//   Listings:  endless entries and an endless line fail at their limits.
//   Connect:   a server that answers '<' for ever is given up on at the
//              --timeout limit (ping, ls and mount alike).
//   Names:     raw C1 bytes (CSI 0x9B, OSC 0x9D) in names come out escaped.
//   Sizes:     4294967295, the listing's "too large", is said in words by
//              ls -l and get, and is EOVERFLOW in the mount.
//   Refusals:  a read-only drive (its attribute in the top level) and a
//              refused command on a writable one are told apart, in the
//              client's words and as the mount's modes and EROFS.
//   Line:      a port outside 1-65535 is refused; a line locked by another
//              program names its pid.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "tests/support/e2e_process.h"
#include "tests/support/e2e_server.h"
#include "tests/support/fixtures.h"
#include "tests/support/hostile_server.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using e2e::HostileServer;

struct Outcome {
    int status = -1;   // -1: it had to be killed
    std::string out, err;
};

// Runs comdrive with args in dir; killed after ms.
Outcome Comdrive(const std::string& dir, const std::vector<std::string>& args, int ms = 120000)
{
    std::vector<std::string> argv = {COMDRIVE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome r;
    pid_t pid = e2e::spawn(argv, dir, dir + "/out", dir + "/err");
    if (pid <= 0)
        return r;
    r.status = e2e::wait_for(pid, ms);
    r.out = e2e::read_file(dir + "/out");
    r.err = e2e::read_file(dir + "/err");
    return r;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A listing body: the lines as the server writes them.
proto::Bytes Lines(const std::vector<std::string>& lines)
{
    std::string s;
    for (const auto& l : lines)
        s += l + "\r\n";
    return proto::bytes(s);
}

// The server's side of a small drive: LIST answers from listings (one body
// each), everything else from more (nullptr: the usual answers).
HostileServer::Script Drive(std::map<std::string, std::vector<std::string>> listings,
                            HostileServer::Script more = nullptr)
{
    return [listings, more](HostileServer& h, const proto::Block& b) {
        std::string arg(b.body.begin(), b.body.end());
        arg = arg.substr(0, arg.find('\0'));
        if (b.cmd == 'L') {
            auto it = listings.find(arg);
            if (it == listings.end())
                return false;
            h.send(proto::ESC);
            proto::Bytes body = Lines(it->second);
            h.stream("-1", [&](size_t i) { return i == 0 ? std::optional<proto::Bytes>(body) : std::nullopt; });
            return true;
        }
        return more && more(h, b);
    };
}

class Hostile : public ::testing::Test {
protected:
    void Start(HostileServer::Script script)
    {
        server_ = std::make_unique<HostileServer>(std::move(script));
        ASSERT_TRUE(server_->ok()) << "no pseudo-terminal";
    }
    Outcome Client(std::vector<std::string> args, int ms = 120000)
    {
        args.insert(args.begin(), {"-l", server_->path()});
        return Comdrive(dir_.path(), args, ms);
    }
    fixtures::TempDir dir_{"comdrive_hostile"};
    std::unique_ptr<HostileServer> server_;
};

// GET C:\F.BIN streams what a case says: the size block's text and bodies.
TEST_F(Hostile, ADownloadLongerOrShorterThanAnnouncedFails)
{
    struct Case {
        const char* what;
        std::string size;
        size_t bodies;        // SIZE_MAX: without end (bounded here, so a client that never stops ends too)
        size_t body_length;
        int status;
        const char* says;
        size_t kept_at_most;  // bytes of the local file afterwards
    } cases[] = {
        {"as announced", "5", 1, 5, 0, "", 5},
        {"5 announced, bodies without end", "5", SIZE_MAX, 4096, 1, "more than the 5 bytes it announced", 5},
        {"5 announced, ten full bodies", "5", 10, 31744, 1, "more than the 5 bytes it announced", 5},
        {"100000 announced, 5 sent", "100000", 1, 5, 1, "ended after 5 of the 100000 bytes", 5},
        {"1000 announced, none sent", "1000", 0, 0, 1, "ended after 0 of the 1000 bytes", 0},
        {"no size for a file", "-1", 3, 100, 1, "announced no size", 0},
    };
    size_t acked = 0;
    std::string size;
    size_t bodies = 0, length = 0;
    Start([&](HostileServer& h, const proto::Block& b) {
        if (b.cmd != 'G')
            return false;
        h.send(proto::ESC);
        acked = h.stream(size, [&](size_t i) -> std::optional<proto::Bytes> {
            // Without end, as far as a test may go: 2000 bodies are far past any limit.
            if (i >= std::min<size_t>(bodies, 2000))
                return std::nullopt;
            return proto::Bytes(length, static_cast<uint8_t>('a' + i % 26));
        });
        return true;
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size = c.size;
        bodies = c.bodies;
        length = c.body_length;
        std::string local = dir_.path() + "/F.BIN";
        fs::remove(local);
        Outcome r = Client({"get", "C:\\F.BIN", local});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(Has(r.err, c.says)) << r.err;
        std::error_code ec;
        uintmax_t kept = fs::exists(local) ? fs::file_size(local, ec) : 0;
        EXPECT_LE(kept, c.kept_at_most);
        if (c.status == 0)
            EXPECT_EQ(e2e::read_file(local), "aaaaa");
        if (c.bodies == SIZE_MAX)
            EXPECT_EQ(acked, 0u) << "the first body past the size ends the transfer";
    }
}

// A listing without end, in entries or in one line, fails at its limits.
TEST_F(Hostile, AListingWithoutEndFailsAtItsLimits)
{
    bool one_line = false;
    Start([&](HostileServer& h, const proto::Block& b) {
        if (b.cmd != 'L')
            return false;
        h.send(proto::ESC);
        h.stream("-1", [&](size_t i) -> std::optional<proto::Bytes> {
            if (i >= 2000)   // 200000 entries, or a line of 8 MB
                return std::nullopt;
            if (one_line)
                return proto::Bytes(4000, 'A');
            std::string s;
            for (int k = 0; k < 100; ++k)
                s += "F" + std::to_string(i * 100 + k) + ".TXT\t1\t20010101000000\t32\r\n";
            return proto::bytes(s);
        });
        return true;
    });
    for (bool line : {false, true}) {
        one_line = line;
        Outcome r = Client({"ls", "C:\\"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(Has(r.err, line ? "a listing line is longer than 1024 bytes"
                                    : "the listing has more than 100000 entries"))
            << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

// '<' once every 100 ms, for as long as anyone listens: every command that
// connects gives up at its limit and says so.
TEST_F(Hostile, ConnectGivesUpAtItsLimitWhateverTheServerSends)
{
    Start([](HostileServer& h, const proto::Block& b) {
        if (b.cmd != 'C')
            return false;
        for (int i = 0; i < 1200 && !h.stopping(); ++i) {
            h.send('<');
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    });
    std::string mnt = dir_.mkdir("mnt");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-t", "2", "ping"},
                                                 std::vector<std::string>{"--timeout", "2", "ls", "C:\\"},
                                                 std::vector<std::string>{"-t", "2", "mount", "-f", mnt}}) {
        Outcome r = Client(args);
        EXPECT_EQ(r.status, 1) << args[2] << ": " << r.err;
        EXPECT_TRUE(Has(r.err, "no answer from the server within 2 s")) << r.err;
    }
}

TEST_F(Hostile, RawC1BytesInNamesAreEscaped)
{
    Start(Drive({{"\\C:\\", {"A\x9B" "2J.TXT\t1\t20010101000000\t32", "B\x9D" "0;X\x07.TXT\t1\t20010101000000\t32"}}}));
    for (const char* lang : {"C", "C.UTF-8"}) {
        setenv("LC_ALL", lang, 1);
        for (bool long_form : {false, true}) {
            Outcome r = Client(long_form ? std::vector<std::string>{"ls", "-l", "C:\\"}
                                         : std::vector<std::string>{"ls", "C:\\"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(Has(r.out, "A\\2332J.TXT")) << r.out;
            EXPECT_TRUE(Has(r.out, "B\\2350;X\\007.TXT")) << r.out;
            for (unsigned char c : r.out)
                EXPECT_FALSE((c >= 0x80 && c <= 0x9F) || (c < 0x20 && c != '\n')) << lang << ": " << r.out;
        }
    }
    unsetenv("LC_ALL");
}

// What the server says of a file of 4 GiB or more: the listing's
// 4294967295, and 'U' to GET and GETSIZE.
TEST_F(Hostile, AFileTooLargeForTheProtocolIsSaidSo)
{
    Start(Drive({{"\\", {"C:\\"}}, {"\\C:\\", {"BIG.BIN\t4294967295\t20010101000000\t32", "S.TXT\t3\t20010101000000\t32"}}}));
    Outcome r = Client({"ls", "-l", "C:\\"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "too large for the protocol 2001-01-01 00:00:00 BIG.BIN")) << r.out;
    EXPECT_FALSE(Has(r.out, "4294967295")) << r.out;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"get", "C:\\BIG.BIN", dir_.path()},
                                                 std::vector<std::string>{"stat", "C:\\BIG.BIN"}}) {
        r = Client(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(Has(r.err, "too large for the protocol")) << args[0] << ": " << r.err;
    }
}

// The top level marks C: read-only; D: is writable, yet the server answers
// 'U' to every change (a command disabled there).
TEST_F(Hostile, AReadOnlyDriveAndARefusedCommandAreToldApart)
{
    Start(Drive({{"\\", {"C:\\\t0\t19800101000000\t17", "D:\\"}},
                 {"\\C:\\", {"A.TXT\t3\t20010101000000\t32"}},
                 {"\\D:\\", {"A.TXT\t3\t20010101000000\t32"}}}));
    std::string local = dir_.write("up.txt", "up");
    Outcome top = Client({"ls", "-l"});
    EXPECT_EQ(top.status, 0) << top.err;
    EXPECT_TRUE(Has(top.out, "drive   r--- C:\\")) << top.out;
    EXPECT_TRUE(Has(top.out, "drive   ---- D:\\")) << top.out;
    struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"rm", "C:\\A.TXT"}, "drive C: is read-only on the server"},
        {{"mkdir", "C:\\NEW"}, "drive C: is read-only on the server"},
        {{"put", local, "C:\\UP.TXT"}, "drive C: is read-only on the server"},
        {{"touch", "C:\\A.TXT"}, "drive C: is read-only on the server"},
        {{"cp", "D:\\A.TXT", "C:\\B.TXT"}, "drive C: is read-only on the server"},
        {{"rm", "D:\\A.TXT"}, "the server refused the command (it may be disabled there)"},
        {{"mkdir", "D:\\NEW"}, "the server refused the command (it may be disabled there)"},
        {{"put", local, "D:\\UP.TXT"}, "the server refused the command (it may be disabled there)"},
        {{"bye"}, "the server refused the command (it may be disabled there)"},
    };
    for (const auto& c : cases) {
        Outcome r = Client(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_TRUE(Has(r.err, c.says)) << c.args[0] << " " << c.args.back() << ": " << r.err;
    }
}

std::string FuseMissing()
{
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return "/dev/fuse cannot be opened";
    close(fd);
    return access("/usr/bin/fusermount3", X_OK) == 0 || access("/bin/fusermount3", X_OK) == 0
               ? ""
               : "fusermount3 is missing";
}

bool Mounted(const std::string& path)
{
    std::string table = e2e::read_file("/proc/self/mountinfo");
    return Has(table, " " + path + " ") && Has(table, "fuse.comdrive");
}

// The same server facts through the mount: a read-only drive has no write
// bits and refuses an open for writing at once; the too-large file has no
// size rather than a wrong one.
TEST_F(Hostile, TheMountShowsReadOnlyDrivesAndFilesTooLarge)
{
    std::string why = FuseMissing();
    if (!why.empty())
        GTEST_SKIP() << why;
    Start(Drive({{"\\", {"C:\\\t0\t19800101000000\t17", "D:\\"}},
                 {"\\C:\\", {"A.TXT\t3\t20010101000000\t32", "SUB\\\t0\t20010101000000\t16"}},
                 {"\\D:\\", {"BIG.BIN\t4294967295\t20010101000000\t32", "B.TXT\t3\t20010101000000\t32"}}}));
    std::string mnt = dir_.mkdir("mnt");
    std::vector<std::string> argv = {COMDRIVE_PATH, "-l", server_->path(), "mount", "-f", mnt};
    pid_t pid = e2e::spawn(argv, dir_.path(), dir_.path() + "/mount.out", dir_.path() + "/mount.err");
    ASSERT_GT(pid, 0);
    auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end && !Mounted(mnt))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(Mounted(mnt)) << e2e::read_file(dir_.path() + "/mount.err");
    auto sh = [&](const std::string& cmd) {
        Outcome r;
        pid_t p = e2e::spawn({"/bin/sh", "-c", "cd '" + mnt + "' && " + cmd}, "", dir_.path() + "/sh.out",
                             dir_.path() + "/sh.err");
        r.status = e2e::wait_for(p, 120000);
        r.out = e2e::read_file(dir_.path() + "/sh.out");
        r.err = e2e::read_file(dir_.path() + "/sh.err");
        return r;
    };
    Outcome r = sh("stat -c '%n %A' C C/A.TXT C/SUB D D/B.TXT");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "C dr-xr-xr-x\nC/A.TXT -r--r--r--\nC/SUB dr-xr-xr-x\nD drwxr-xr-x\nD/B.TXT -rw-r--r--\n");
    size_t before = server_->commands().size();
    r = sh("echo x >> C/A.TXT");
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(Has(r.err, "Read-only file system")) << r.err;
    for (size_t i = before; i < server_->commands().size(); ++i)
        EXPECT_EQ(server_->commands()[i][0], 'L') << "only listings reach the server: " << server_->commands()[i];
    r = sh("stat D/BIG.BIN");
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(Has(r.err, "Value too large")) << r.err;
    r = sh("ls D");
    EXPECT_EQ(r.out, "B.TXT\nBIG.BIN\n") << r.err;
    e2e::spawn({"/bin/sh", "-c", "fusermount3 -u -z '" + mnt + "'"}, "", "/dev/null", "/dev/null");
    if (e2e::wait_for(pid, 60000) < 0)
        kill(pid, SIGKILL);
}

// CHECKSUM as a server may answer it: with the right sum after some '<'
// (still at work), a wrong sum, or 'I' (no such command). F.BIN is "hello".
TEST_F(Hostile, VerifyResendsOnAWrongChecksumAndSaysOnceWhenThereIsNone)
{
    const std::string hello_crc = "3610a686";   // zlib's CRC-32 of "hello"
    std::string answer;                          // the sum sent, or "I"
    Start([&](HostileServer& h, const proto::Block& b) {
        if (b.cmd == 'G') {
            h.send(proto::ESC);
            h.stream("5\t20200102030405", [](size_t i) {
                return i == 0 ? std::optional<proto::Bytes>(proto::bytes("hello")) : std::nullopt;
            });
            return true;
        }
        if (b.cmd == 'S') {
            h.send(proto::ESC);
            h.send('w');
            while (auto blk = h.read_block(5000)) {
                h.send(proto::ESC);
                if (blk->cmd == 'e')
                    break;
            }
            return true;
        }
        if (b.cmd == 'W') {
            h.send(proto::ESC);
            return true;
        }
        if (b.cmd != 'K')
            return false;
        if (answer == "I") {
            h.send('I');
            return true;
        }
        h.send(proto::ESC);
        if (h.read_byte(5000) != 'w')
            return true;
        h.send(proto::bytes("<<<"));
        h.send(proto::block('K', answer + "\t5\t5\t20200102030405" + std::string(1, '\0')));
        h.read_byte(5000);
        return true;
    });
    std::string local = dir_.path() + "/f.bin";
    std::ofstream(local) << "hello";
    auto count = [&](char letter) {
        size_t n = 0;
        for (const std::string& c : server_->commands())
            n += c[0] == letter;
        return n;
    };
    struct Case {
        const char* what;
        std::string answer;
        std::vector<std::string> args;
        char transfer;
        int status;
        size_t transfers;
        const char* says;
    } cases[] = {
        {"get, the right sum", hello_crc, {"get", "--verify", "C:\\F.BIN", local}, 'G', 0, 1, ""},
        {"get, a wrong sum", "00000000", {"get", "--verify", "C:\\F.BIN", local}, 'G', 1, 2,
         "get C:\\F.BIN: the copy still differs from the server's file"},
        {"put, a wrong sum", "00000000", {"put", "--verify", local, "C:\\F.BIN"}, 'S', 1, 2,
         "put C:\\F.BIN: the server's copy still differs from the local file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answer = c.answer;
        size_t before = count(c.transfer);
        Outcome r = Client(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(count(c.transfer) - before, c.transfers);
        EXPECT_TRUE(Has(r.err, c.says)) << r.err;
    }

    // No CHECKSUM on the server: said once in a session, asked once.
    answer = "I";
    size_t sums = count('K');
    std::string script = dir_.path() + "/script";
    std::ofstream(script) << "get --verify C:\\F.BIN a.bin\nput --verify f.bin C:\\F.BIN\nget --verify C:\\F.BIN b.bin\n";
    pid_t pid = e2e::spawn({COMDRIVE_PATH, "-l", server_->path(), "shell"}, dir_.path(), dir_.path() + "/out",
                           dir_.path() + "/err", script);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(e2e::wait_for(pid, 120000), 0) << e2e::read_file(dir_.path() + "/err");
    std::string err = e2e::read_file(dir_.path() + "/err");
    EXPECT_EQ(err.find("the server cannot check files"), err.rfind("the server cannot check files")) << err;
    EXPECT_TRUE(Has(err, "the server cannot check files")) << err;
    EXPECT_EQ(count('K') - sums, 1u);
}

TEST(ClientLine, PortsOutsideTheRangeAndLockedLinesAreRefusedWithReasons)
{
    fixtures::TempDir dir("comdrive_line");
    for (const char* line : {"tcp:127.0.0.1:99999", "listen:127.0.0.1:99999", "tcp:127.0.0.1:0",
                             "tcp:127.0.0.1:telnet"}) {
        Outcome r = Comdrive(dir.path(), {"-l", line, "-t", "5", "ping"});
        EXPECT_EQ(r.status, 1) << line;
        EXPECT_TRUE(Has(r.err, "the port must be a number from 1 to 65535")) << line << ": " << r.err;
    }
    // The line held with flock, as another comdrive holds it.
    HostileServer h(nullptr);
    ASSERT_TRUE(h.ok());
    int fd = open(h.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    Outcome r = Comdrive(dir.path(), {"-l", h.path(), "ping"});
    close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.err, "in use by ")) << r.err;
    EXPECT_TRUE(Has(r.err, "(pid " + std::to_string(getpid()) + ")")) << r.err;
}

} // namespace
