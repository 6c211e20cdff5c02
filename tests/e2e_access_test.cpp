// The [Access] rules, end to end over a pseudo-terminal: every command that
// changes a drive, against a read-only drive and against a disabled command,
// answered 'U' with its level 2 line and nothing changed on disk; the
// commands the rules allow still work; a disabled ABORT leaves the server
// running.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tests/support/e2e_server.h"

namespace fs = std::filesystem;

namespace {

constexpr int ESC = 27;

// The drives as the test leaves them before each case: C: and D: each with
// A.TXT and the directory SUB.
std::map<std::string, std::string> Snapshot(const std::string& root)
{
    std::map<std::string, std::string> files;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        if (e.path().filename() == "line" || e.path().filename() == "line.lock")
            continue;
        std::string rel = e.path().string().substr(root.size());
        if (e.is_directory()) {
            files[rel] = "<dir>";
        } else if (e.is_regular_file() && !e.is_symlink()) {   // not the line
            std::ifstream f(e.path(), std::ios::binary);
            files[rel] = std::string(std::istreambuf_iterator<char>(f), {}) + " mode " +
                         std::to_string(int(fs::status(e.path()).permissions())) + " time " +
                         std::to_string(fs::last_write_time(e.path()).time_since_epoch().count());
        }
    }
    return files;
}

class Access : public ::testing::Test {
protected:
    // Starts the server with drives C: and D: and the given [Access] lines.
    void start(const std::string& access)
    {
        std::string d = server.dir() + "/d";
        fs::create_directory(d);
        for (const std::string& drive : {server.drive(), d}) {
            std::ofstream(drive + "/A.TXT") << "hello\r\n";
            fs::create_directory(drive + "/SUB");
        }
        e2e::ServerOptions opt;
        opt.debug = 2;
        // The fixture's [Drives] section has C=; this line goes on in it.
        opt.extra_sections = "D=" + d + "\n[Access]\n" + access + "\n";
        ASSERT_TRUE(server.start(opt)) << server.error();
    }

    struct Case {
        const char* what;
        uint8_t cmd;
        std::string arg;
        std::string rename_from;        // sent (and accepted) first when not empty
        std::string log;                // the level 2 line
    };

    void expect_refused(const Case& c)
    {
        SCOPED_TRACE(c.what);
        if (!c.rename_from.empty()) {
            ASSERT_EQ(server.command('F', c.rename_from), ESC);
        }
        auto before = Snapshot(server.dir());
        EXPECT_EQ(server.command(c.cmd, c.arg), 'U');
        EXPECT_TRUE(server.wait_log(c.log)) << c.log;
        // Nothing else follows the answer: no stream, no second byte.
        EXPECT_EQ(server.read_byte(200), -1);
        EXPECT_EQ(Snapshot(server.dir()), before);
    }

    // A download of a file or listing: the start byte, then ESC to each block
    // until the end-of-file block; what arrived.
    std::string fetch()
    {
        std::string got;
        uint8_t b = 'w';
        server.write_bytes(&b, 1);
        for (int round = 0; round < 10; ++round) {
            auto part = server.read_until_quiet(300);
            if (part.empty())
                break;
            got.append(part.begin(), part.end());
            b = ESC;
            server.write_bytes(&b, 1);
            if (got.find("FTe") != std::string::npos)
                break;
        }
        return got;
    }

    e2e::Server server;
};

TEST_F(Access, EveryChangingCommandOnAReadOnlyDriveIsRefused)
{
    start("ReadOnly=C:");
    const std::string ro = "refused: drive C: is read-only";
    const Case cases[] = {
        {"upload", 'S', "\\C:\\NEW.TXT", "", "02: SEND \\C:\\NEW.TXT " + ro},
        {"upload over a file", 'S', "\\C:\\A.TXT", "", "02: SEND \\C:\\A.TXT " + ro},
        {"delete", 'D', "\\C:\\A.TXT", "", "02: DELETE \\C:\\A.TXT " + ro},
        {"delete a directory", 'D', "\\C:\\SUB", "", "02: DELETE \\C:\\SUB " + ro},
        {"mkdir", 'M', "\\C:\\NEW", "", "02: MKDIR \\C:\\NEW " + ro},
        {"rename from", 'F', "\\C:\\A.TXT", "", "02: RENFR \\C:\\A.TXT " + ro},
        {"rename into it", 'T', "\\C:\\B.TXT", "\\D:\\A.TXT", "02: RENTO \\C:\\B.TXT " + ro},
        {"copy into it", 'O', "\\C:\\B.TXT", "\\D:\\A.TXT", "02: COPYTO \\C:\\B.TXT " + ro},
        {"attributes", 'A', "\\C:\\A.TXT\t1", "", "02: SETATTR \\C:\\A.TXT 1 " + ro},
        {"date", 'I', "\\C:\\A.TXT\t20200102030405", "", "02: SETTIME \\C:\\A.TXT 20200102030405 " + ro},
        // A lower-case letter names the same drive.
        {"lower-case letter", 'D', "\\c:\\A.TXT", "", "02: DELETE \\c:\\A.TXT " + ro},
    };
    for (const Case& c : cases)
        expect_refused(c);

    // Reading it works, and so does every change on D:.
    EXPECT_EQ(server.command('G', "\\C:\\A.TXT"), ESC);
    EXPECT_NE(fetch().find("hello"), std::string::npos);
    EXPECT_EQ(server.command('L', "\\C:\\"), ESC);
    EXPECT_NE(fetch().find("A.TXT\t"), std::string::npos);
    EXPECT_EQ(server.command('F', "\\C:\\A.TXT"), 'U');
    EXPECT_EQ(server.command('F', "\\D:\\A.TXT"), ESC);
    EXPECT_EQ(server.command('O', "\\D:\\COPY.TXT"), '<');
    EXPECT_EQ(server.read_byte(), ESC);
    EXPECT_EQ(server.command('M', "\\D:\\NEW"), ESC);
    EXPECT_EQ(server.command('D', "\\D:\\A.TXT"), ESC);
    EXPECT_TRUE(fs::exists(server.dir() + "/d/COPY.TXT"));
    EXPECT_TRUE(fs::is_directory(server.dir() + "/d/NEW"));
    EXPECT_FALSE(fs::exists(server.dir() + "/d/A.TXT"));
}

TEST_F(Access, DisabledCommandsAreRefusedAndTheOthersServe)
{
    start("Disable=SEND, DELETE MKDIR,RENFR RENTO COPYTO SETATTR SETTIME GETSIZE ABORT");
    const std::string off = "refused: the command is disabled on this server";
    const Case cases[] = {
        {"upload", 'S', "\\D:\\NEW.TXT", "", "02: SEND \\D:\\NEW.TXT " + off},
        {"delete", 'D', "\\D:\\A.TXT", "", "02: DELETE \\D:\\A.TXT " + off},
        {"mkdir", 'M', "\\D:\\NEW", "", "02: MKDIR \\D:\\NEW " + off},
        {"rename from", 'F', "\\D:\\A.TXT", "", "02: RENFR \\D:\\A.TXT " + off},
        {"rename to", 'T', "\\D:\\B.TXT", "", "02: RENTO \\D:\\B.TXT " + off},
        {"copy to", 'O', "\\D:\\B.TXT", "", "02: COPYTO \\D:\\B.TXT " + off},
        {"attributes", 'A', "\\D:\\A.TXT\t1", "", "02: SETATTR \\D:\\A.TXT 1 " + off},
        {"date", 'I', "\\D:\\A.TXT\t20200102030405", "", "02: SETTIME \\D:\\A.TXT 20200102030405 " + off},
        {"size", 'Q', "\\D:\\A.TXT", "", "02: GETSIZE \\D:\\A.TXT " + off},
        {"abort", '1', "", "", "02: ABORT " + off},
    };
    for (const Case& c : cases)
        expect_refused(c);

    // The server still runs and serves what is allowed.
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.command('C'), ESC);
    EXPECT_EQ(server.command('G', "\\D:\\A.TXT"), ESC);
    EXPECT_NE(fetch().find("hello"), std::string::npos);
    EXPECT_EQ(server.command('L', "\\"), ESC);
    EXPECT_NE(fetch().find("D:\\"), std::string::npos);
}

} // namespace
