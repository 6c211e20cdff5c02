// The mount and the shell against a real server that is killed and started
// again on the same line: a pseudo-terminal the server makes anew at the
// same path, or a TCP port it listens on again.
//   While it is away: a mount operation fails with EIO and a shell command
//              with a message, both without hanging.
//   Once it is back: `ls` on the mount and a command in the shell work
//              again, without a new mount or shell, within a loose bound of
//              the server's return (polled; the expected time is far less),
//              and a file rewritten meanwhile is read anew.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "tests/support/e2e_process.h"
#include "tests/support/e2e_server.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// How long after the server's return the client must be working again: ten
// seconds are asked for; the test allows twice that for a loaded machine.
constexpr auto kBackWithin = std::chrono::seconds(20);

struct LineKind {
    const char* name;
    bool tcp;                    // a TCP port the server listens on; else its pseudo-terminal
    bool kill_hard;              // SIGKILL, which leaves no time to tidy up; else SIGTERM
};

void PrintTo(const LineKind& k, std::ostream* os) { *os << k.name; }

// Polls until check() holds or the time is up, pausing between tries.
bool within(Clock::duration limit, const std::function<bool()>& check)
{
    auto end = Clock::now() + limit;
    for (;;) {
        if (check())
            return true;
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

bool has_fuse()
{
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return access("/usr/bin/fusermount3", X_OK) == 0 || access("/bin/fusermount3", X_OK) == 0;
}

// Whether a FUSE file system is mounted at path.
bool fuse_at(const std::string& path)
{
    struct statfs st;
    return statfs(path.c_str(), &st) == 0 && st.f_type == 0x65735546;   // FUSE_SUPER_MAGIC
}

class ReconnectE2E : public ::testing::TestWithParam<LineKind> {
protected:
    void SetUp() override
    {
        fs::create_directories(server_.dir() + "/d");
        std::ofstream(server_.drive() + "/HELLO.TXT") << "hello";
        std::ofstream(server_.dir() + "/d/BACK.TXT") << "back";
        e2e::ServerOptions opt;
        opt.debug = 4;
        opt.open_line = false;   // the client under test is the one that speaks on it
        opt.extra_sections = "D=" + server_.dir() + "/d\n";   // continues [Drives]
        if (GetParam().tcp) {
            int port = e2e::free_port();
            ASSERT_GT(port, 0);
            opt.line_spec = "listen:127.0.0.1:" + std::to_string(port);
            client_line_ = "tcp:127.0.0.1:" + std::to_string(port);
        } else {
            opt.line_spec = "pty:" + server_.line_path();
            client_line_ = server_.line_path();
        }
        ASSERT_TRUE(server_.start(opt)) << server_.error();
    }

    void TearDown() override
    {
        if (!mnt_.empty()) {
            pid_t p = e2e::spawn({"/bin/sh", "-c", "fusermount3 -u -z '" + mnt_ + "'"}, "", "/dev/null", "/dev/null");
            if (p > 0)
                e2e::wait_for(p, 30000);
        }
        if (client_pid_ > 0) {
            kill(client_pid_, SIGTERM);
            e2e::wait_for(client_pid_, 30000);
        }
    }

    // Kills the server as the case says, and starts it again on the same line.
    void kill_server()
    {
        if (GetParam().kill_hard) {
            server_.kill_now();
            server_.wait_exit(30000);
        } else {
            ASSERT_NE(server_.stop(30000), -1);
        }
    }
    void restart_server() { ASSERT_TRUE(server_.restart()) << server_.error(); }

    // A shell command in the test's directory; its status (-1: it hung) and output.
    int sh(const std::string& cmd, std::string* err = nullptr)
    {
        const std::string out = server_.dir() + "/sh.out", errs = server_.dir() + "/sh.err";
        pid_t p = e2e::spawn({"/bin/sh", "-c", cmd}, server_.dir(), out, errs);
        int status = p > 0 ? e2e::wait_for(p, 60000) : -1;
        if (err)
            *err = e2e::read_file(errs);
        return status;
    }

    std::string file(const char* name) { return e2e::read_file(server_.dir() + "/" + name); }

    e2e::Server server_;
    std::string client_line_;
    std::string mnt_;
    pid_t client_pid_ = -1;
};

TEST_P(ReconnectE2E, TheMountFailsWhileTheServerIsAwayAndServesOnceItIsBack)
{
    if (!has_fuse())
        GTEST_SKIP() << "comdrive mount is not tested here: no /dev/fuse or fusermount3";
    mnt_ = server_.dir() + "/mnt";
    fs::create_directories(mnt_);
    client_pid_ = e2e::spawn({COMDRIVE_PATH, "mount", "-l", client_line_, "-f", mnt_}, server_.dir(),
                             server_.dir() + "/mount.out", server_.dir() + "/mount.err");
    ASSERT_GT(client_pid_, 0);
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return fuse_at(mnt_); })) << file("mount.err");
    std::string err;
    ASSERT_EQ(sh("ls mnt/C | grep -qx HELLO.TXT && grep -qx hello mnt/C/HELLO.TXT", &err), 0) << err;

    kill_server();
    // Rewritten in place while the line is gone: the directory keeps its
    // date, so only forgetting what was cached shows the new bytes.
    std::ofstream(server_.drive() + "/HELLO.TXT") << "rewritten while away";
    // Drive D was never listed, so nothing cached can answer for it.
    int status = sh("ls mnt/D", &err);
    EXPECT_NE(status, -1) << "it hung";
    EXPECT_NE(status, 0);
    EXPECT_NE(err.find("Input/output error"), std::string::npos) << err;

    restart_server();
    EXPECT_TRUE(within(kBackWithin, [&] { return sh("ls mnt/D | grep -qx BACK.TXT") == 0; })) << file("mount.err");
    EXPECT_EQ(sh("cat mnt/C/HELLO.TXT | grep -qx 'rewritten while away'", &err), 0) << err;
    EXPECT_NE(file("mount.err").find("the line is back"), std::string::npos) << file("mount.err");
}

TEST_P(ReconnectE2E, TheShellSaysTheLineIsLostAndGoesOnOnceTheServerIsBack)
{
    // The shell reads a script from a pipe the test writes a line at a time.
    const std::string fifo = server_.dir() + "/commands";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int commands = open(fifo.c_str(), O_RDWR | O_CLOEXEC);   // never waits for the reader
    ASSERT_GE(commands, 0);
    auto type = [&](const std::string& line) {
        std::string l = line + "\n";
        ASSERT_EQ(write(commands, l.data(), l.size()), ssize_t(l.size()));
    };
    client_pid_ = e2e::spawn({COMDRIVE_PATH, "-l", client_line_, "shell", "--keep-going"}, server_.dir(),
                             server_.dir() + "/shell.out", server_.dir() + "/shell.err", fifo);
    ASSERT_GT(client_pid_, 0);
    type("ls C:\\");
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return file("shell.out").find("HELLO.TXT") != std::string::npos; }))
        << file("shell.err");

    kill_server();
    type("ls D:\\");
    EXPECT_TRUE(within(std::chrono::seconds(60), [&] { return file("shell.err").find("the line was lost") != std::string::npos; }))
        << "a message, not a hang: " << file("shell.err");
    EXPECT_EQ(file("shell.out").find("BACK.TXT"), std::string::npos);

    restart_server();
    // A command a second until one has gone through; those that queue behind
    // a slow one run afterwards and change nothing.
    EXPECT_TRUE(within(kBackWithin, [&] {
        type("ls D:\\");
        std::this_thread::sleep_for(std::chrono::milliseconds(750));
        return file("shell.out").find("BACK.TXT") != std::string::npos;
    })) << file("shell.err");
    type("quit");
    close(commands);
    EXPECT_NE(e2e::wait_for(client_pid_, 60000), -1) << "the shell ends at quit";
    client_pid_ = -1;
}

INSTANTIATE_TEST_SUITE_P(Lines, ReconnectE2E,
                         ::testing::Values(LineKind{"Pty", false, false}, LineKind{"Tcp", true, true}),
                         [](const ::testing::TestParamInfo<LineKind>& i) { return std::string(i.param.name); });

} // namespace
