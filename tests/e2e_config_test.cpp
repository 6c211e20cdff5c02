// The configuration file, read by the real server. Groups: [Access] lines
// written in ways a reader used to lose (a byte-order mark, indentation,
// blanks in brackets, a second section, a key given twice, a long list) hold
// over the line; slips in [Access] stop start-up naming the line; an unknown
// key elsewhere warns and the server serves; a file that is not a regular
// one, or too large, is refused at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "tests/support/e2e_server.h"

namespace fs = std::filesystem;

namespace {

constexpr int ESC = 27;

// A configuration of the test's own, given on the command line ahead of the
// one the fixture writes: the server reads the first.
class Config : public ::testing::Test {
protected:
    std::string own() const { return server.dir() + "/own.ini"; }
    std::string ports_and_drives() const
    {
        return "[Ports]\nCOM1=pty:" + server.line_path() + "\n[Drives]\nC=" + server.drive() + "\nD=" +
               server.dir() + "/d\n";
    }
    e2e::ServerOptions options(const std::string& config_path) const
    {
        e2e::ServerOptions opt;
        opt.debug = 2;
        opt.args = {config_path};
        return opt;
    }
    bool start(const std::string& text, bool wait_ready = true)
    {
        fs::create_directory(server.dir() + "/d");
        std::ofstream(own(), std::ios::binary) << text;
        e2e::ServerOptions opt = options(own());
        opt.wait_ready = wait_ready;
        return server.start(opt);
    }
    e2e::Server server;
};

// Each of these made D: or C: writable without a word: the [Access] section or
// its key was not read, or the list was cut. Now C: is read-only in each.
TEST_F(Config, AccessWrittenAnyWayHolds)
{
    std::string long_list;
    for (int i = 0; i < 200; i++)
        long_list += "D, ";     // 600 characters before the C
    const struct {
        const char* what;
        std::string head;       // before the fixture's [Ports] and [Drives]
        std::string tail;       // after them
    } cases[] = {
        {"a byte-order mark before [Access]", "\xEF\xBB\xBF[Access]\nReadOnly=C\n", ""},
        {"an indented key", "[Access]\n\tReadOnly=C\n", ""},
        {"blanks inside the brackets", "[ Access ]\nReadOnly=C\n", ""},
        {"a comment behind the header", "[Access] ; the rules\nReadOnly=C\n", ""},
        {"a second [Access] section", "[Access]\nDisable=SETTIME\n", "[Access]\nReadOnly=C\n"},
        {"the key given twice", "[Access]\nReadOnly=D\nReadOnly=C\n", ""},
        {"a list longer than 511 characters", "[Access]\nReadOnly=" + long_list + "C\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(server.drive() + "/A.TXT") << "keep";
        ASSERT_TRUE(start(c.head + ports_and_drives() + c.tail)) << server.error();
        EXPECT_EQ(server.command('D', "\\C:\\A.TXT"), 'U');
        EXPECT_TRUE(fs::exists(server.drive() + "/A.TXT"));
        EXPECT_TRUE(server.wait_log("read-only")) << "the refusal says why";
        EXPECT_EQ(server.stop(), 1) << server.errors();
    }
}

// A slip in [Access] ends start-up: one line naming the file, the line and the key.
TEST_F(Config, SlipInAccessStopsStartUp)
{
    const struct {
        const char* what;
        const char* access;
        std::string error;
    } cases[] = {
        {"a mistyped key", "[Access]\nReadOnely=C\n", ":2: [Access] ReadOnely: unknown key (ReadOnly or Disable)"},
        {"a drive that is not configured", "[Access]\n\nReadOnly=C,Q\n",
         ":3: [Access] ReadOnly=: Q: is not a configured drive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(start(c.access + ports_and_drives(), false)) << server.error();
        EXPECT_EQ(server.wait_exit(20000), 1);
        EXPECT_EQ(server.errors(), "Configuration Error: " + own() + c.error + "\n");
        EXPECT_FALSE(server.wait_log("Status: Ready", 0));
    }
}

TEST_F(Config, UnknownKeyElsewhereWarnsAndServes)
{
    std::ofstream(server.drive() + "/A.TXT") << "gone";
    ASSERT_TRUE(start("[Settings]\nPort=COM1\nBaudrat=9600\n" + ports_and_drives() + "[Acess]\nReadOnly=C\n"))
        << server.error();
    std::string key = own() + ":3: Unknown key name 'Baudrat' in section [Settings], ignoring";
    std::string section = own() + ":9: Unknown section [Acess], ignoring";
    EXPECT_EQ(server.errors(), "Warning: " + key + "\nWarning: " + section + "\n");
    EXPECT_TRUE(server.wait_log("02: Warning: " + key));
    EXPECT_TRUE(server.wait_log("02: Warning: " + section));
    EXPECT_EQ(server.command('D', "\\C:\\A.TXT"), ESC);
    EXPECT_FALSE(fs::exists(server.drive() + "/A.TXT"));
}

// A FIFO that no one writes, a device that never ends, a directory and a file
// past the limit: each refused at once with status 1, never waited on (a
// start-up stuck on the FIFO would not even hear SIGTERM).
TEST_F(Config, FileThatIsNotRegularOrTooLargeIsRefused)
{
    std::string fifo = server.dir() + "/fifo.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string big = server.dir() + "/big.ini";
    std::ofstream(big) << "[Settings]\n" << std::string(2 << 20, ';');
    const struct {
        std::string path;
        std::string why;
    } cases[] = {
        {fifo, "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {server.drive(), "Is a directory"},
        {big, "larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        e2e::ServerOptions opt = options(c.path);
        opt.wait_ready = false;
        ASSERT_TRUE(server.start(opt)) << server.error();
        EXPECT_EQ(server.wait_exit(20000), 1);
        EXPECT_EQ(server.errors(), "Configuration Error: Cannot read " + c.path + ": " + c.why + "\n");
    }
}

} // namespace
