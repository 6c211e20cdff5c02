// The client and the mount against the real server's [Access] rules: C: is
// read-only and DELETE is disabled.
//   Copies:    a copy out of the read-only drive is made; a copy into it and
//              a move out of it are refused, and nothing changes on disk.
//   Words:     a refusal on the read-only drive says so; a refusal of a
//              disabled command on a writable drive says the server refused
//              it; the root listing shows the drives' attributes.
//   Mount:     the read-only drive shows no write bits and an open for
//              writing fails with EROFS at once, leaving the file as it was.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/e2e_process.h"
#include "tests/support/e2e_server.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ClientAccess : public ::testing::Test {
protected:
    void SetUp() override
    {
        d_ = fs::path(server_.dir()) / "d";
        fs::create_directories(d_);
        for (const fs::path& drive : {fs::path(server_.drive()), d_}) {
            std::ofstream(drive / "A.TXT") << "hello\r\n";
            fs::create_directories(drive / "SUB");
        }
        local_ = fs::path(server_.dir()) / "local";
        fs::create_directories(local_);
        std::ofstream(local_ / "up.txt") << "upload\n";
        e2e::ServerOptions opt;
        opt.debug = 2;
        opt.open_line = false;      // the line is the client's
        opt.extra_sections = "D=" + d_.string() + "\n[Access]\nReadOnly=C\nDisable=DELETE\n";
        ASSERT_TRUE(server_.start(opt)) << server_.error();
    }

    void TearDown() override { server_.stop(); }

    Outcome run(const std::vector<std::string>& argv, int ms = 60000)
    {
        Outcome r;
        fs::path out = local_ / "run.out", err = local_ / "run.err";
        pid_t pid = e2e::spawn(argv, local_.string(), out.string(), err.string());
        if (pid <= 0)
            return r;
        r.status = e2e::wait_for(pid, ms);
        r.out = e2e::read_file(out);
        r.err = e2e::read_file(err);
        return r;
    }

    Outcome client(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {COMDRIVE_PATH, "-l", server_.line_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }

    e2e::Server server_;
    fs::path d_, local_;
};

TEST_F(ClientAccess, CopiesOutOfAReadOnlyDriveWorkAndChangesToItAreRefusedInWords)
{
    Outcome r = client({"cp", "C:\\A.TXT", "D:\\COPY.TXT"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(d_ / "COPY.TXT"));

    const std::string readonly = "drive C: is read-only on the server";
    const std::string disabled = "the server refused the command (it may be disabled there)";
    struct Case {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"cp", "D:\\A.TXT", "C:\\B.TXT"}, readonly},
        {{"mv", "C:\\A.TXT", "D:\\MOVED.TXT"}, readonly},
        {{"rm", "C:\\A.TXT"}, readonly},
        {{"mkdir", "C:\\NEW"}, readonly},
        {{"put", "up.txt", "C:\\UP.TXT"}, readonly},
        {{"rm", "D:\\A.TXT"}, disabled},     // DELETE is disabled everywhere
    };
    for (const Case& c : cases) {
        Outcome o = client(c.args);
        EXPECT_NE(o.status, 0) << c.args[0] << " " << c.args[1];
        EXPECT_TRUE(Has(o.err, c.says)) << c.args[0] << " " << c.args[1] << ": " << o.err;
    }
    EXPECT_FALSE(fs::exists(fs::path(server_.drive()) / "B.TXT"));
    EXPECT_FALSE(fs::exists(fs::path(server_.drive()) / "NEW"));
    EXPECT_FALSE(fs::exists(fs::path(server_.drive()) / "UP.TXT"));
    EXPECT_FALSE(fs::exists(d_ / "MOVED.TXT"));
    EXPECT_TRUE(fs::exists(fs::path(server_.drive()) / "A.TXT"));
    EXPECT_TRUE(fs::exists(d_ / "A.TXT"));

    // The root listing carries the read-only attribute of C: alone.
    r = client({"ls", "-l", "\\"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string c_line, d_line;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (Has(line, "C:")) c_line = line;
        if (Has(line, "D:")) d_line = line;
    }
    EXPECT_TRUE(Has(c_line, "r")) << r.out;
    EXPECT_NE(c_line, d_line) << r.out;
}

TEST_F(ClientAccess, TheMountRefusesWritesToTheReadOnlyDriveAtOpen)
{
    if (access("/dev/fuse", R_OK | W_OK) != 0 || system("command -v fusermount3 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "FUSE is not usable here (/dev/fuse or fusermount3 missing)";
    fs::path mnt = fs::path(server_.dir()) / "mnt";
    fs::create_directories(mnt);
    pid_t pid = e2e::spawn({COMDRIVE_PATH, "-l", server_.line_path(), "mount", "-f", mnt.string()},
                           local_.string(), (local_ / "mount.out").string(), (local_ / "mount.err").string());
    ASSERT_GT(pid, 0);
    auto mounted = [&] {
        return Has(e2e::read_file("/proc/self/mountinfo"), " " + mnt.string() + " ");
    };
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end && !mounted())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(mounted()) << e2e::read_file((local_ / "mount.err").string());

    auto sh = [&](const std::string& cmd) { return run({"/bin/sh", "-c", "cd '" + mnt.string() + "' && " + cmd}); };
    Outcome r = sh("stat -c '%A' C/A.TXT D/A.TXT");
    EXPECT_EQ(r.out, "-r--r--r--\n-rw-r--r--\n") << r.err;
    r = sh("echo more >> C/A.TXT");
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(Has(r.err, "Read-only file system")) << r.err;
    r = sh("cat C/A.TXT");
    EXPECT_EQ(r.out, "hello\r\n");
    EXPECT_EQ(e2e::read_file((fs::path(server_.drive()) / "A.TXT").string()), "hello\r\n");

    r = run({COMDRIVE_PATH, "umount", mnt.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    if (e2e::wait_for(pid, 60000) < 0)
        kill(pid, SIGKILL);
}

} // namespace
