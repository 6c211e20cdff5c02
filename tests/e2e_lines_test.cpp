// The settings of the host line through the real server.
//
// Groups:
//   LineSettings - a bad ListenIdle, PtyMode or PtyGroup, a lock that is not
//                  the server's and a group it may not give the terminal to
//                  stop it at start-up with a line that says why
//   ListenIdle   - a silent peer and one that sent half a block are dropped,
//                  and the next peer is served
//   PtyGroup     - the terminal belongs to the configured group with the
//                  configured mode, and an unprivileged member of the group
//                  (only that) can use it with the client
//   UucpLock     - a serial device's lock file while the server runs: the
//                  client sees the device busy; gone after SIGTERM
//
// Divisions: LineSettings, ListenIdle, PtyGroup, UucpLock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/e2e_process.h"
#include "tests/support/e2e_server.h"
#include "tests/support/proto_block.h"

namespace {

int Connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until the server closes the connection (true) or timeout_ms passes;
// what it sent meanwhile goes to *got.
bool ClosedByServer(int fd, int timeout_ms, std::string* got = nullptr)
{
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, timeout_ms) == 1) {
        char buf[256];
        ssize_t r = read(fd, buf, sizeof buf);
        if (r == 0 || (r < 0 && errno == ECONNRESET))
            return true;
        if (r < 0)
            return false;
        if (got)
            got->append(buf, size_t(r));
    }
    return false;
}

// ---- LineSettings -----------------------------------------------------------

TEST(LineSettings, BadValuesStopTheServerWithTheReason)
{
    struct Case {
        const char* settings;
        const char* message;
        bool lock_of_nobody = false;     // a lock file owned by nobody at the link's place
        bool unprivileged = false;       // the server runs as nobody
    };
    const Case cases[] = {
        {"ListenIdle=soon", "[Settings] ListenIdle=soon: expected seconds, such as 300 or 0.5"},
        {"ListenIdle=1.2345", "[Settings] ListenIdle=1.2345: expected seconds"},
        {"ListenIdle=-5", "[Settings] ListenIdle=-5: expected seconds"},
        {"PtyMode=0400", "[Settings] PtyMode=0400: expected octal permission bits from 0600 to 0777"},
        {"PtyMode=0669", "[Settings] PtyMode=0669: expected octal"},
        {"PtyMode=4770", "[Settings] PtyMode=4770: expected octal"},
        {"PtyGroup=no-such-group-here", "PtyGroup=no-such-group-here: there is no such group"},
        {"", "it belongs to nobody (uid 65534), not to this server's user or root", true},
        {"PtyGroup=0", "cannot give the pseudo-terminal to 0: Operation not permitted (the server's "
                       "user must be a member of the group)", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        if ((c.lock_of_nobody || c.unprivileged) && geteuid() != 0) {
            std::printf("skipped '%s': needs root to make another user's file or run as nobody\n",
                        c.message);
            continue;
        }
        e2e::Server server;
        e2e::ServerOptions opt;
        opt.settings = c.settings;
        opt.debug = -1;
        opt.unprivileged = c.unprivileged;
        if (c.lock_of_nobody) {
            std::string lock = server.line_path() + ".lock";
            std::ofstream(lock) << "4242\n";
            ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);
        }
        ASSERT_FALSE(server.start(opt)) << "the server came up";
        EXPECT_EQ(server.wait_exit(20000), 1);
        EXPECT_NE(server.errors().find(c.message), std::string::npos) << server.errors();
    }
}

// ---- ListenIdle -------------------------------------------------------------

TEST(ListenIdle, ASilentPeerAndAHalfBlockAreDroppedAndTheNextPeerIsServed)
{
    int port = e2e::free_port();
    e2e::Server server;
    e2e::ServerOptions opt;
    // Long enough that the served peer below, which sends its block at once,
    // is never dropped on a loaded machine; the waits allow many times more.
    opt.settings = "ListenIdle=3";
    opt.debug = 2;
    opt.line_spec = "listen:127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(server.start(opt)) << server.error();

    int silent = Connect(port);
    ASSERT_GE(silent, 0);
    EXPECT_TRUE(ClosedByServer(silent, 60000)) << "a silent peer kept the line";
    close(silent);

    proto::Bytes cmd = proto::command_block('C');
    int half = Connect(port);
    ASSERT_GE(half, 0);
    ASSERT_EQ(write(half, cmd.data(), 5), 5);
    std::string answer;
    EXPECT_TRUE(ClosedByServer(half, 60000, &answer)) << "a peer with half a block kept the line";
    EXPECT_EQ(answer, "");
    close(half);

    // The bytes of the half block the server had already taken may spoil the
    // next peer's first block: it is answered 'c' and sent again, as a client does.
    int served = Connect(port);
    ASSERT_GE(served, 0);
    unsigned char reply = 0;
    for (int attempt = 0; attempt < 3 && reply != proto::ESC; attempt++) {
        ASSERT_EQ(write(served, cmd.data(), cmd.size()), ssize_t(cmd.size()));
        pollfd p{served, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 20000), 1);
        ASSERT_EQ(read(served, &reply, 1), 1);
        EXPECT_TRUE(reply == proto::ESC || reply == 'c') << int(reply);
    }
    EXPECT_EQ(reply, proto::ESC);
    close(served);
    EXPECT_TRUE(server.running());
}

// ---- PtyGroup ---------------------------------------------------------------

TEST(PtyGroup, AMemberOfTheGroupConnectsAsAnUnprivilegedUserAndNoOneElse)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the client as another user";
    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "setpriv is not installed";
    // A group no one is in, by number: the client gets it from setpriv.
    const gid_t gid = 4242;

    // The link's directory and a copy of the client where nobody may reach
    // them (the build may lie in a private folder).
    char tmpl[] = "/tmp/comdrive-ptygroup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    std::string client = dir + "/comdrive";
    std::filesystem::copy_file(COMDRIVE_PATH, client);
    ASSERT_EQ(chmod(client.c_str(), 0755), 0);
    std::string link = dir + "/line";

    e2e::Server server;
    e2e::ServerOptions opt;
    opt.settings = "PtyGroup=" + std::to_string(gid) + "\nPtyMode=0660";
    opt.line_spec = "pty:" + link;
    opt.debug = 2;
    ASSERT_TRUE(server.start(opt)) << server.error();
    std::ofstream(server.drive() + "/HELLO.TXT") << "hello";

    struct stat st;
    ASSERT_EQ(stat(link.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(st.st_mode & 07777, 0660u);

    struct Case {
        const char* who;
        std::string groups;     // setpriv's option for the supplementary groups
        bool connects;
    };
    const Case cases[] = {
        {"a member of the group", "--groups=" + std::to_string(gid), true},
        {"anyone else", "--clear-groups", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        std::string out = dir + "/out", err = dir + "/err";
        pid_t pid = e2e::spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", c.groups, client,
                                "-l", link, "ls", "C:\\"},
                               dir, out, err);
        ASSERT_GT(pid, 0);
        int status = e2e::wait_for(pid, 60000);
        if (c.connects) {
            EXPECT_EQ(status, 0) << e2e::read_file(err);
            EXPECT_NE(e2e::read_file(out).find("HELLO.TXT"), std::string::npos) << e2e::read_file(out);
        } else {
            EXPECT_NE(status, 0);
            EXPECT_NE(e2e::read_file(err).find("ermission denied"), std::string::npos) << e2e::read_file(err);
        }
    }
    server.stop();
    std::filesystem::remove_all(dir);
}

} // namespace

// ---- UucpLock ---------------------------------------------------------------

TEST(UucpLock, AnotherProgramSeesTheDeviceBusyAndTheLockGoesWithATermSignal)
{
    e2e::Server server;
    // A pseudo-terminal's slave stands in for the serial device.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master, 0);
    grantpt(master);
    unlockpt(master);
    char slave[128];
    ptsname_r(master, slave, sizeof slave);
    std::string locks = server.dir() + "/lock";
    mkdir(locks.c_str(), 0755);
    std::string name = std::string(slave).substr(5);
    for (char& c : name)
        if (c == '/')
            c = '_';
    std::string file = locks + "/LCK.." + name;

    e2e::ServerOptions opt;
    opt.line_spec = slave;
    opt.env = {"COMDRIVE_LOCK_DIR=" + locks};
    opt.open_line = false;
    ASSERT_TRUE(server.start(opt)) << server.error();
    EXPECT_EQ(std::stol(e2e::read_file(file)), long(server.pid()));

    std::string dir = server.dir();
    setenv("COMDRIVE_LOCK_DIR", locks.c_str(), 1);
    pid_t pid = e2e::spawn({COMDRIVE_PATH, "-l", slave, "ping"}, dir, dir + "/c.out", dir + "/c.err");
    EXPECT_EQ(e2e::wait_for(pid, 30000), 1);
    unsetenv("COMDRIVE_LOCK_DIR");
    std::string err = e2e::read_file(dir + "/c.err");
    EXPECT_NE(err.find("in use by process " + std::to_string(server.pid())), std::string::npos) << err;

    server.stop();
    EXPECT_NE(access(file.c_str(), F_OK), 0) << "the lock file stayed after SIGTERM";
    ::close(master);
}
