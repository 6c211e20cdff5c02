// Whole-file checksums through the real server over a pseudo-terminal.
//   Command:  CHECKSUM of ranges (RESTART, a length, past the end) gives
//             zlib's CRC-32 of exactly those bytes; files that cannot be read,
//             a malformed length, a read-only drive, Disable=CHECKSUM.
//   Resume:   get -c and put -c of a part that no longer matches the other
//             side start again and end with identical files; a part that
//             matches is continued.
//   Verify:   --verify, COMDRIVE_VERIFY and the shell's verify setting check
//             the file on the server; a server that cannot check files is
//             said once and the transfers go on.
//   Sum:      comdrive sum prints what cksum -a crc32b prints for the bytes.
//
// Divisions: the command, resuming, verifying, sum.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <zlib.h>

#include "client/line.h"
#include "client/session.h"
#include "client/words.h"
#include "tests/support/e2e_process.h"
#include "tests/support/e2e_server.h"

namespace fs = std::filesystem;

namespace {

constexpr int ESC = 27;

std::string random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

void write_file(const fs::path& p, const std::string& data)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// zlib's own CRC-32, the reference for the server's.
uint32_t crc_of(const std::string& data)
{
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

struct Outcome {
    int status = -1;
    std::string out, err;
};

class Checksum : public ::testing::Test {
protected:
    void SetUp() override { start(""); }
    void TearDown() override { server_.stop(); }

    // (Re)starts the server with these lines after its [Drives] section.
    void start(const std::string& extra)
    {
        server_.stop();
        opt_.extra_sections = extra;
        opt_.debug = -1;
        opt_.open_line = false;
        ASSERT_TRUE(server_.start(opt_)) << server_.error();
        drive_ = server_.drive();
        local_ = fs::path(server_.dir()) / "local";
        fs::create_directories(local_);
    }

    // comdrive with args; env adds "NAME=value" to its environment.
    Outcome client(std::vector<std::string> args, const std::vector<std::string>& env = {},
                   const std::string& input = "/dev/null")
    {
        std::vector<std::string> argv = {"/usr/bin/env"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.insert(argv.end(), {COMDRIVE_PATH, "-l", server_.line_path()});
        argv.insert(argv.end(), args.begin(), args.end());
        Outcome r;
        std::string out = server_.dir() + "/client.out", err = server_.dir() + "/client.err";
        pid_t pid = e2e::spawn(argv, local_.string(), out, err, input);
        if (pid <= 0)
            return r;
        r.status = e2e::wait_for(pid, 120000);
        r.out = e2e::read_file(out);
        r.err = e2e::read_file(err);
        return r;
    }

    e2e::Server server_;
    e2e::ServerOptions opt_;
    fs::path drive_, local_;
};

// A session of the client library on the server's line.
struct Sess {
    explicit Sess(const std::string& path)
    {
        std::string err;
        line = client::Line::open(path, 115200, &err);
        if (line) {
            session = std::make_unique<client::Session>(*line);
            connected = session->connect().ok();
        }
    }
    std::unique_ptr<client::Line> line;
    std::unique_ptr<client::Session> session;
    bool connected = false;
};

// ---- the command ------------------------------------------------------------

TEST_F(Checksum, RangesGiveTheCrcOfExactlyTheirBytes)
{
    const std::string data = random_bytes(100000, 1);
    write_file(drive_ / "DATA.BIN", data);
    write_file(drive_ / "EMPTY.BIN", "");
    Sess c(server_.line_path());
    ASSERT_TRUE(c.connected);
    const uint64_t kToEnd = UINT64_MAX;
    struct Case {
        const char* what;
        const char* file;
        uint64_t offset, length;
        size_t from, count;       // the bytes of data the range holds
    } cases[] = {
        {"whole file", "C:\\DATA.BIN", 0, kToEnd, 0, 100000},
        {"RESTART and a length", "C:\\DATA.BIN", 1000, 3000, 1000, 3000},
        {"RESTART to the end", "C:\\DATA.BIN", 99999, kToEnd, 99999, 1},
        {"a length past the end is cut there", "C:\\DATA.BIN", 90000, 50000, 90000, 10000},
        {"a length of 0", "C:\\DATA.BIN", 5, 0, 5, 0},
        {"RESTART at the end", "C:\\DATA.BIN", 100000, kToEnd, 0, 0},
        {"RESTART beyond the end", "C:\\DATA.BIN", 200000, 10, 0, 0},
        {"an empty file", "C:\\EMPTY.BIN", 0, kToEnd, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        client::ChecksumInfo ci;
        client::Status st = c.session->checksum(k.file, k.offset, k.length, &ci);
        ASSERT_TRUE(st) << client::describe(st);
        EXPECT_EQ(ci.crc, crc_of(data.substr(k.from, k.count)));
        EXPECT_EQ(ci.length, k.count);
        EXPECT_EQ(ci.size, std::string(k.file) == "C:\\DATA.BIN" ? 100000u : 0u);
        EXPECT_EQ(ci.date.size(), 14u);
    }
    // The restart offset served CHECKSUM only: the next one starts at 0.
    client::ChecksumInfo ci;
    ASSERT_TRUE(c.session->checksum("C:\\DATA.BIN", 0, 10, &ci));
    EXPECT_EQ(ci.crc, crc_of(data.substr(0, 10)));
}

// Under a code page the name is converted to the host's and the length
// behind it is still read: the two share one body.
TEST_F(Checksum, ALengthSurvivesTheNamesConversion)
{
    opt_.settings = "Charset=CP850";
    start("");
    const std::string data = random_bytes(5000, 2);
    write_file(drive_ / "Gr\u00f6\u00dfe.bin", data);
    std::string err;
    std::unique_ptr<client::Line> line = client::Line::open(server_.line_path(), 115200, &err);
    ASSERT_TRUE(line) << err;
    client::Session s(*line);
    ASSERT_TRUE(s.set_charset("CP850", &err)) << err;
    ASSERT_TRUE(s.connect().ok());
    client::ChecksumInfo ci;
    client::Status st = s.checksum("C:\\GR\u00d6\u00dfE.BIN", 100, 1234, &ci);
    ASSERT_TRUE(st) << client::describe(st);
    EXPECT_EQ(ci.crc, crc_of(data.substr(100, 1234)));
    EXPECT_EQ(ci.length, 1234u);
}

TEST_F(Checksum, WhatCannotBeSummedIsRefused)
{
    write_file(drive_ / "A.TXT", "hello");
    fs::create_directories(drive_ / "DIR");
    Sess c(server_.line_path());
    ASSERT_TRUE(c.connected);
    for (const char* path : {"C:\\MISSING.TXT", "C:\\DIR", "Z:\\A.TXT"}) {
        client::ChecksumInfo ci;
        client::Status st = c.session->checksum(path, 0, UINT64_MAX, &ci);
        EXPECT_EQ(st.fail, client::Fail::Failed) << path << ": " << client::describe(st);
        EXPECT_EQ(st.reply, 'U') << path;
    }
    EXPECT_FALSE(c.session->checksums_missing()) << "'U' is about the file, not the command";
    c.session.reset();
    c.line.reset();

    // Raw blocks: a length that is no number, or one past 32 bits, is 'I'; the
    // root is 'U'. The server serves on after each.
    server_.stop();
    opt_.open_line = true;
    ASSERT_TRUE(server_.start(opt_)) << server_.error();
    struct Raw {
        std::string body;
        int reply;
    } raws[] = {
        {std::string("\\C:\\A.TXT\0" "12x", 13), 'I'},
        {std::string("\\C:\\A.TXT\0" "4294967296\0", 22), 'I'},
        {std::string("\\\0", 2), 'U'},
    };
    for (const Raw& r : raws) {
        server_.write_bytes(proto::block('K', r.body));
        EXPECT_EQ(server_.read_byte(), r.reply) << r.body.size();
    }
    EXPECT_EQ(server_.command('C'), ESC);
}

TEST_F(Checksum, ReadOnlyDriveAllowsItAndDisableRefusesIt)
{
    write_file(drive_ / "A.TXT", "hello");
    ASSERT_NO_FATAL_FAILURE(start("[Access]\nReadOnly=C\n"));
    {
        Sess c(server_.line_path());
        ASSERT_TRUE(c.connected);
        client::ChecksumInfo ci;
        client::Status st = c.session->checksum("C:\\A.TXT", 0, UINT64_MAX, &ci);
        ASSERT_TRUE(st) << client::describe(st);
        EXPECT_EQ(ci.crc, crc_of("hello"));
    }
    ASSERT_NO_FATAL_FAILURE(start("[Access]\nDisable=CHECKSUM\n"));
    Sess c(server_.line_path());
    ASSERT_TRUE(c.connected);
    client::ChecksumInfo ci;
    EXPECT_EQ(c.session->checksum("C:\\A.TXT", 0, UINT64_MAX, &ci).reply, 'U');
    EXPECT_TRUE(server_.wait_log("CHECKSUM \\C:\\A.TXT refused: the command is disabled on this server"));
}

// ---- resuming ---------------------------------------------------------------

// The part already transferred is the first 40000 bytes of the old version;
// the file is now the new version, of the same size, changed in its first
// bytes (what a touch -r after the change would leave for size and date).
TEST_F(Checksum, AResumeOfAPartThatNoLongerMatchesStartsAgain)
{
    const std::string now = random_bytes(100000, 2);
    std::string old = now;
    old.replace(0, 16, "an older version");
    struct Case {
        bool get;
        bool changed;
    } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.get ? "get -c" : "put -c") + (k.changed ? ", changed" : ", unchanged"));
        const std::string part = (k.changed ? old : now).substr(0, 40000);
        fs::path remote = drive_ / "F.BIN", local = local_ / "f.bin";
        write_file(k.get ? local : remote, part);
        write_file(k.get ? remote : local, now);
        Outcome r = k.get ? client({"get", "-c", "C:\\F.BIN", "f.bin"}) : client({"put", "-c", "f.bin", "C:\\F.BIN"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(e2e::read_file(k.get ? local : remote) == now) << "the copy is not the file";
        EXPECT_EQ(count_of(r.err, "differs"), k.changed ? 1u : 0u) << r.err;
        if (k.changed) {
            EXPECT_NE(r.err.find("again from the start"), std::string::npos) << r.err;
        }
    }
}

// ---- verifying --------------------------------------------------------------

TEST_F(Checksum, VerifyChecksEveryTransferWhereverItIsAskedFor)
{
    write_file(local_ / "up.bin", random_bytes(70000, 3));
    write_file(drive_ / "DOWN.BIN", random_bytes(70000, 4));
    struct Case {
        const char* what;
        std::vector<std::string> args, env;
        std::string script;       // standard input (a shell script) when not empty
        const char* checked;      // the file the server sums
    } cases[] = {
        {"get --verify", {"get", "--verify", "C:\\DOWN.BIN", "a.bin"}, {}, "", "\\C:\\DOWN.BIN"},
        {"put --verify", {"put", "--verify", "up.bin", "C:\\UP1.BIN"}, {}, "", "\\C:\\UP1.BIN"},
        {"COMDRIVE_VERIFY", {"put", "up.bin", "C:\\UP2.BIN"}, {"COMDRIVE_VERIFY=yes"}, "", "\\C:\\UP2.BIN"},
        {"the shell's setting", {"shell"}, {}, "verify = yes\nput up.bin C:\\UP3.BIN\n", "\\C:\\UP3.BIN"},
        {"set in the shell", {"shell"}, {}, "set verify=on\nget C:\\DOWN.BIN b.bin\n", "\\C:\\DOWN.BIN"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string input = "/dev/null";
        if (!k.script.empty()) {
            input = server_.dir() + "/script";
            write_file(input, k.script);
        }
        Outcome r = client(k.args, k.env, input);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(server_.wait_line(std::string("01: CHECKSUM ") + k.checked + ":", 5000, true)) << "no check";
    }
    EXPECT_TRUE(e2e::read_file(drive_ / "UP3.BIN") == e2e::read_file(local_ / "up.bin"));

    // Not asked for: no CHECKSUM at all.
    Outcome r = client({"get", "C:\\DOWN.BIN", "c.bin"}, {"COMDRIVE_VERIFY=no"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(server_.wait_line("01: GET \\C:\\DOWN.BIN:", 5000, true));
    EXPECT_FALSE(server_.wait_line("01: CHECKSUM", 500, true));

    r = client({"get", "C:\\DOWN.BIN", "d.bin"}, {"COMDRIVE_VERIFY=maybe"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("COMDRIVE_VERIFY=maybe: not yes or no"), std::string::npos) << r.err;
}

TEST_F(Checksum, AServerThatCannotCheckIsSaidOnceAndTheTransfersGoOn)
{
    ASSERT_NO_FATAL_FAILURE(start("[Access]\nDisable=CHECKSUM\n"));
    write_file(drive_ / "A.BIN", random_bytes(5000, 5));
    write_file(drive_ / "B.BIN", random_bytes(5000, 6));
    write_file(local_ / "part.bin", "not the start of A.BIN");
    Outcome r = client({"get", "--verify", "C:\\*.BIN", "."});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, "the server cannot check files"), 1u) << r.err;
    EXPECT_TRUE(e2e::read_file(local_ / "B.BIN") == e2e::read_file(drive_ / "B.BIN"));

    // get -c goes on as it did before there were checksums: it continues.
    r = client({"get", "-c", "C:\\A.BIN", "part.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, "the server cannot check files"), 1u) << r.err;
    EXPECT_EQ(e2e::read_file(local_ / "part.bin").size(), 5000u);
}

// ---- sum --------------------------------------------------------------------

TEST_F(Checksum, SumPrintsCrcSizeAndName)
{
    const std::string data = random_bytes(40000, 7);
    write_file(drive_ / "DOCS" / "A.BIN", data);
    write_file(drive_ / "E.TXT", "");
    Outcome r = client({"sum", "C:\\DOCS\\A.BIN", "c:/e.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(crc_of(data)) + " 40000 C:\\DOCS\\A.BIN\n0 0 C:\\e.txt\n");

    r = client({"sum", "C:\\DOCS", "C:\\NONE.TXT", "C:\\E.TXT"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("sum C:\\DOCS: is a directory"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("sum C:\\NONE.TXT: no such file"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "0 0 C:\\E.TXT\n") << "the others are still summed";
}

} // namespace
