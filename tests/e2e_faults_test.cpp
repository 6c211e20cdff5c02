// End-to-end under faults: the real server and the client library, with the
// line simulator between them where the cable itself misbehaves.
// Groups: a noisy line (bit errors); a cable pulled, a peer gone, a TCP peer
// disconnected; the file system saying no; hostile paths.
//
// Divisions: a noisy line, a cable pulled, a peer gone, the file system saying
// no, hostile paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "client/commands.h"
#include "client/line.h"
#include "client/session.h"
#include "client/words.h"
#include "tests/support/e2e_process.h"
#include "tests/support/e2e_server.h"

#ifndef LINESIM_PATH
#define LINESIM_PATH "linesim"
#endif

namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string RandomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = char(rng());
    return s;
}

void WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

// The line simulator between the server's pty and a new pty for the client.
class Sim {
public:
    Sim(const std::string& server_line, const std::string& client_link, std::vector<std::string> args)
        : link_(client_link)
    {
        std::vector<std::string> argv = {LINESIM_PATH, "--a", "open:" + server_line, "--b", "pty:" + client_link};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = fork();
        if (pid_ == 0) {
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, STDERR_FILENO);
            std::vector<char*> cargv;
            for (auto& a : argv)
                cargv.push_back(a.data());
            cargv.push_back(nullptr);
            execv(LINESIM_PATH, cargv.data());
            _exit(127);
        }
        // Generous: only a simulator that never comes up waits 20 s.
        for (int i = 0; i < 2000 && access(link_.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Sim()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool up() const { return access(link_.c_str(), F_OK) == 0; }

private:
    std::string link_;
    pid_t pid_ = -1;
};

// A client session on a line, with waits short enough for tests.
struct ClientEnd {
    explicit ClientEnd(const std::string& spec, client::Timing t = Quick())
    {
        std::string err;
        line = client::Line::open(spec, 115200, &err);
        if (line)
            session = std::make_unique<client::Session>(*line, t);
        error = err;
    }
    static client::Timing Quick()
    {
        client::Timing t;
        t.block_ms = 15000;
        return t;
    }
    client::Status get(const std::string& path, std::string* out, uint64_t offset = 0)
    {
        out->clear();
        client::SizeInfo info;
        return session->get(path, offset,
                            [out](const uint8_t* d, size_t n, std::string*) {
                                out->append(reinterpret_cast<const char*>(d), n);
                                return true;
                            },
                            &info);
    }
    // A download that the client's side cuts after `after` bytes, as a
    // pulled cable or a closed program would.
    client::Status get_cut(const std::string& path, size_t after)
    {
        size_t seen = 0;
        client::SizeInfo info;
        return session->get(path, 0,
                            [&seen, after](const uint8_t*, size_t n, std::string* err) {
                                seen += n;
                                if (seen > after) {
                                    *err = "cable pulled";
                                    return false;
                                }
                                return true;
                            },
                            &info);
    }
    client::Status put(const std::string& path, const std::string& data, bool overwrite,
                       uint64_t offset = 0)
    {
        size_t pos = size_t(offset);
        return session->put(path, offset, overwrite, data.size(), "20200102030405",
                            [&data, &pos](uint8_t* d, size_t max, std::string*) -> long {
                                size_t n = std::min(max, data.size() - pos);
                                memcpy(d, data.data() + pos, n);
                                pos += n;
                                return long(n);
                            });
    }
    std::unique_ptr<client::Line> line;
    std::unique_ptr<client::Session> session;
    std::string error;
};

// ---- a noisy line -----------------------------------------------------------

// At a bit-error rate of 1e-5 every transfer ends with an identical file; a
// transfer reported as successful never leaves a damaged one.
// The server with BufferSize 4096, and the simulator's line at a bit-error
// rate of 1e-5 for the client at cli.
class NoisyLine : public ::testing::Test {
protected:
    void start(const char* seed)
    {
        e2e::ServerOptions opt;
        opt.settings = "BufferSize=4096";
        opt.debug = 2;
        opt.line_spec = "pty:" + server.line_path();
        ASSERT_TRUE(server.start(opt)) << server.error();
        cli = server.dir() + "/client";
        sim = std::make_unique<Sim>(server.line_path(), cli,
                                    std::vector<std::string>{"--unpaced", "--ber", "1e-5", "--seed", seed});
        ASSERT_TRUE(sim->up());
    }
    e2e::Server server;
    std::string cli;
    std::unique_ptr<Sim> sim;
};

TEST_F(NoisyLine, TransfersAtBitErrorRate1e5EndWithIdenticalFiles)
{
    const int rounds = kSanitized ? 4 : 20;
    const size_t size = 1 << 20;
    ASSERT_NO_FATAL_FAILURE(start("7"));
    ClientEnd c(cli);
    ASSERT_TRUE(c.session) << c.error;
    ASSERT_TRUE(c.session->connect()) << "connect";

    // Through the client's file commands, which continue a transfer the line
    // broke (the server gives up on a block after eleven damaged tries).
    std::string local = server.dir() + "/local";
    fs::create_directory(local);
    for (int i = 0; i < rounds; ++i) {
        std::string data = RandomBytes(size, uint32_t(100 + i));
        std::string name = "F" + std::to_string(i) + ".BIN";
        WriteFile(server.drive() + "/" + name, data);
        auto st = client::get_command(*c.session, "C:\\" + name, local + "/" + name, {}, nullptr);
        ASSERT_TRUE(st) << "download " << i << ": " << client::describe(st);
        ASSERT_TRUE(e2e::read_file(local + "/" + name) == data) << "download " << i << " reported success with different bytes";

        std::string up = "U" + std::to_string(i) + ".BIN";
        st = client::put_command(*c.session, local + "/" + name, "C:\\" + up, {}, nullptr);
        ASSERT_TRUE(st) << "upload " << i << ": " << client::describe(st);
        ASSERT_TRUE(e2e::read_file(server.drive() + "/" + up) == data)
            << "upload " << i << " reported success with different bytes";
    }
    EXPECT_GT(c.session->stats().blocks_resent + c.session->stats().damaged_received, 0u)
        << "the line was expected to damage some blocks";
}

// The comdrive binary with --verify on the same noisy line: the checks pass
// (their blocks are repeated as any other) and the files are identical.
TEST_F(NoisyLine, VerifiedTransfersPassAtBitErrorRate1e5)
{
    const int rounds = kSanitized ? 2 : 4;
    ASSERT_NO_FATAL_FAILURE(start("11"));
    std::string local = server.dir() + "/local";
    fs::create_directory(local);
    auto run = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {COMDRIVE_PATH, "-l", cli};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t pid = e2e::spawn(argv, local, local + "/out", local + "/err");
        int status = e2e::wait_for(pid, 300000);
        EXPECT_EQ(status, 0) << args[0] << ": " << e2e::read_file(local + "/err");
    };
    for (int i = 0; i < rounds; ++i) {
        std::string data = RandomBytes(256 * 1024, uint32_t(200 + i));
        std::string name = "V" + std::to_string(i) + ".BIN";
        WriteFile(server.drive() + "/" + name, data);
        run({"get", "--verify", "C:\\" + name, name});
        EXPECT_TRUE(e2e::read_file(local + "/" + name) == data) << "download " << i;
        run({"put", "--verify", name, "C:\\U" + name});
        EXPECT_TRUE(e2e::read_file(server.drive() + "/U" + name) == data) << "upload " << i;
    }
}

// ---- a cable pulled, a peer gone --------------------------------------------

// The cable is pulled for longer than either side waits: the upload fails,
// the server keeps serving once the cable is back, and the upload continued
// with RESTART gives the identical file.
TEST(PulledCable, ServerKeepsServingAndAnUploadContinuesWithRestart)
{
    e2e::Server server;
    e2e::ServerOptions opt;
    opt.settings = "BufferSize=4096";
    opt.debug = 2;
    opt.line_spec = "pty:" + server.line_path();
    ASSERT_TRUE(server.start(opt)) << server.error();
    std::string cli = server.dir() + "/client";
    // 1 Mbaud: the cable goes at 2 s, when part of the file is stored, and comes back at 8 s.
    auto plugged_back = std::chrono::steady_clock::now() + std::chrono::milliseconds(8500);
    Sim sim(server.line_path(), cli, {"--baud", "1000000", "--pull-at", "2", "--pull-for", "6"});
    ASSERT_TRUE(sim.up());
    client::Timing t = ClientEnd::Quick();
    t.block_ms = 2000;
    t.answer_ms = 1000;
    t.pause1_ms = 100;
    t.pause2_ms = 100;
    t.retries = 2;
    ClientEnd c(cli, t);
    ASSERT_TRUE(c.session) << c.error;
    std::string data = RandomBytes(512 * 1024, 5);
    auto st = c.put("C:\\PART.BIN", data, false);
    EXPECT_FALSE(st) << "the upload cannot have finished through a pulled cable";
    ASSERT_TRUE(server.running());

    std::this_thread::sleep_until(plugged_back);
    c.session->timing() = ClientEnd::Quick();
    ASSERT_TRUE(c.session->connect()) << "the server must serve again once the cable is back";
    client::SizeInfo info;
    ASSERT_TRUE(c.session->get_size("C:\\PART.BIN", &info));
    ASSERT_LT(uint64_t(info.size), data.size());
    ASSERT_GT(info.size, 0) << "the first part of the upload should be on the server";
    st = c.put("C:\\PART.BIN", data, false, uint64_t(info.size));
    ASSERT_TRUE(st) << client::describe(st);
    EXPECT_TRUE(e2e::read_file(server.drive() + "/PART.BIN") == data);
}

// The client's pseudo-terminal end is closed in the middle of a download; a
// new client on the same line is served, and an upload cut the same way is
// continued with RESTART to the identical file.
TEST(PulledCable, PeerGoneMidTransferThenTheNextSessionWorks)
{
    e2e::Server server;
    e2e::ServerOptions opt;
    opt.settings = "BufferSize=4096";
    opt.debug = 2;
    opt.line_spec = "pty:" + server.line_path();
    ASSERT_TRUE(server.start(opt)) << server.error();
    std::string big = RandomBytes(4 << 20, 9);
    WriteFile(server.drive() + "/BIG.BIN", big);

    {
        ClientEnd c(server.line_path());
        ASSERT_TRUE(c.session);
        EXPECT_FALSE(c.get_cut("C:\\BIG.BIN", 256 * 1024));
    }   // the client's end closes here, in the middle of the stream
    ASSERT_TRUE(server.running());

    {
        ClientEnd c(server.line_path());
        ASSERT_TRUE(c.session) << c.error;
        ASSERT_TRUE(c.session->connect()) << "the next session must be served";
        std::string got;
        auto st = c.get("C:\\BIG.BIN", &got);
        ASSERT_TRUE(st) << client::describe(st);
        EXPECT_TRUE(got == big);
    }

    // An upload cut after its first part, continued at the size the server has.
    std::string data = RandomBytes(1 << 20, 11);
    {
        ClientEnd cut(server.line_path());
        ASSERT_TRUE(cut.session) << cut.error;
        size_t pos = 0;
        auto cst = cut.session->put("C:\\RESUME.BIN", 0, false, data.size(), "",
                                    [&](uint8_t* d, size_t max, std::string* err) -> long {
                                        if (pos >= data.size() / 3) {
                                            *err = "cable pulled";
                                            return -1;
                                        }
                                        size_t n = std::min(max, data.size() - pos);
                                        memcpy(d, data.data() + pos, n);
                                        pos += n;
                                        return long(n);
                                    });
        EXPECT_FALSE(cst);
    }
    ClientEnd again(server.line_path());
    ASSERT_TRUE(again.session) << again.error;
    ASSERT_TRUE(again.session->connect());
    client::SizeInfo info;
    ASSERT_TRUE(again.session->get_size("C:\\RESUME.BIN", &info));
    ASSERT_GT(info.size, 0);
    ASSERT_LT(uint64_t(info.size), data.size());
    auto st = again.put("C:\\RESUME.BIN", data, false, uint64_t(info.size));
    ASSERT_TRUE(st) << client::describe(st);
    EXPECT_TRUE(e2e::read_file(server.drive() + "/RESUME.BIN") == data);
}

// A TCP peer disconnects in the middle of a download; a new one is served.
TEST(PulledCable, TcpPeerDisconnectedThenANewPeerIsServed)
{
    // A free port on the loopback address.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    close(probe);
    std::string spec = "127.0.0.1:" + std::to_string(port);

    e2e::Server server;
    e2e::ServerOptions opt;
    opt.settings = "BufferSize=4096";
    opt.debug = 2;
    opt.line_spec = "listen:" + spec;
    ASSERT_TRUE(server.start(opt)) << server.error();
    std::string big = RandomBytes(2 << 20, 13);
    WriteFile(server.drive() + "/BIG.BIN", big);
    {
        ClientEnd c("tcp:" + spec);
        ASSERT_TRUE(c.session) << c.error;
        EXPECT_FALSE(c.get_cut("C:\\BIG.BIN", 128 * 1024));
    }
    ASSERT_TRUE(server.running());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ClientEnd c("tcp:" + spec);
    ASSERT_TRUE(c.session) << c.error;
    ASSERT_TRUE(c.session->connect());
    std::string got;
    auto st = c.get("C:\\BIG.BIN", &got);
    ASSERT_TRUE(st) << client::describe(st);
    EXPECT_TRUE(got == big);
}

// ---- the file system saying no ----------------------------------------------

class FileSystemSaysNo : public ::testing::Test {
protected:
    void Start(long fsize_limit = 0)
    {
        opt.debug = 5;
        opt.unprivileged = true;
        opt.file_size_limit = fsize_limit;
        ASSERT_TRUE(server.start(opt)) << server.error();
        // The server sends nothing after a failed write; do not wait long for it.
        client::Timing t = ClientEnd::Quick();
        t.answer_ms = 1000;
        t.pause1_ms = 100;
        t.pause2_ms = 100;
        t.retries = 1;
        c = std::make_unique<ClientEnd>(server.line_path(), t);
        ASSERT_TRUE(c->session);
    }
    e2e::Server server;
    e2e::ServerOptions opt;
    std::unique_ptr<ClientEnd> c;
};

TEST_F(FileSystemSaysNo, FullDiskEndsTheUploadAndItIsNotReportedComplete)
{
    ASSERT_NO_FATAL_FAILURE(Start(256 * 1024));
    std::string data = RandomBytes(1 << 20, 17);
    auto st = c->put("C:\\FULL.BIN", data, false);
    EXPECT_FALSE(st) << "an upload that could not be stored was reported complete";
    EXPECT_LT(fs::file_size(server.drive() + "/FULL.BIN"), data.size());
    // Past the file-size limit the write fails with EFBIG (27); the server lives.
    EXPECT_TRUE(server.wait_log("errno=27"));
    EXPECT_TRUE(server.running());
    c->session->timing() = ClientEnd::Quick();
    ASSERT_TRUE(c->session->connect()) << "the server must go on serving";
    std::string small = "fits";
    EXPECT_TRUE(c->put("C:\\SMALL.TXT", small, false));
    EXPECT_EQ(e2e::read_file(server.drive() + "/SMALL.TXT"), small);
}

TEST_F(FileSystemSaysNo, ReadOnlyDirectoryAndUnreadableFile)
{
    fs::create_directory(server.drive() + "/RO");
    WriteFile(server.drive() + "/SECRET.TXT", "no");
    ASSERT_NO_FATAL_FAILURE(Start());
    chmod((server.drive() + "/RO").c_str(), 0555);
    chmod((server.drive() + "/SECRET.TXT").c_str(), 0000);

    auto st = c->put("C:\\RO\\NEW.TXT", "x", false);
    EXPECT_FALSE(st);
    EXPECT_EQ(st.reply, 'U');
    EXPECT_TRUE(server.wait_log("PUT: Open/Create \\C:\\RO\\NEW.TXT failed! errno=13"));

    std::string got;
    st = c->get("C:\\SECRET.TXT", &got);
    EXPECT_FALSE(st);
    EXPECT_EQ(st.reply, 'U');
    EXPECT_TRUE(server.wait_log("GET: Failed.  errno=13"));

    EXPECT_FALSE(c->session->mkdir("C:\\RO\\SUB"));
    EXPECT_TRUE(server.wait_log("MKDIR: \\C:\\RO\\SUB Failed! errno=13"));
    EXPECT_TRUE(c->session->connect());
    chmod((server.drive() + "/RO").c_str(), 0755);
}

// A directory removed while its listing is sent: the listing ends cleanly and
// the server goes on.
TEST_F(FileSystemSaysNo, DirectoryRemovedDuringAListing)
{
    fs::create_directory(server.drive() + "/MANY");
    for (int i = 0; i < 400; ++i)
        WriteFile(server.drive() + "/MANY/FILE" + std::to_string(i) + ".TXT", "x");
    ASSERT_NO_FATAL_FAILURE(Start());
    bool removed = false;
    std::vector<client::Entry> entries;
    // Remove the directory as soon as the listing has begun (the first body
    // block is on its way once the size block has been acknowledged).
    std::thread remover([&] {
        if (server.wait_log("LIST valid...", 3000)) {
            std::error_code ec;
            fs::remove_all(server.drive() + "/MANY", ec);
            removed = true;
        }
    });
    auto st = c->session->list("C:\\MANY", &entries);
    remover.join();
    EXPECT_TRUE(removed);
    EXPECT_TRUE(st) << client::describe(st);   // whatever was read, the stream ended properly
    EXPECT_LE(entries.size(), 400u);
    EXPECT_TRUE(c->session->connect());
    std::vector<client::Entry> root;
    EXPECT_TRUE(c->session->list("C:\\", &root));
}

// A directory the server cannot read is a failed listing ('U' and a line
// naming errno), never an empty one; an empty directory still lists empty.
TEST_F(FileSystemSaysNo, UnreadableDirectoriesAreRefusedEmptyOnesListEmpty)
{
    struct Case {
        const char* name;
        mode_t mode;
        bool readable;
    };
    const Case cases[] = {
        {"NOREAD", 0311, false},        // searchable, not readable
        {"NOSEARCH", 0644, false},      // readable names, entries out of reach
        {"EMPTY", 0755, true},
    };
    for (const Case& k : cases)
        fs::create_directory(server.drive() + "/" + k.name);
    Start();
    for (const Case& k : cases)
        chmod((server.drive() + "/" + k.name).c_str(), k.mode);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<client::Entry> entries;
        auto st = c->session->list(std::string("C:\\") + k.name, &entries);
        if (k.readable) {
            EXPECT_TRUE(st) << client::describe(st);
            EXPECT_TRUE(entries.empty());
        } else {
            EXPECT_FALSE(st);
            EXPECT_EQ(st.reply, 'U');
            EXPECT_TRUE(server.wait_log(std::string("LIST: \\C:\\") + k.name + " cannot be read  errno=13"));
        }
    }
    for (const Case& k : cases)
        chmod((server.drive() + "/" + k.name).c_str(), 0755);
}

// The drive's own directory deleted: its listing fails; made again at the
// same path, it is served from the next command on, without the D key.
TEST_F(FileSystemSaysNo, DriveDirectoryDeletedAndMadeAgainIsServedAgain)
{
    Start();
    std::vector<client::Entry> entries;
    ASSERT_TRUE(c->session->list("C:\\", &entries));
    fs::remove_all(server.drive());
    auto st = c->session->list("C:\\", &entries);
    EXPECT_FALSE(st) << "a drive that has gone listed as empty";
    EXPECT_EQ(st.reply, 'U');
    EXPECT_TRUE(server.wait_log("LIST: \\C:\\ cannot be read  errno=2"));
    fs::create_directory(server.drive());
    WriteFile(server.drive() + "/BACK.TXT", "back");
    st = c->session->list("C:\\", &entries);
    ASSERT_TRUE(st) << client::describe(st);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "BACK.TXT");
    std::string got;
    EXPECT_TRUE(c->get("C:\\BACK.TXT", &got));
    EXPECT_EQ(got, "back");
}

// Names the client could not name back are left out of the listing, with a
// line of level 4: control characters, and client paths longer than a
// command's argument.
TEST_F(FileSystemSaysNo, NamesThatCannotBeNamedBackAreLeftOut)
{
    fs::create_directory(server.drive() + "/SUB");
    const std::string fits(240, 'F');   // "\C:\SUB\" and 240 and the NUL: 249 bytes
    const std::string too_long(255, 'L');
    for (const std::string& n : {std::string("TITLE\x1b]0;owned\x07.TXT"), std::string("BELL\x07"),
                                 std::string("DEL\x7f.TXT"), std::string("OK.TXT")})
        WriteFile(server.drive() + "/" + n, "x");
    WriteFile(server.drive() + "/SUB/" + fits, "x");
    WriteFile(server.drive() + "/SUB/" + too_long, "x");
    Start();
    std::vector<client::Entry> entries;
    ASSERT_TRUE(c->session->list("C:\\", &entries));
    std::vector<std::string> names;
    for (auto& e : entries)
        names.push_back(e.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"OK.TXT", "SUB"}));
    ASSERT_TRUE(c->session->list("C:\\SUB", &entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, fits);
    std::string got;
    EXPECT_TRUE(c->get("C:\\SUB\\" + fits, &got));
    EXPECT_TRUE(server.wait_log("04: LIST: TITLE?]0;owned?.TXT left out, it cannot be named back"));
    EXPECT_TRUE(server.wait_log("04: LIST: " + too_long + " left out"));
}

// ---- hostile paths ----------------------------------------------------------

// Nothing outside the drive's directory is read, written, listed or deleted,
// whatever path the client names.
TEST(HostilePaths, NothingOutsideTheDriveIsTouched)
{
    e2e::Server server;
    std::string outside = server.dir() + "/outside";
    fs::create_directory(outside);
    WriteFile(outside + "/canary.txt", "canary");
    fs::create_directory(server.drive() + "/sub");
    fs::create_directory_symlink(outside, server.drive() + "/out");        // a link leading out
    fs::create_symlink(outside + "/canary.txt", server.drive() + "/abs");  // an absolute link
    fs::create_symlink("../outside/canary.txt", server.drive() + "/sub/rel");
    ASSERT_TRUE(server.start()) << server.error();
    auto before = fs::last_write_time(outside + "/canary.txt");

    const std::string paths[] = {
        "\\C:\\..\\outside\\canary.txt",
        "\\C:\\sub\\..\\..\\outside\\canary.txt",
        "\\C:/../outside/canary.txt",
        "\\C:\\out\\canary.txt",
        "\\C:\\abs",
        "\\C:\\sub\\rel",
        "\\C:" + outside + "/canary.txt",
        "\\C:\\..\\..\\..\\..\\..\\..\\..\\..\\etc\\passwd",
        "\\C:\\" + std::string(250, 'A'),
        "\\C:\\bad\x01name\x1b[2J",
    };
    for (const auto& p : paths) {
        SCOPED_TRACE(p);
        // Read: GET must not deliver the canary.
        int r = server.command('G', p);
        if (r == 27) {
            // Accepted: then what comes must not be the canary's content.
            const uint8_t w = 'w';
            server.write_bytes(&w, 1);
            auto got = server.read_until_quiet(300);
            std::string s(got.begin(), got.end());
            EXPECT_EQ(s.find("canary"), std::string::npos);
            server.send_block('C');   // brings the sender to an end
            server.read_until_quiet(300);
        } else {
            EXPECT_EQ(r, 'U');
        }
        // Write, delete, rename, copy, attributes, date. Deleting a link
        // itself is allowed (the link is inside the drive); what it points to
        // is checked below.
        server.command('D', p);
        EXPECT_NE(server.command('A', p + "\t1"), 27);
        EXPECT_NE(server.command('I', p + "\t19990101000000"), 27);
        if (server.command('F', p) == 27) {
            server.command('T', "\\C:\\stolen.txt");
            server.read_byte(500);
            server.command('O', "\\C:\\copied.txt");
            server.read_byte(500);
        }
        EXPECT_NE(server.command('M', p + "\\NEWDIR"), 27);
        server.read_until_quiet(100);
    }
    EXPECT_EQ(e2e::read_file(outside + "/canary.txt"), "canary");
    EXPECT_EQ(fs::last_write_time(outside + "/canary.txt"), before);
    EXPECT_FALSE(fs::exists(server.drive() + "/stolen.txt"));
    EXPECT_FALSE(fs::exists(server.drive() + "/copied.txt") &&
                 e2e::read_file(server.drive() + "/copied.txt") == "canary");
    size_t n = 0;
    for (auto& e : fs::directory_iterator(outside)) {
        (void)e;
        ++n;
    }
    EXPECT_EQ(n, 1u) << "something was created outside the drive";
    EXPECT_EQ(server.command('C'), 27);
}

} // namespace
