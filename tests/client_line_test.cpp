// The client's line when its far end goes away, and bringing it back.
//   Gone:      a pseudo-terminal whose master closed, a path that now leads
//              to another pseudo-terminal, and a TCP peer that closed all
//              show as gone; a live line does not.
//   Reopen:    the same line text opened again in place reaches the new end;
//              one that leads nowhere fails with a reason, and the closed
//              line then fails every transfer at once.
//   Back-off:  on simulated time, the waits between attempts grow from the
//              first to the cap and start again once one has worked; an
//              attempt before it is due touches nothing, and one that is due
//              opens the new end and greets the server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/line.h"
#include "client/protocol.h"
#include "client/reconnect.h"
#include "client/session.h"
#include "client/words.h"
#include "tests/support/fixtures.h"

using namespace client;

namespace {

// The server's end of a pseudo-terminal whose slave is linked at a path,
// as the server makes its line.
class PtyEnd {
public:
    explicit PtyEnd(const std::string& link)
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        // Made aside and renamed over the old link, as the server does.
        std::string tmp = link + ".new";
        unlink(tmp.c_str());
        if (symlink(ptsname(master_), tmp.c_str()) == 0 && rename(tmp.c_str(), link.c_str()) == 0)
            linked_ = true;
    }
    ~PtyEnd() { close(); }
    bool ok() const { return linked_; }
    void close()
    {
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
    }
    // What the client sent, once something came within a generous wait.
    std::string received()
    {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            return "";
        char buf[256];
        ssize_t n = read(master_, buf, sizeof buf);
        return n > 0 ? std::string(buf, size_t(n)) : "";
    }
    void send(uint8_t byte) { ASSERT_EQ(write(master_, &byte, 1), 1); }

private:
    int master_ = -1;
    bool linked_ = false;
};

// A listening socket on 127.0.0.1 and the peers it accepts.
class TcpEnd {
public:
    TcpEnd()
    {
        ls_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(ls_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(ls_, 4) == 0 &&
            getsockname(ls_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~TcpEnd()
    {
        drop_peer();
        ::close(ls_);
    }
    std::string line_text() const { return "tcp:127.0.0.1:" + std::to_string(port_); }
    // Takes the connection the client made (it waits in the backlog).
    bool take_peer()
    {
        drop_peer();
        peer_ = accept4(ls_, nullptr, nullptr, SOCK_CLOEXEC);
        return peer_ >= 0;
    }
    void drop_peer()
    {
        if (peer_ >= 0)
            ::close(peer_);
        peer_ = -1;
    }
    int peer() const { return peer_; }

private:
    int ls_ = -1;
    int port_ = 0;
    int peer_ = -1;
};

bool sends_through(Line& line, PtyEnd& end)
{
    return line.write_all("x", 1, 5000) == Io::Ok && end.received() == "x";
}

// A line opened on the pseudo-terminal at link, whose server has gone with
// its link; null when it could not be made.
std::unique_ptr<Line> left_behind(const std::string& link)
{
    std::unique_ptr<Line> line;
    {
        PtyEnd end(link);
        std::string error;
        if (end.ok())
            line = Line::open(link, 115200, &error);
        EXPECT_TRUE(line) << error;
    }
    unlink(link.c_str());
    return line;
}

TEST(ClientLine, APseudoTerminalMadeAnewIsSeenAsGoneAndOpenedAgainInPlace)
{
    fixtures::TempDir dir;
    const std::string link = dir.path() + "/line";
    struct Case {
        const char* what;
        bool master_closes;   // the server ends; else it stays, but the link names a new terminal
        bool relative;        // opened by a path relative to a directory left afterwards
    };
    const Case cases[] = {
        {"the master closed", true, false},
        {"the link names another terminal", false, false},
        {"a relative path, and the directory changed", true, true},
    };
    char cwd[PATH_MAX];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto first = std::make_unique<PtyEnd>(link);
        ASSERT_TRUE(first->ok());
        std::string error;
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        std::unique_ptr<Line> line = Line::open(c.relative ? "line" : link, 115200, &error);
        ASSERT_EQ(chdir(c.relative ? "/" : cwd), 0);
        ASSERT_TRUE(line) << error;
        EXPECT_FALSE(line->gone());
        EXPECT_TRUE(sends_through(*line, *first));
        if (c.master_closes)
            first->close();
        PtyEnd second(link);
        ASSERT_TRUE(second.ok());
        EXPECT_TRUE(line->gone());
        ASSERT_TRUE(line->reopen(&error, 1000)) << error;
        EXPECT_FALSE(line->gone());
        EXPECT_TRUE(sends_through(*line, second));
        ASSERT_EQ(chdir(cwd), 0);
    }
}

TEST(ClientLine, AReopenThatFindsNothingLeavesALineThatFailsAtOnce)
{
    fixtures::TempDir dir;
    const std::string link = dir.path() + "/line";
    std::string error;
    std::unique_ptr<Line> line = left_behind(link);
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->gone());
    EXPECT_FALSE(line->reopen(&error, 1000));
    EXPECT_NE(error.find(link), std::string::npos) << error;
    EXPECT_TRUE(line->gone());
    EXPECT_EQ(line->fd(), -1);
    // Limits of a minute: a closed line must not wait for them.
    uint8_t b;
    EXPECT_EQ(line->read_byte(&b, 60000), Io::Closed);
    EXPECT_EQ(line->write_all("x", 1, 60000), Io::Closed);

    // An adopted descriptor has no line text to open again.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::unique_ptr<Line> adopted = Line::adopt(sv[0], 115200, "socketpair");
    close(sv[1]);
    EXPECT_TRUE(adopted->gone());
    EXPECT_FALSE(adopted->reopen(&error, 1000));
}

TEST(ClientLine, ATcpPeerThatClosedIsGoneAndTheSameAddressIsDialledAgain)
{
    TcpEnd end;
    std::string error;
    std::unique_ptr<Line> line = Line::open(end.line_text(), 115200, &error, nullptr, 5000);
    ASSERT_TRUE(line) << error;
    ASSERT_TRUE(end.take_peer());
    EXPECT_FALSE(line->gone());
    end.drop_peer();
    // The peer's end of stream reaches us through loopback before poll looks.
    pollfd p{line->fd(), POLLRDHUP, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    EXPECT_TRUE(line->gone());
    ASSERT_TRUE(line->reopen(&error, 5000)) << error;
    ASSERT_TRUE(end.take_peer());
    EXPECT_FALSE(line->gone());
    ASSERT_EQ(line->write_all("y", 1, 5000), Io::Ok);
    char c = 0;
    EXPECT_EQ(read(end.peer(), &c, 1), 1);
    EXPECT_EQ(c, 'y');
}

TEST(ClientLine, BackoffGrowsToItsCapAndStartsAgainAfterASuccess)
{
    Backoff b(250, 1000);
    EXPECT_TRUE(b.due(0));
    // (time of a failed attempt, when the next is due)
    const std::vector<std::pair<int64_t, int64_t>> steps = {
        {0, 250}, {250, 750}, {750, 1750}, {1750, 2750}, {5000, 6000},
    };
    for (const auto& [failed_at, next] : steps) {
        SCOPED_TRACE(failed_at);
        b.failed(failed_at);
        EXPECT_EQ(b.next_ms(), next);
        EXPECT_FALSE(b.due(next - 1));
        EXPECT_TRUE(b.due(next));
    }
    b.succeeded();
    EXPECT_TRUE(b.due(6000));
    b.failed(7000);
    EXPECT_EQ(b.next_ms(), 7250) << "the first wait again";
}

TEST(ClientLine, AnAttemptBeforeItIsDueTouchesNothingAndOneThatIsDueReconnects)
{
    fixtures::TempDir dir;
    const std::string link = dir.path() + "/line";
    std::string error;
    std::unique_ptr<Line> line = left_behind(link);
    ASSERT_TRUE(line);
    Session s(*line);
    Reconnect r(s, Backoff(250, 4000));
    EXPECT_TRUE(r.down());
    Status st = r.restore_when_due(1000);
    EXPECT_EQ(st.fail, Fail::Closed);
    EXPECT_NE(describe(st).find("opening it again failed"), std::string::npos) << describe(st);

    // The server is back, but the next attempt is not due before 1250.
    PtyEnd back(link);
    ASSERT_TRUE(back.ok());
    st = r.restore_when_due(1100);
    EXPECT_EQ(st.fail, Fail::Closed);
    EXPECT_EQ(line->fd(), -1) << "not opened before it was due";

    // Due: the line is opened and CONNECT goes out; the server answers it.
    std::thread server([&] {
        if (!back.received().empty())
            back.send(ans::Done);
    });
    st = r.restore_when_due(1250);
    server.join();
    EXPECT_TRUE(st.ok()) << describe(st);
    EXPECT_FALSE(r.down());
    EXPECT_FALSE(line->gone());
}

} // namespace
