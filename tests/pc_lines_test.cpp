// Host lines over real pseudo-terminals and loopback sockets.
//
// Groups:
//   OpenLine     - the configuration text: what is refused, and why
//   PtyLine      - bytes both ways raw, the link, a peer that leaves and comes
//                  back (no busy loop, no stale bytes); a lock or a directory
//                  that is not safe to use, the slave's group and mode
//   TtyLine      - a pseudo-terminal's slave standing in for a serial device:
//                  error marks undone, speed and format, exclusive use, a device
//                  that vanishes and comes back; real hardware when named in
//                  COMDRIVE_TEST_TTY
//   TcpLine      - connect, reconnect with a pause, listen with one peer at a time
//   BlockWatch   - whole blocks told from stray bytes, halves and acknowledgements
//   ListenIdle   - on simulated time: a peer that passes no block is dropped, a
//                  new one takes over from one idle a tenth of the time
//   FlowControl  - pty and tcp: a model that takes nothing holds the peer back,
//                  a slow one loses nothing; a peer that does not read holds the line
//   RxGather     - reads of a paced peer on a clock of the test's own: how
//                  long each waits for more, and how late a run's end is read
//   TxRuns       - when a gathered run is written, and the room lent for it
//   PolledSays   - no read or write that the pump's last poll() said would fail
//   HostIoFaults - EINTR, EAGAIN, short writes, ENOSPC and EIO injected
//                  through the system-call wrappers
//   Rfc2217Line  - a scripted console server: negotiation, settings, the
//                  field's quirks, notices into the model, a reconnect
//   UucpLock     - the lock file other serial programs honour
//
// Divisions: OpenLine, PtyLine, TtyLine, TcpLine, BlockWatch, ListenIdle,
// FlowControl, RxGather, HostIoFaults, rfc2217: a scripted console server, the
// UUCP lock file of a serial device.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <fstream>
#include <sys/wait.h>
#include <vector>

#include "pc/hostio.h"
#include "pc/line.h"
#include "pc/line_host.h"
#include "pc/line_tty.h"
#include "serial/uucplock.h"
#include "tests/support/e2e_server.h"
#include "tests/support/proto_block.h"

// The kernel's termios with a free speed; see line_tty.cpp.
struct termios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};

namespace {

using pc::hostio::Call;

int64_t now_ms() { return pc::hostio::monotonic_ns() / 1000000; }

// One round of an event loop that has only this line: collect, then wait in
// poll() for its descriptors, its deadline or max_ms. Returns poll's result.
int step(pc::Line& line, bool want_rx, bool want_tx, int max_ms,
         std::vector<pollfd>* seen = nullptr)
{
    std::vector<pollfd> fds;
    int64_t deadline = INT64_MAX;
    line.collect(fds, want_rx, want_tx, &deadline);
    int timeout = max_ms;
    if (deadline != INT64_MAX) {
        int64_t ms = (deadline - pc::hostio::monotonic_ns() + 999999) / 1000000;
        if (ms < timeout)
            timeout = ms < 0 ? 0 : int(ms);
    }
    if (seen)
        *seen = fds;
    return ::poll(fds.data(), fds.size(), timeout);
}

// Reads n bytes from the line as a model would, within timeout_ms.
std::string line_receive(pc::Line& line, size_t n, int timeout_ms = 3000,
                         std::vector<uint8_t>* errs = nullptr)
{
    std::string got;
    int64_t end = now_ms() + timeout_ms;
    while (got.size() < n && now_ms() < end) {
        uint8_t b, e;
        while (got.size() < n && line.read_byte(&b, &e)) {
            got.push_back(char(b));
            if (errs)
                errs->push_back(e);
        }
        if (got.size() < n)
            step(line, true, false, 20);
    }
    return got;
}

// Hands every byte to the line, waiting as a model would when it refuses one,
// then lets the loop go round once (which sends what the line gathered).
bool line_send(pc::Line& line, const std::string& data, int timeout_ms = 3000)
{
    int64_t end = now_ms() + timeout_ms;
    size_t i = 0;
    while (i < data.size()) {
        if (line.write_byte(uint8_t(data[i]))) {
            i++;
            continue;
        }
        if (now_ms() > end)
            return false;
        step(line, false, true, 20);
    }
    step(line, false, false, 0);
    return true;
}

// Runs the loop for ms milliseconds with nothing to do but wait; returns how
// many rounds it took (a busy loop makes thousands).
int idle_rounds(pc::Line& line, int ms, bool want_rx = true)
{
    int rounds = 0;
    int64_t end = now_ms() + ms;
    while (now_ms() < end) {
        uint8_t b, e;
        while (want_rx && line.read_byte(&b, &e)) {}
        step(line, want_rx, false, int(end - now_ms()) + 1);
        rounds++;
    }
    return rounds;
}

// The far end's side: plain system calls on its own descriptor.
std::string peer_read(int fd, size_t n, int timeout_ms = 3000)
{
    std::string got;
    int64_t end = now_ms() + timeout_ms;
    while (got.size() < n && now_ms() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        char buf[65536];
        ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0)
            break;
        got.append(buf, size_t(r));
    }
    return got;
}

// Reads whatever arrives within ms (to show that nothing does).
std::string peer_drain(int fd, int ms)
{
    std::string got;
    int64_t end = now_ms() + ms;
    while (now_ms() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0)
            continue;
        char buf[4096];
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0)
            break;
        got.append(buf, size_t(r));
    }
    return got;
}

void peer_write(int fd, const std::string& data)
{
    size_t off = 0;
    while (off < data.size()) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        ssize_t r = ::write(fd, data.data() + off, data.size() - off);
        if (r > 0)
            off += size_t(r);
        else if (r < 0 && errno != EAGAIN)
            FAIL() << "peer write: " << strerror(errno);
    }
}

void make_raw(int fd)
{
    termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
}

std::string all_bytes()
{
    std::string s;
    for (int i = 0; i < 256; i++)
        s.push_back(char(i));
    return s;
}

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 16);
    }
    return s;
}

// A scratch directory, removed with what is in it.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/comdrive-lines-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string link_target(const std::string& link)
{
    char buf[PATH_MAX];
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n < 0)
        return "";
    buf[n] = 0;
    return buf;
}

// The slave name in a pty line's description ("pty /dev/pts/N ...").
std::string slave_of(const pc::Line& line)
{
    std::string d = line.describe();
    size_t b = d.find("/dev/pts/");
    size_t e = d.find(' ', b);
    return d.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

int open_peer(const std::string& slave)
{
    int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd, 0) << slave << ": " << strerror(errno);
    return fd;
}

class FaultGuard {
public:
    FaultGuard() { pc::hostio::clear_faults(); }
    ~FaultGuard() { pc::hostio::clear_faults(); }
};

// ---- OpenLine ---------------------------------------------------------------

TEST(OpenLine, RefusesMalformedTextWithAReason)
{
    struct Case { const char* spec; const char* reason; };
    const Case cases[] = {
        {"", "no line given"},
        {"   ", "no line given"},
        {"pty:", "needs a path"},
        {"tcp:127.0.0.1", "has no port"},
        {"tcp::5555", "has no host"},
        {"tcp:127.0.0.1:0", "port must be a number from 1 to 65535"},
        {"tcp:127.0.0.1:65536", "port must be"},
        {"tcp:127.0.0.1:http", "port must be"},
        {"tcp:127.0.0.1:", "port must be"},
        {"tcp:::1:5555", "IPv6 address in brackets"},
        {"tcp:[::1:5555", "[ADDR]:PORT"},
        {"listen:127.0.0.1", "has no port"},
        {"listen::5555", "has no host"},
        {"ttyS0", "such as /dev/ttyS0"},
        {"COM1", "unknown line 'COM1'"},
        {"udp:127.0.0.1:5", "unknown line"},
        {"/nonexistent/ttyUSB9", "cannot open /nonexistent/ttyUSB9"},
        {"/dev/null", "/dev/null is not a serial device"},
        {"tcp:no-such-host.invalid:5555", "cannot resolve no-such-host.invalid"},
    };
    for (const Case& c : cases) {
        std::string why;
        auto line = pc::open_line(c.spec, &why);
        EXPECT_EQ(line, nullptr) << c.spec;
        EXPECT_NE(why.find(c.reason), std::string::npos)
            << "'" << c.spec << "' gave: " << why;
    }
}

TEST(OpenLine, AcceptsEachKindAndDescribesIt)
{
    struct Case { const char* spec; const char* shown; };
    const Case cases[] = {
        {"pty", "pty /dev/pts/"},
        {"  PTY  ", "pty /dev/pts/"},
        {"tcp:127.0.0.1:9", "tcp 127.0.0.1:9 ("},
        {"TCP:[::1]:9", "tcp [::1]:9 ("},
        {"tcp:localhost:9", "tcp localhost:9 ("},
        {"listen:127.0.0.1:0", "listen 127.0.0.1:"},
    };
    for (const Case& c : cases) {
        std::string why;
        auto line = pc::open_line(c.spec, &why);
        ASSERT_NE(line, nullptr) << c.spec << ": " << why;
        EXPECT_EQ(line->describe().rfind(c.shown, 0), 0u) << line->describe();
    }
}

// ---- PtyLine ----------------------------------------------------------------

TEST(PtyLine, MovesEveryByteValueBothWaysRaw)
{
    std::string why;
    auto line = pc::open_line("pty", &why);
    ASSERT_NE(line, nullptr) << why;
    // The peer leaves the terminal as it finds it: the line made it raw, so
    // CR, LF, ^C, ^S, ^Q, DEL and 0xFF all pass untouched, with no echo.
    int peer = open_peer(slave_of(*line));
    std::string bytes = all_bytes() + all_bytes();

    peer_write(peer, bytes);
    EXPECT_EQ(line_receive(*line, bytes.size()), bytes);
    ASSERT_TRUE(line_send(*line, bytes));
    EXPECT_EQ(peer_read(peer, bytes.size()), bytes);
    EXPECT_EQ(peer_drain(peer, 50), "");           // no echo of what the peer sent
    EXPECT_TRUE(line->modem().cts && line->modem().dsr);
    EXPECT_TRUE(line->modem().dcd);
    ::close(peer);
}

TEST(PtyLine, LinksTheSlaveAndRemovesTheLink)
{
    TempDir dir;
    std::string link = dir / "line";
    std::string why;
    auto line = pc::open_line("pty:" + link, &why);
    ASSERT_NE(line, nullptr) << why;
    std::string slave = link_target(link);
    EXPECT_EQ(slave.rfind("/dev/pts/", 0), 0u) << slave;
    EXPECT_EQ(line->describe(), "pty " + slave + " at " + link);

    // The peer opens the link, as a user would.
    int peer = open_peer(link);
    peer_write(peer, "hello");
    EXPECT_EQ(line_receive(*line, 5), "hello");
    ::close(peer);

    line.reset();
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "link left behind";
}

TEST(PtyLine, ReplacesAnOldLinkButNothingElse)
{
    TempDir dir;
    std::string why;

    std::string stale = dir / "stale";
    ASSERT_EQ(symlink("/dev/pts/9999", stale.c_str()), 0);
    auto line = pc::open_line("pty:" + stale, &why);
    ASSERT_NE(line, nullptr) << why;
    EXPECT_NE(link_target(stale), "/dev/pts/9999");

    std::string file = dir / "file";
    { FILE* f = fopen(file.c_str(), "w"); fputs("keep me", f); fclose(f); }
    std::string sub = dir / "sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    for (const std::string& path : {file, sub}) {
        why.clear();
        EXPECT_EQ(pc::open_line("pty:" + path, &why), nullptr);
        EXPECT_NE(why.find("is not a symbolic link"), std::string::npos) << why;
    }
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 7);                       // untouched
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    why.clear();
    EXPECT_EQ(pc::open_line("pty:" + (dir / "missing/line"), &why), nullptr);
    EXPECT_NE(why.find("cannot create the link"), std::string::npos) << why;
}

TEST(PtyLine, PeerThatLeavesAndComesBackGetsNoStaleBytes)
{
    std::string why;
    auto line = pc::open_line("pty", &why);
    ASSERT_NE(line, nullptr) << why;
    std::string slave = slave_of(*line);

    // Before anyone opened the slave, what is sent is lost, as on an open cable.
    ASSERT_TRUE(line_send(*line, "nobody-hears-this"));

    int first = open_peer(slave);
    idle_rounds(*line, 150);                        // the line notices its peer
    EXPECT_TRUE(line->modem().dcd);
    // The first peer sends its last words and leaves without reading ours.
    ASSERT_TRUE(line_send(*line, "unread-by-first"));
    peer_write(first, "goodbye");
    ::close(first);

    // Its last words still arrive; the hang-up costs no busy loop.
    EXPECT_EQ(line_receive(*line, 7), "goodbye");
    EXPECT_LT(idle_rounds(*line, 300), 30);
    EXPECT_FALSE(line->modem().dcd);
    ASSERT_TRUE(line_send(*line, "while-away"));    // dropped, never blocks

    int second = open_peer(slave);
    make_raw(second);
    idle_rounds(*line, 150);
    EXPECT_TRUE(line->modem().dcd);
    ASSERT_TRUE(line_send(*line, "fresh"));
    EXPECT_EQ(peer_read(second, 5), "fresh");
    EXPECT_EQ(peer_drain(second, 50), "");
    peer_write(second, "again");
    EXPECT_EQ(line_receive(*line, 5), "again");
    ::close(second);
}

TEST(PtyLine, RefusesALockThatIsNotItsOwnAndLeavesItAlone)
{
    struct Case {
        const char* name;
        // Puts something at `lock`; false when the test cannot (not root).
        bool (*plant)(const std::string& lock, const std::string& other);
        const char* reason;
    };
    const Case cases[] = {
        {"a symbolic link", [](const std::string& lock, const std::string& other) {
             return symlink(other.c_str(), lock.c_str()) == 0; }, "it is a symbolic link"},
        {"a hard link", [](const std::string& lock, const std::string& other) {
             return link(other.c_str(), lock.c_str()) == 0; }, "it has other names (hard links)"},
        {"a FIFO", [](const std::string& lock, const std::string&) {
             return mkfifo(lock.c_str(), 0644) == 0; }, "it is not a plain file"},
        {"another user's file", [](const std::string& lock, const std::string&) {
             FILE* f = fopen(lock.c_str(), "w");
             fputs("4242\n", f);
             fclose(f);
             return geteuid() == 0 && chown(lock.c_str(), 65534, 65534) == 0; },
         "it belongs to nobody (uid 65534), not to this server's user or root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string link = dir / "line", lock = link + ".lock", other = dir / "other";
        { FILE* f = fopen(other.c_str(), "w"); fputs("keep me", f); fclose(f); }
        if (!c.plant(lock, other)) {
            std::printf("skipped %s: making it needs root\n", c.name);
            continue;
        }
        std::string why;
        EXPECT_EQ(pc::open_line("pty:" + link, &why), nullptr);
        EXPECT_NE(why.find("refusing the lock " + lock + ": " + c.reason), std::string::npos) << why;
        EXPECT_NE(why.find("a directory the service owns"), std::string::npos) << why;
        EXPECT_EQ(e2e::read_file(other), "keep me");         // nothing written through it
        struct stat st;
        EXPECT_NE(lstat(link.c_str(), &st), 0) << "a link was made";
    }
}

TEST(PtyLine, RefusesALinkInADirectoryAnyoneMayChangeUnlessItIsSticky)
{
    TempDir dir;
    std::string open_dir = dir / "open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    std::string why;
    EXPECT_EQ(pc::open_line("pty:" + open_dir + "/line", &why), nullptr);
    EXPECT_NE(why.find("its directory " + open_dir + " is writable by everyone and not sticky"),
              std::string::npos) << why;
    struct stat st;
    EXPECT_NE(lstat((open_dir + "/line.lock").c_str(), &st), 0) << "a lock was made";

    ASSERT_EQ(chmod(open_dir.c_str(), 01777), 0);            // as /tmp is
    auto line = pc::open_line("pty:" + open_dir + "/line", &why);
    EXPECT_NE(line, nullptr) << why;
}

TEST(PtyLine, TheSlaveGetsTheConfiguredGroupAndMode)
{
    gid_t own = getegid();
    struct group* g = getgrgid(own);
    std::string own_name = g ? g->gr_name : std::to_string(own);
    struct Case {
        std::string group;
        unsigned mode;
        gid_t want_gid;
    };
    std::vector<Case> cases = {
        {"", 0660, own},                      // the default: the server's own group
        {own_name, 0640, own},                // by name
        {std::to_string(own), 0600, own},     // by number
    };
    if (geteuid() == 0)
        cases.push_back({"65534", 0666, 65534});   // root may give it to any group
    for (const Case& c : cases) {
        SCOPED_TRACE("PtyGroup=" + c.group);
        pc::LineOptions o;
        o.pty_group = c.group;
        o.pty_mode = c.mode;
        std::string why;
        auto line = pc::open_line("pty", &why, o);
        ASSERT_NE(line, nullptr) << why;
        struct stat st;
        ASSERT_EQ(stat(slave_of(*line).c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, c.want_gid);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }

    pc::LineOptions o;
    o.pty_group = "no-such-group-here";
    std::string why;
    EXPECT_EQ(pc::open_line("pty", &why, o), nullptr);
    EXPECT_NE(why.find("PtyGroup=no-such-group-here: there is no such group"), std::string::npos) << why;
}

// A pty line with a peer on its slave, and the line has seen it come.
std::unique_ptr<pc::Line> pty_with_peer(int* peer, std::string* why)
{
    auto line = pc::open_line("pty", why);
    if (line) {
        *peer = open_peer(slave_of(*line));
        idle_rounds(*line, 120);
    }
    return line;
}

TEST(PtyLine, ReadsOnlyWhenTheModelAsksAndTheBufferIsEmpty)
{
    FaultGuard guard;
    std::string why;
    int peer = -1;
    auto line = pty_with_peer(&peer, &why);
    ASSERT_NE(line, nullptr) << why;
    peer_write(peer, "abc");
    usleep(20000);

    std::vector<pollfd> fds;
    pc::hostio::clear_faults();
    step(*line, false, false, 0, &fds);
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_EQ(fds[0].events, 0) << "POLLIN asked while the model takes nothing";
    EXPECT_EQ(pc::hostio::calls(Call::Read), 0);

    EXPECT_EQ(line_receive(*line, 1), "a");         // one read brings all three
    long reads = pc::hostio::calls(Call::Read);
    EXPECT_EQ(line_receive(*line, 2), "bc");
    EXPECT_EQ(pc::hostio::calls(Call::Read), reads);
    step(*line, true, false, 0, &fds);
    EXPECT_EQ(fds[0].events, POLLIN);
    ::close(peer);
}

TEST(PtyLine, AHangupThePumpsPollSawIsTakenWithoutAPollOfItsOwn)
{
    FaultGuard guard;
    std::string why;
    int peer = -1;
    auto line = pty_with_peer(&peer, &why);
    ASSERT_NE(line, nullptr) << why;
    ASSERT_TRUE(line->modem().dcd);
    // One round as the pump goes it: collect, poll(), and what it said.
    auto round = [&] {
        std::vector<pollfd> fds;
        int64_t deadline = INT64_MAX;
        line->collect(fds, false, false, &deadline);
        EXPECT_GE(::poll(fds.data(), fds.size(), 0), 0);
        line->polled(fds.data(), fds.size());
    };
    round();
    pc::hostio::clear_faults();
    round();
    EXPECT_EQ(pc::hostio::calls(Call::Poll), 0) << "the last poll() had said it: no hang-up";
    EXPECT_TRUE(line->modem().dcd);

    ::close(peer);
    round();                                        // this poll() sees the hang-up...
    EXPECT_TRUE(line->modem().dcd);
    round();                                        // ...and the next round takes it
    EXPECT_FALSE(line->modem().dcd) << "the peer that left is still there";
    EXPECT_EQ(pc::hostio::calls(Call::Poll), 0);
}

// ---- TtyLine ----------------------------------------------------------------

TEST(TtyLine, MarkDecoderUndoesTheKernelsMarks)
{
    struct Case {
        std::vector<uint8_t> in;
        bool parity;
        std::vector<std::pair<uint8_t, uint8_t>> out;   // (byte, error)
    };
    const Case cases[] = {
        {{'a', 'b'}, false, {{'a', 0}, {'b', 0}}},
        {{0xFF, 0xFF, 'x'}, false, {{0xFF, 0}, {'x', 0}}},
        {{0xFF, 0x00, 'q'}, false, {{'q', pc::LINE_ERR_FRAMING}}},
        {{0xFF, 0x00, 'q'}, true, {{'q', pc::LINE_ERR_PARITY}}},
        {{0xFF, 0x00, 0x00, 'z'}, false, {{0x00, pc::LINE_ERR_BREAK}, {'z', 0}}},
        {{0x00, 0xFF, 0xFF, 0xFF, 0x00, 0xFF}, false,
         {{0x00, 0}, {0xFF, 0}, {0xFF, pc::LINE_ERR_FRAMING}}},
    };
    for (const Case& c : cases) {
        pc::tty::MarkDecoder d;
        d.parity = c.parity;
        std::vector<std::pair<uint8_t, uint8_t>> out;
        for (uint8_t in : c.in) {
            uint8_t b, e;
            if (d.feed(in, &b, &e))
                out.emplace_back(b, e);
        }
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(d.state, 0);
    }
}

TEST(TtyLine, LineControlAndWindowFollowTheUart)
{
    struct Case { uint8_t lcr; unsigned size; bool two_stop, parity, odd, stick; };
    const Case cases[] = {
        {0x03, CS8, false, false, false, false},    // 8N1
        {0x1A, CS7, false, true, false, false},     // 7E1
        {0x0F, CS8, true, true, true, false},       // 8O2
        {0x38, CS5, false, true, false, true},      // 5, space parity
        {0x2B, CS8, false, true, true, true},       // 8, mark parity
    };
    for (const Case& c : cases) {
        pc::tty::Format f = pc::tty::format_from_lcr(c.lcr);
        EXPECT_EQ(f.cflag_size, c.size) << int(c.lcr);
        EXPECT_EQ(f.two_stop, c.two_stop) << int(c.lcr);
        EXPECT_EQ(f.parity, c.parity) << int(c.lcr);
        EXPECT_EQ(f.odd, c.odd) << int(c.lcr);
        EXPECT_EQ(f.stick, c.stick) << int(c.lcr);
    }
    EXPECT_EQ(pc::tty::tx_window(2400), 16);        // never below a FIFO's worth
    EXPECT_EQ(pc::tty::tx_window(115200), 34);      // 3 ms of characters
    EXPECT_EQ(pc::tty::tx_window(921600), 276);

    // The window at a refill after a wait of 17 characters' time, by what
    // the device still holds and what left it meanwhile.
    struct Step { int window, held, drained, next; };
    const Step steps[] = {
        {34, 0, 34, 68},          // ran dry: an emulated UART, or served late
        {34, 4, 30, 68},          // nearly dry
        {34, 17, 17, 34},         // half gone in half a window's time: a real UART
        {34, 30, 4, 34},          // never below the speed's own
        {68, 51, 17, 34},         // grown, then held full at the speed: back
        {4096, 3000, 1096, 4096}, // held full, but drains far faster than the speed
        {4096, 4060, 36, 2048},   // a deep buffer filled: now at the speed
        {2048, 200, 1848, 4096},
        {4096, 0, 4096, pc::tty::TX_WINDOW_MAX},
    };
    for (const Step& s : steps)
        EXPECT_EQ(pc::tty::next_tx_window(s.window, 34, s.held, s.drained, 17), s.next)
            << s.window << " holding " << s.held;
}

TEST(TtyLine, AWindowTheDeviceEmptiesFasterThanItsSpeedGrowsWithoutAWait)
{
    // At a refill that followed no wait, the whole window was taken since
    // the last one: by what the device still holds, and how long ago (in
    // characters at the speed) that was.
    struct Unwaited { int window, held, line_chars, next; };
    const Unwaited unwaited[] = {
        {34, 0, 2, 68},           // gone at once: an emulated UART
        {34, 4, 5, 68},
        {34, 0, 34, 34},          // gone at the speed: a real UART the model fed late
        {34, 20, 1, 34},          // still held: no sign of speed
        {4096, 100, 500, 4096},   // at the top already
        {1024, 0, 200, 2048},
    };
    for (const Unwaited& u : unwaited)
        EXPECT_EQ(pc::tty::unwaited_tx_window(u.window, u.held, u.line_chars), u.next)
            << u.window << " holding " << u.held << " after " << u.line_chars;
}

// A pseudo-terminal standing in for a serial device: the test holds the
// master (the "wire"), the line opens the slave through a stable path.
class StandInDevice {
public:
    explicit StandInDevice(const std::string& path) : path_(path) { plug(); }
    ~StandInDevice() { unplug(); }

    void plug()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        grantpt(master_);
        unlockpt(master_);
        char name[128];
        ptsname_r(master_, name, sizeof name);
        std::string tmp = path_ + ".tmp";
        unlink(tmp.c_str());
        symlink(name, tmp.c_str());
        rename(tmp.c_str(), path_.c_str());
    }
    void unplug()
    {
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
    }
    int wire() const { return master_; }

private:
    std::string path_;
    int master_ = -1;
};

TEST(TtyLine, MovesBytesAndSetsTheProgrammedFormat)
{
    TempDir dir;
    StandInDevice dev(dir / "ttyX");
    std::string why;
    auto line = pc::open_line(dir / "ttyX", &why);
    ASSERT_NE(line, nullptr) << why;
    EXPECT_EQ(line->describe(), dir / "ttyX");

    // 0xFF comes doubled from the kernel in the marking mode and must be one byte.
    std::string bytes = all_bytes();
    peer_write(dev.wire(), bytes);
    std::vector<uint8_t> errs;
    EXPECT_EQ(line_receive(*line, bytes.size(), 3000, &errs), bytes);
    EXPECT_EQ(std::count(errs.begin(), errs.end(), 0), 256);
    ASSERT_TRUE(line_send(*line, bytes));
    EXPECT_EQ(peer_read(dev.wire(), bytes.size()), bytes);

    // No modem lines on this stand-in: they read as asserted.
    pc::ModemInputs m = line->modem();
    EXPECT_TRUE(m.cts && m.dsr && m.dcd);
    line->set_modem(true, true);                    // harmless without them

    // A pseudo-terminal keeps CS8 and drops PARENB whatever it is told, so
    // the format is read back from the bits it keeps.
    termios t;
    line->set_format(9600, 0x2F);                   // 8 bits, mark parity, 2 stop bits
    ASSERT_EQ(tcgetattr(dev.wire(), &t), 0);        // the master reads the slave's settings
    EXPECT_EQ(cfgetospeed(&t), speed_t(B9600));
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_TRUE(t.c_cflag & PARODD);
    EXPECT_TRUE(t.c_cflag & CMSPAR);
    EXPECT_FALSE(t.c_cflag & CRTSCTS);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_TRUE(t.c_iflag & PARMRK);
    EXPECT_TRUE(t.c_iflag & INPCK);
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF | ISTRIP | BRKINT));
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));

    // 115200 / 7: a rate without a B constant.
    line->set_format(16457, 0x07);                  // 8N2
    struct termios2 t2;
    ASSERT_EQ(ioctl(dev.wire(), TCGETS2, &t2), 0);
    EXPECT_EQ(t2.c_ospeed, 16457u);
    EXPECT_TRUE(t2.c_cflag & CSTOPB);
    EXPECT_FALSE(t2.c_cflag & (PARODD | CMSPAR));
}

TEST(TtyLine, ADeviceInUseIsRefusedAndSaysSo)
{
    TempDir dir;
    StandInDevice dev(dir / "ttyX");
    std::string why;
    auto first = pc::open_line(dir / "ttyX", &why);
    ASSERT_NE(first, nullptr) << why;
    auto second = pc::open_line(dir / "ttyX", &why);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(why.find("is in use by"), std::string::npos) << why;
    EXPECT_NE(why.find("ModemManager"), std::string::npos) << why;

    first.reset();                                  // let go: now it can be had
    EXPECT_NE(pc::open_line(dir / "ttyX", &why), nullptr) << why;
}

TEST(TtyLine, AVanishedDeviceIsADeadCableUntilItReturns)
{
    TempDir dir;
    StandInDevice dev(dir / "ttyX");
    std::string why;
    auto line = pc::open_line(dir / "ttyX", &why);
    ASSERT_NE(line, nullptr) << why;
    peer_write(dev.wire(), "before");
    EXPECT_EQ(line_receive(*line, 6), "before");

    dev.unplug();
    // Noticed without a busy loop; modem inputs off, bytes sent are lost.
    EXPECT_LT(idle_rounds(*line, 300), 30);
    pc::ModemInputs m = line->modem();
    EXPECT_FALSE(m.cts || m.dsr || m.dcd);
    EXPECT_TRUE(line->write_byte('x'));
    EXPECT_NE(line->describe().find("(absent)"), std::string::npos);

    dev.plug();
    int64_t end = now_ms() + 3000;
    while (line->describe().find("(absent)") != std::string::npos && now_ms() < end)
        step(*line, true, false, 50);
    ASSERT_EQ(line->describe(), dir / "ttyX") << "not opened again";
    EXPECT_TRUE(line->modem().cts);
    peer_write(dev.wire(), "after");
    EXPECT_EQ(line_receive(*line, 5), "after");
    ASSERT_TRUE(line_send(*line, "back"));
    EXPECT_EQ(peer_read(dev.wire(), 4), "back");
}

// Real hardware, only when named: COMDRIVE_TEST_TTY=/dev/ttyUSB0, with
// COMDRIVE_TEST_TTY_LOOPBACK=1 when TX is wired to RX (and RTS to CTS).
TEST(TtyLine, RealDevice)
{
    const char* path = getenv("COMDRIVE_TEST_TTY");
    if (!path || !*path)
        GTEST_SKIP() << "no serial device named in COMDRIVE_TEST_TTY";
    std::string why;
    auto line = pc::open_line(path, &why);
    ASSERT_NE(line, nullptr) << why;
    line->set_format(115200, 0x03);
    line->set_modem(true, true);
    line->modem();
    const char* loop = getenv("COMDRIVE_TEST_TTY_LOOPBACK");
    if (!loop || *loop != '1')
        return;
    EXPECT_TRUE(line->modem().cts) << "RTS looped to CTS";
    std::string data = pattern(4096, 7);
    ASSERT_TRUE(line_send(*line, data));
    EXPECT_EQ(line_receive(*line, data.size(), 5000), data);
    line->set_modem(true, false);
    usleep(20000);
    line->modem();
    usleep(2000);
    EXPECT_FALSE(line->modem().cts);
}

// ---- TcpLine ----------------------------------------------------------------

// A listening socket on 127.0.0.1 with a free port.
class TestListener {
public:
    TestListener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(fd_, 4);
    }
    explicit TestListener(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
        port_ = port;
        listen(fd_, 4);
    }
    ~TestListener() { ::close(fd_); }
    int port() const { return port_; }

    // Accepts a connection while running the line's loop (with a model that
    // reads, so that the line sees an earlier connection end).
    int accept_from(pc::Line& line, int timeout_ms = 3000)
    {
        int64_t end = now_ms() + timeout_ms;
        while (now_ms() < end) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK);
            if (c >= 0)
                return c;
            uint8_t b, e;
            while (line.read_byte(&b, &e)) {}
            step(line, true, false, 10);
        }
        return -1;
    }

private:
    int fd_;
    int port_;
};

// A client socket; buffer > 0 makes its kernel buffers that small, so that
// flow control shows within a few hundred KiB.
int connect_to(int port, int buffer = 0)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (buffer > 0) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

int port_of(const pc::Line& line)
{
    std::string d = line.describe();                // "listen 127.0.0.1:PORT (...)"
    size_t colon = d.find(':');
    return atoi(d.c_str() + colon + 1);
}

// Runs the loop until the line's description contains `what`.
bool wait_for(pc::Line& line, const char* what, int timeout_ms = 3000)
{
    int64_t end = now_ms() + timeout_ms;
    while (now_ms() < end) {
        if (line.describe().find(what) != std::string::npos)
            return true;
        uint8_t b, e;
        while (line.read_byte(&b, &e)) {}
        step(line, true, false, 10);
    }
    return line.describe().find(what) != std::string::npos;
}

TEST(TcpLine, ConnectsMovesBytesAndReconnectsAfterThePeerGoes)
{
    TestListener server;
    std::string why;
    auto line = pc::open_line("tcp:127.0.0.1:" + std::to_string(server.port()), &why);
    ASSERT_NE(line, nullptr) << why;

    int peer = server.accept_from(*line);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(wait_for(*line, "(connected)"));
    EXPECT_TRUE(line->modem().dcd);
    std::string bytes = all_bytes();
    peer_write(peer, bytes);
    EXPECT_EQ(line_receive(*line, bytes.size()), bytes);
    ASSERT_TRUE(line_send(*line, bytes));
    EXPECT_EQ(peer_read(peer, bytes.size()), bytes);

    // The peer's last words arrive, then the line connects again by itself.
    peer_write(peer, "bye");
    ::close(peer);
    EXPECT_EQ(line_receive(*line, 3), "bye");
    ASSERT_TRUE(wait_for(*line, "(not connected)"));
    EXPECT_FALSE(line->modem().dcd);
    EXPECT_TRUE(line->write_byte('x'));             // dropped while no peer
    int again = server.accept_from(*line);
    ASSERT_GE(again, 0);
    ASSERT_TRUE(wait_for(*line, "(connected)"));
    ASSERT_TRUE(line_send(*line, "hi"));
    EXPECT_EQ(peer_read(again, 2), "hi");
    ::close(again);
}

TEST(TcpLine, WaitsForAPeerThatIsNotThereYet)
{
    int port;
    { TestListener probe; port = probe.port(); }    // a port with no one on it now
    std::string why;
    auto line = pc::open_line("tcp:127.0.0.1:" + std::to_string(port), &why);
    ASSERT_NE(line, nullptr) << why;

    // Refused attempts pause and grow; no busy loop while they do.
    EXPECT_LT(idle_rounds(*line, 400), 40);
    EXPECT_NE(line->describe().find("(not connected)"), std::string::npos);
    EXPECT_TRUE(line->write_byte('x'));

    TestListener server(port);
    int peer = server.accept_from(*line, 4000);
    ASSERT_GE(peer, 0) << "never connected";
    ASSERT_TRUE(wait_for(*line, "(connected)"));
    peer_write(peer, "late");
    EXPECT_EQ(line_receive(*line, 4), "late");
    ::close(peer);
}

TEST(TcpLine, APeerThatHangsUpAtOnceIsCalledLessAndLessOften)
{
    TestListener server;
    std::string why;
    auto line = pc::open_line("tcp:127.0.0.1:" + std::to_string(server.port()), &why);
    ASSERT_NE(line, nullptr) << why;
    // A busy serial server: every connection is ended at once. Pauses of
    // 100, 200, 400 and 800 ms fit five attempts into 1.5 s; a line that
    // started over at 100 ms after each would make about fifteen.
    int accepted = 0;
    int64_t end = now_ms() + 1500;
    while (now_ms() < end) {
        int c = server.accept_from(*line, int(end - now_ms()));
        if (c < 0)
            break;
        accepted++;
        ::close(c);
    }
    EXPECT_GE(accepted, 2);
    EXPECT_LE(accepted, 6);
}

TEST(TcpLine, ListenServesOnePeerAtATimeAndTheNextAfterIt)
{
    std::string why;
    auto line = pc::open_line("listen:127.0.0.1:0", &why);
    ASSERT_NE(line, nullptr) << why;
    int port = port_of(*line);
    ASSERT_GT(port, 0);
    EXPECT_FALSE(line->modem().dcd);
    EXPECT_TRUE(line->write_byte('x'));             // no peer yet: dropped

    int first = connect_to(port);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(wait_for(*line, "(connected from 127.0.0.1:"));
    EXPECT_TRUE(line->modem().dcd);
    peer_write(first, "one");
    EXPECT_EQ(line_receive(*line, 3), "one");

    // A second peer is let in and shown the door at once.
    int second = connect_to(port);
    ASSERT_GE(second, 0);
    idle_rounds(*line, 100);
    char c;
    pollfd p{second, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    EXPECT_EQ(::read(second, &c, 1), 0) << "second peer was not closed";
    ::close(second);
    ASSERT_TRUE(line_send(*line, "still-one"));
    EXPECT_EQ(peer_read(first, 9), "still-one");

    // The first one goes while the model takes nothing: the line still sees
    // it go, and the next peer gets in.
    ::close(first);
    int64_t until = now_ms() + 2000;
    while (line->describe().find("(waiting for a peer)") == std::string::npos &&
           now_ms() < until)
        step(*line, false, false, 10);
    EXPECT_NE(line->describe().find("(waiting for a peer)"), std::string::npos);
    EXPECT_LT(idle_rounds(*line, 300), 30);

    int third = connect_to(port);
    ASSERT_GE(third, 0);
    ASSERT_TRUE(wait_for(*line, "(connected from"));
    ASSERT_TRUE(line_send(*line, "three"));
    EXPECT_EQ(peer_read(third, 5), "three");
    ::close(third);
}

TEST(TcpLine, ListenRefusesAnAddressInUse)
{
    TestListener taken;
    std::string why;
    EXPECT_EQ(pc::open_line("listen:127.0.0.1:" + std::to_string(taken.port()), &why), nullptr);
    EXPECT_NE(why.find("cannot listen on 127.0.0.1:"), std::string::npos) << why;
    EXPECT_NE(why.find("in use"), std::string::npos) << why;
}

// ---- BlockWatch -------------------------------------------------------------

TEST(BlockWatch, FindsWholeBlocksAndNothingElse)
{
    using proto::Bytes;
    using proto::operator+;
    Bytes cmd = proto::command_block('L', "\\C:\\DOCS");
    Bytes bare = proto::block('C');                          // a header alone
    Bytes body = proto::body_block(0, Bytes(3000, 'x'));
    Bytes bad_crc = bare;
    bad_crc[7] ^= 1;
    auto part = [](const Bytes& b, size_t from, size_t to) {
        return Bytes(b.begin() + long(from), b.begin() + long(std::min(to, b.size())));
    };
    struct Piece {
        Bytes bytes;
        bool block;     // a block has ended once this piece is in
    };
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
    };
    const Case cases[] = {
        {"a command block", {{cmd, true}}},
        {"a header without a body", {{bare, true}}},
        {"a body block in pieces", {{part(body, 0, 5), false}, {part(body, 5, 2000), false},
                                    {part(body, 2000, body.size()), true}}},
        {"behind stray bytes and a false start", {{proto::bytes("xyFFTF"), false}, {cmd, true}}},
        {"half a block", {{part(cmd, 0, cmd.size() / 2), false}}},
        {"a body block short of its last byte", {{part(body, 0, body.size() - 1), false}}},
        {"a header with a bad CRC, then a good one", {{bad_crc, false}, {bare, true}}},
        {"acknowledgements alone", {{Bytes(50, proto::ESC), false}, {proto::bytes("wcI<"), false}}},
        {"two blocks at once, seen once", {{cmd + bare, true}, {Bytes{}, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pc::hostline::BlockWatch w;
        for (size_t i = 0; i < c.pieces.size(); i++) {
            w.feed(c.pieces[i].bytes.data(), c.pieces[i].bytes.size());
            EXPECT_EQ(w.take(), c.pieces[i].block) << "after piece " << i;
        }
    }
}

// ---- ListenIdle -------------------------------------------------------------

constexpr int64_t SECOND_NS = 1000000000;

// A listen line whose idle rule runs on simulated time: the test moves the
// clock, so what counts is the sequence of events, never how fast they go.
class ListenIdle : public ::testing::Test {
protected:
    void open(int64_t idle_ns)
    {
        pc::sim_time_start();
        pc::LineOptions o;
        o.listen_idle_ns = idle_ns;
        std::string why;
        line = pc::open_line("listen:127.0.0.1:0", &why, o);
        ASSERT_NE(line, nullptr) << why;
        port = port_of(*line);
    }
    void TearDown() override
    {
        line.reset();
        pc::bus_reset();
    }
    // A peer that has connected, and the line serves it.
    int peer()
    {
        int fd = connect_to(port);
        EXPECT_GE(fd, 0);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        std::string from = "(connected from 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + ")";
        EXPECT_TRUE(wait_for(*line, from.c_str())) << line->describe();
        return fd;
    }
    // A few rounds with nothing new: the line takes note of what passed.
    void settle()
    {
        for (int i = 0; i < 3; i++) {
            uint8_t b, e;
            while (line->read_byte(&b, &e)) {}
            step(*line, true, false, 0);
        }
    }
    void later(int64_t ns)
    {
        pc::sim_advance(ns);
        settle();
    }
    bool serving() { return line->describe().find("(connected from") != std::string::npos; }
    // True once the line has closed the peer's connection.
    bool closed(int fd)
    {
        int64_t end = now_ms() + 5000;
        while (now_ms() < end) {
            settle();
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0)
                continue;
            char buf[256];
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r == 0 || (r < 0 && errno == ECONNRESET))
                return true;
        }
        return false;
    }
    std::unique_ptr<pc::Line> line;
    int port = 0;
};

TEST_F(ListenIdle, OnlyWholeBlocksEitherWayKeepAPeer)
{
    ASSERT_NO_FATAL_FAILURE(open(10 * SECOND_NS));
    int a = peer();
    later(6 * SECOND_NS);
    EXPECT_TRUE(serving());

    // Its command block: 12 s after it came, but 6 s after the block.
    proto::Bytes cmd = proto::command_block('G', "\\C:\\BIG.BIN");
    peer_write(a, proto::text(cmd));
    EXPECT_EQ(line_receive(*line, cmd.size()), proto::text(cmd));
    settle();
    later(6 * SECOND_NS);
    EXPECT_TRUE(serving());

    // A block of ours (a download it asked for), then only its acknowledgement.
    proto::Bytes blk = proto::body_block(0, proto::bytes("data"));
    ASSERT_TRUE(line_send(*line, proto::text(blk)));
    EXPECT_EQ(peer_read(a, blk.size()), proto::text(blk));
    settle();
    later(6 * SECOND_NS);
    EXPECT_TRUE(serving());

    // Half a block and acknowledgements count for nothing: 11 s after our
    // block it is dropped, and the half block goes with it.
    peer_write(a, proto::text(cmd).substr(0, 6) + "\x1b\x1b");
    EXPECT_EQ(line_receive(*line, 8).size(), 8u);
    later(5 * SECOND_NS);
    EXPECT_TRUE(closed(a));
    EXPECT_FALSE(serving());
    ::close(a);

    int b = peer();
    peer_write(b, "next");
    EXPECT_EQ(line_receive(*line, 4), "next");
    ::close(b);
}

TEST_F(ListenIdle, ANewPeerTakesOverFromOneIdleForATenthOfTheTime)
{
    ASSERT_NO_FATAL_FAILURE(open(10 * SECOND_NS));
    int a = peer();

    // Idle for less than a tenth (1 s): a newcomer is shown the door.
    later(SECOND_NS / 2);
    int b = connect_to(port);
    ASSERT_GE(b, 0);
    EXPECT_TRUE(closed(b));
    ::close(b);

    // Idle for more: the newcomer takes the line.
    later(SECOND_NS / 2 + SECOND_NS / 10);
    int c = peer();
    EXPECT_TRUE(closed(a));
    ASSERT_TRUE(line_send(*line, "for c"));
    EXPECT_EQ(peer_read(c, 5), "for c");
    ::close(a);
    ::close(c);
}

TEST_F(ListenIdle, NoLimitKeepsASilentPeer)
{
    ASSERT_NO_FATAL_FAILURE(open(0));
    int a = peer();
    later(3600 * SECOND_NS);
    EXPECT_TRUE(serving());
    int b = connect_to(port);
    EXPECT_TRUE(closed(b));               // nor does anyone take over
    EXPECT_TRUE(serving());
    ::close(a);
    ::close(b);
}

// ---- FlowControl ------------------------------------------------------------

// A host line with a peer's descriptor at its far end, ready to move bytes.
struct LineWithPeer {
    std::unique_ptr<pc::Line> line;
    int peer = -1;
};

LineWithPeer pty_with_peer()
{
    std::string why;
    LineWithPeer l{pc::open_line("pty", &why)};
    EXPECT_NE(l.line, nullptr) << why;
    if (l.line) {
        l.peer = open_peer(slave_of(*l.line));
        idle_rounds(*l.line, 120);
    }
    return l;
}

// Small kernel buffers on the peer's socket, so that holding back shows
// within a few hundred KiB.
LineWithPeer tcp_with_peer()
{
    std::string why;
    LineWithPeer l{pc::open_line("listen:127.0.0.1:0", &why)};
    EXPECT_NE(l.line, nullptr) << why;
    if (l.line) {
        l.peer = connect_to(port_of(*l.line), 16384);
        EXPECT_TRUE(wait_for(*l.line, "(connected"));
    }
    return l;
}

TEST(FlowControl, AModelThatTakesNothingHoldsThePeerBackAndASlowOneGetsEverything)
{
    struct Case {
        const char* name;
        LineWithPeer (*open)();
        size_t bytes;           // what the peer sends
        unsigned seed;          // of its pattern
        int held_rounds;        // rounds of a model that takes nothing (RTS off)
        size_t held_limit;      // the most the peer may have sent by then
        int reads_per_round;    // what the slow model takes a round
        int slow_step_ms;       // the longest wait of one of its rounds
        int timeout_ms;
    } cases[] = {
        {"pty", pty_with_peer, 256 * 1024, 1, 50, 128 * 1024, 3000, 5, 10000},
        {"tcp", tcp_with_peer, 1024 * 1024, 3, 100, 512 * 1024, 65536, 2, 20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineWithPeer l = c.open();
        ASSERT_NE(l.line, nullptr);
        ASSERT_GE(l.peer, 0);
        pc::Line& line = *l.line;
        const std::string data = pattern(c.bytes, c.seed);
        size_t sent = 0;
        auto peer_sends = [&] {
            if (sent < data.size()) {
                ssize_t r = ::write(l.peer, data.data() + sent, data.size() - sent);
                if (r > 0)
                    sent += size_t(r);
            }
        };
        // The model takes nothing: the line must not read for it, so the peer
        // soon finds the kernel full.
        for (int i = 0; i < c.held_rounds; i++) {
            step(line, false, false, 2);
            peer_sends();
        }
        EXPECT_LT(sent, c.held_limit) << "the peer was not held back";

        // A slow model; the peer keeps up as room appears.
        std::string got;
        int64_t end = now_ms() + c.timeout_ms;
        while (got.size() < data.size() && now_ms() < end) {
            uint8_t b, e;
            for (int k = 0; k < c.reads_per_round && line.read_byte(&b, &e); k++)
                got.push_back(char(b));
            peer_sends();
            step(line, true, false, c.slow_step_ms);
        }
        ASSERT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data) << "bytes differ";
        ::close(l.peer);
    }
}

// Away from the line: a peer that does not read makes the line refuse bytes
// (the model waits), and everything arrives once it reads.
TEST(FlowControl, APeerThatDoesNotReadHoldsTheLineBackAndGetsEverything)
{
    LineWithPeer l = tcp_with_peer();
    ASSERT_NE(l.line, nullptr);
    ASSERT_GE(l.peer, 0);
    pc::Line& line = *l.line;
    const std::string out = pattern(1024 * 1024, 4);
    size_t given = 0;
    while (given < out.size() && line.write_byte(uint8_t(out[given])))
        given++;
    EXPECT_LT(given, out.size()) << "the line never refused a byte";
    std::string back;
    int64_t end = now_ms() + 20000;
    while (back.size() < out.size() && now_ms() < end) {
        while (given < out.size() && line.write_byte(uint8_t(out[given])))
            given++;
        char buf[65536];
        ssize_t r = ::read(l.peer, buf, sizeof buf);
        if (r > 0)
            back.append(buf, size_t(r));
        step(line, false, given < out.size(), 2);
    }
    ASSERT_EQ(back.size(), out.size());
    EXPECT_TRUE(back == out) << "bytes differ";
    ::close(l.peer);
}

// ---- RxGather ---------------------------------------------------------------
// The receive buffer's reads of a peer that sends at the line's pace, on a
// clock of the test's own: bytes reach a pipe at their arrival times, and
// the reader wakes when the buffer's gathering says (or, when it asks for
// POLLIN, at the next byte).

struct PacedRun {
    std::vector<int64_t> windows;   // each gathered read's wait for more, in character times
    size_t reads = 0;
    int64_t last_wait = 0;          // how long the run's last byte waited to be read, ns
};

// With hint, the reader says after each read how many bytes of the run it
// still waits for, as the server's link does once a block's header is in.
PacedRun read_paced_run(pc::hostline::RxStream& rx, size_t len, int64_t char_ns, int64_t* clock,
                        bool hint = false)
{
    int p[2];
    EXPECT_EQ(pipe2(p, O_NONBLOCK), 0);
    PacedRun run;
    const int64_t t0 = *clock;
    int64_t now = t0;
    size_t written = 0, got = 0;
    while (got < len) {
        size_t arrived = std::min(len, size_t((now - t0) / char_ns));
        std::string bytes(arrived - written, 'x');
        EXPECT_EQ(::write(p[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
        written = arrived;
        int64_t deadline = INT64_MAX;
        if (!rx.poll_events(true, now, &deadline)) {
            now = deadline;                              // gathering
            continue;
        }
        if (written == got) {
            now = t0 + int64_t(written + 1) * char_ns;   // poll() wakes with the next byte
            continue;
        }
        EXPECT_EQ(rx.fill(p[0], now), pc::hostline::Io::Ok);
        run.reads++;
        uint8_t b;
        while (rx.pop(&b))
            got++;
        if (hint && got < len)
            pc::hostline::RxStream::expect(len - got);
        deadline = INT64_MAX;
        rx.poll_events(true, now, &deadline);
        if (got < len)
            run.windows.push_back(deadline == INT64_MAX ? 0 : (deadline - now) / char_ns);
    }
    run.last_wait = now - (t0 + int64_t(len) * char_ns);
    *clock = now + 50 * 1000000;                         // our answer goes out; a pause
    rx.note_sent();
    ::close(p[0]);
    ::close(p[1]);
    return run;
}

TEST(RxGather, ARunLikeTheOneBeforeIsReadInLongGathersAndItsEndWithoutDelay)
{
    using namespace pc::hostline;
    const int64_t ch = char_time_ns(115200, 0x03);
    pc::hostline::RxStream rx;
    rx.set_char_ns(ch);
    int64_t clock = int64_t(1000) * 1000000000;
    auto max_of = [](const std::vector<int64_t>& v) { return *std::max_element(v.begin(), v.end()); };

    // The first block: no run before it to go by.
    PacedRun first = read_paced_run(rx, 8192, ch, &clock);
    EXPECT_EQ(max_of(first.windows), int64_t(RX_GATHER_BYTES));
    EXPECT_LE(first.last_wait, int64_t(RX_GATHER_BYTES) * ch);

    // The next of the same length: long gathers in its middle, short ones at
    // its end, and its last byte read as soon as in the first.
    PacedRun second = read_paced_run(rx, 8192, ch, &clock);
    EXPECT_EQ(max_of(second.windows), int64_t(RX_GATHER_LONG_BYTES));
    EXPECT_LE(second.windows.back(), int64_t(RX_GATHER_BYTES));
    EXPECT_LE(second.last_wait, int64_t(RX_GATHER_BYTES) * ch);
    EXPECT_LT(second.reads * 4, first.reads) << first.reads << " reads, then " << second.reads;

    // A block that ends early is held back once by a long gather at most.
    PacedRun early = read_paced_run(rx, 2000, ch, &clock);
    EXPECT_LE(early.last_wait, int64_t(RX_GATHER_LONG_BYTES) * ch);

    // A command after a long block is never gathered long.
    read_paced_run(rx, 8192, ch, &clock);
    PacedRun command = read_paced_run(rx, RX_GATHER_LONG_BYTES - 1, ch, &clock);
    EXPECT_EQ(max_of(command.windows), int64_t(RX_GATHER_BYTES));
    EXPECT_LE(command.last_wait, int64_t(RX_GATHER_BYTES) * ch);

    // On a slow line a gather is no longer than its time limit.
    rx.set_char_ns(char_time_ns(9600, 0x03));
    read_paced_run(rx, 2048, char_time_ns(9600, 0x03), &clock);
    PacedRun slow = read_paced_run(rx, 2048, char_time_ns(9600, 0x03), &clock);
    EXPECT_LE(max_of(slow.windows) * char_time_ns(9600, 0x03), RX_GATHER_LONG_MAX_NS);
    EXPECT_LE(slow.last_wait, RX_GATHER_MAX_NS + char_time_ns(9600, 0x03));
}

TEST(RxGather, ARunWhoseLengthTheProgramToldIsReadTheMomentItsLastByteIsThere)
{
    using namespace pc::hostline;
    const int64_t ch = char_time_ns(115200, 0x03);
    int64_t clock = int64_t(1000) * 1000000000;
    // Upload blocks of 1 KiB (header, body, CRC), one after the other, the
    // same history on both streams.
    for (size_t len : {size_t(8 + 1024 + 2), size_t(8 + 31744 + 2), size_t(40)}) {
        SCOPED_TRACE(len);
        RxStream plain, told;
        plain.set_char_ns(ch);
        told.set_char_ns(ch);
        read_paced_run(plain, len, ch, &clock);
        read_paced_run(told, len, ch, &clock, true);
        PacedRun p = read_paced_run(plain, len, ch, &clock);
        PacedRun t = read_paced_run(told, len, ch, &clock, true);
        // Without the count the last byte may wait a whole gather.
        EXPECT_LE(t.last_wait, ch) << "waited " << t.last_wait / ch << " character times";
        EXPECT_LE(t.reads, p.reads) << "no more wake-ups than without the count";
    }
}

// A TxPath writing into a non-blocking pipe; in_pipe() reads what has arrived.
class TxRuns : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(pipe2(fd_, O_NONBLOCK), 0); }
    void TearDown() override
    {
        for (int f : fd_)
            if (f >= 0) ::close(f);
    }
    bool put(uint8_t byte, int64_t now)
    {
        return tx.put(fd_[1], byte, now, [] { ADD_FAILURE() << "a pipe with a reader is not gone"; });
    }
    size_t in_pipe()
    {
        char buf[8192];
        ssize_t n = ::read(fd_[0], buf, sizeof buf);
        return n > 0 ? size_t(n) : 0;
    }
    const int64_t t = int64_t(1000) * 1000000000;
    pc::hostline::TxPath tx{false};

private:
    int fd_[2] = {-1, -1};
};

// A run goes out when it is as long as the line asked, or when its oldest
// byte has waited as long as asked; the system is not called before.
TEST_F(TxRuns, ARunGoesOutAtItsLengthOrItsAge)
{
    for (int i = 0; i < 10; i++)
        ASSERT_TRUE(put('a', t));
    EXPECT_EQ(in_pipe(), 0u);
    ASSERT_TRUE(put('a', t + pc::hostline::TX_GATHER_NS));
    EXPECT_EQ(in_pipe(), 11u) << "the usual run waits TX_GATHER_NS at most";

    tx.set_run(1000, 4 * pc::hostline::NS_PER_MS);
    for (int i = 0; i < 999; i++)
        ASSERT_TRUE(put('b', t + pc::hostline::TX_GATHER_NS * 2));
    EXPECT_EQ(in_pipe(), 0u) << "a long run is not cut at the usual age";
    ASSERT_TRUE(put('b', t + pc::hostline::TX_GATHER_NS * 3));
    EXPECT_EQ(in_pipe(), 1000u) << "and goes out whole at its length";
    ASSERT_TRUE(put('c', t));
    ASSERT_TRUE(put('c', t + 4 * pc::hostline::NS_PER_MS));
    EXPECT_EQ(in_pipe(), 2u) << "or at its age";
}

// A model stores bytes into the path's span without a call. The room ends
// where put() has more to do than gather: at the run's last byte, which sends
// it. There is none while nothing waits (the first byte of a run notes its
// time), nor after the line has read bytes until the next byte comes through
// put() (which tells the line that it answered them).
TEST_F(TxRuns, TheSpanLendsRoomUpToTheRunsLastByte)
{
    pc::TxSpan* s = tx.span();
    auto room = [&] { return s->next < s->end ? size_t(s->end - s->next) : 0; };
    tx.set_run(100, pc::hostline::TX_GATHER_NS);
    EXPECT_EQ(room(), 0u);
    EXPECT_EQ(s->drain, pc::TxDrain::Idle);

    ASSERT_TRUE(put('a', t));
    EXPECT_EQ(s->drain, pc::TxDrain::Busy);
    ASSERT_EQ(room(), 98u) << "bytes 2 to 99 of the run";
    while (room())
        *s->next++ = 'b';
    EXPECT_EQ(in_pipe(), 0u);
    ASSERT_TRUE(put('c', t));
    EXPECT_EQ(in_pipe(), 100u) << "the stored bytes went with the run";
    EXPECT_EQ(room(), 0u);
    EXPECT_EQ(s->drain, pc::TxDrain::Idle);

    ASSERT_TRUE(put('d', t));
    tx.hold();
    EXPECT_EQ(room(), 0u);
    ASSERT_TRUE(put('e', t));
    EXPECT_EQ(room(), 97u) << "two bytes wait";
}

// A wake for something else (a time limit, the keyboard) after a poll() that
// was asked about the descriptor costs no read or write the poll() already
// said would find nothing: only its answer, or RX_RETRY_NS without one, sends
// the line back to the system. The calls are counted at the wrappers.
TEST(PolledSays, NoCallThePollSaidWouldFail)
{
    using namespace pc::hostline;
    FaultGuard guard;
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    const int64_t t = int64_t(1000) * 1000000000;
    auto gone = [] { ADD_FAILURE() << "a pipe with a reader is not gone"; };

    // Receiving: poll() said nothing, so no read until it says POLLIN or
    // RX_RETRY_NS has passed.
    RxStream rx;
    int64_t deadline = INT64_MAX;
    ASSERT_EQ(rx.poll_events(true, t, &deadline), POLLIN);
    rx.polled(POLLIN, 0, t);
    EXPECT_EQ(rx.fill(p[0], t + 1), Io::Again);
    EXPECT_EQ(pc::hostio::calls(Call::Read), 0);
    ASSERT_EQ(::write(p[1], "ab", 2), 2);
    rx.poll_events(true, t + 2, &deadline);
    rx.polled(POLLIN, POLLIN, t + 2);
    EXPECT_EQ(rx.fill(p[0], t + 2), Io::Ok);
    EXPECT_EQ(rx.size(), 2u);
    rx.clear();
    rx.poll_events(true, t + 3, &deadline);
    rx.polled(POLLIN, 0, t + 3);
    EXPECT_EQ(rx.fill(p[0], t + 3 + RX_RETRY_NS), Io::Again);
    EXPECT_EQ(pc::hostio::calls(Call::Read), 2) << "a driver that keeps asking is read for, later";

    // A read error pauses the asking; a poll() after the pause that finds
    // nothing ends the pause instead of shortening the next wait to a spin.
    pc::hostio::inject_error(Call::Read, ENOMEM);
    int64_t now = t + 10 * NS_PER_MS;
    EXPECT_EQ(rx.fill(p[0], now), Io::Error);
    now += RX_ERROR_RETRY_NS;
    ASSERT_EQ(rx.poll_events(true, now, &deadline), POLLIN);
    rx.polled(POLLIN, 0, now);
    deadline = INT64_MAX;
    EXPECT_EQ(rx.poll_events(true, now + 1, &deadline), POLLIN);
    EXPECT_EQ(deadline, INT64_MAX);

    // Sending: a short write is the descriptor full; the rest waits for a
    // poll() that says POLLOUT, not for any wake.
    TxPath tx(false);
    tx.set_char_ns(char_time_ns(115200, 0x03));
    for (int i = 0; i < 100; i++)
        ASSERT_TRUE(tx.put(p[1], 'x', t, gone));
    long writes = pc::hostio::calls(Call::Write);
    pc::hostio::inject_short(Call::Write, 30);
    EXPECT_FALSE(tx.send(p[1], t, gone));
    EXPECT_EQ(pc::hostio::calls(Call::Write), writes + 1) << "no second try of a full descriptor";
    EXPECT_EQ(tx.size(), 70u);
    for (int wake = 1; wake <= 3; wake++) {
        ASSERT_EQ(tx.poll_events(nullptr), POLLOUT);
        tx.polled(POLLOUT, 0);
        EXPECT_FALSE(tx.send(p[1], t + wake * NS_PER_MS, gone));
    }
    EXPECT_EQ(pc::hostio::calls(Call::Write), writes + 1) << "wakes poll() said were not for us";
    ASSERT_EQ(tx.poll_events(nullptr), POLLOUT);
    tx.polled(POLLOUT, POLLOUT);
    EXPECT_TRUE(tx.send(p[1], t + 5 * NS_PER_MS, gone));
    EXPECT_TRUE(tx.empty());
    char buf[256];
    EXPECT_EQ(::read(p[0], buf, sizeof buf), 100) << "every byte, once";
    ::close(p[0]);
    ::close(p[1]);
}

// ---- HostIoFaults -----------------------------------------------------------

class HostIoFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        line_ = pc::open_line("pty", &why);
        ASSERT_NE(line_, nullptr) << why;
        peer_ = open_peer(slave_of(*line_));
        idle_rounds(*line_, 120);
        ASSERT_TRUE(line_->modem().dcd);
    }
    void TearDown() override
    {
        pc::hostio::clear_faults();
        ::close(peer_);
    }
    std::unique_ptr<pc::Line> line_;
    int peer_ = -1;
    FaultGuard guard_;
};

TEST_F(HostIoFaults, InterruptedCallsAreRepeated)
{
    pc::hostio::clear_faults();
    pc::hostio::inject_error(Call::Write, EINTR, 3);
    ASSERT_TRUE(line_send(*line_, "w"));
    EXPECT_EQ(pc::hostio::calls(Call::Write), 4);
    EXPECT_EQ(peer_read(peer_, 1), "w");

    peer_write(peer_, "r");
    usleep(10000);
    pc::hostio::inject_error(Call::Poll, EINTR, 2);
    std::vector<pollfd> fds;
    step(*line_, true, false, 0, &fds);
    ASSERT_EQ(fds.size(), 1u);                      // still a peer: the check was repeated
    EXPECT_EQ(fds[0].events, POLLIN);
    pc::hostio::inject_error(Call::Read, EINTR, 2);
    EXPECT_EQ(line_receive(*line_, 1), "r");
    EXPECT_EQ(pc::hostio::clear_faults(), 0) << "faults not reached";
}

TEST_F(HostIoFaults, RefusedWritesWaitAndLoseNothing)
{
    struct Case { const char* name; size_t short_to; int err; short poll_for; };
    const Case cases[] = {
        {"EAGAIN", 0, EAGAIN, POLLOUT},             // wait for the descriptor
        {"took nothing", 0, 0, POLLOUT},
        {"took three", 3, 0, POLLOUT},
        {"ENOSPC", 0, ENOSPC, 0},                   // not a descriptor event: a deadline
        {"ENOBUFS", 0, ENOBUFS, 0},
    };
    const std::string first = "0123456789";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (char ch : first)
            ASSERT_TRUE(line_->write_byte(uint8_t(ch)));   // gathered, not yet written
        if (c.err)
            pc::hostio::inject_error(Call::Write, c.err);
        else
            pc::hostio::inject_short(Call::Write, c.short_to);
        if (c.short_to)                             // the rest is refused for now
            pc::hostio::inject_error(Call::Write, EAGAIN);

        // The pump is about to sleep: the line writes, is refused, and says
        // what it waits for.
        std::vector<pollfd> fds;
        int64_t deadline = INT64_MAX;
        line_->collect(fds, false, true, &deadline);
        ASSERT_EQ(fds.size(), 1u);
        EXPECT_EQ(fds[0].events & POLLOUT, c.poll_for);
        if (!c.poll_for) {
            EXPECT_LT(deadline, pc::hostio::monotonic_ns() + 100'000'000LL);
        }
        EXPECT_EQ(peer_drain(peer_, 10), first.substr(0, c.short_to));

        ASSERT_TRUE(line_send(*line_, "AB"));        // then everything, once, in order
        idle_rounds(*line_, 50, false);
        EXPECT_EQ(peer_read(peer_, first.size() - c.short_to + 2, 1000),
                  first.substr(c.short_to) + "AB");
        EXPECT_EQ(peer_drain(peer_, 20), "");
        EXPECT_EQ(pc::hostio::clear_faults(), 0);
    }
}

TEST_F(HostIoFaults, ReadErrorsNeitherLoseBytesNorSpin)
{
    peer_write(peer_, "xyz");
    usleep(10000);
    pc::hostio::inject_error(Call::Read, EAGAIN);
    uint8_t b, e;
    EXPECT_FALSE(line_->read_byte(&b, &e));
    // An error that lasts while the descriptor stays readable: the line
    // pauses between tries instead of asking poll() for it again and again.
    pc::hostio::inject_error(Call::Read, ENOMEM, 1000);
    EXPECT_LT(idle_rounds(*line_, 200), 30);
    EXPECT_GT(pc::hostio::clear_faults(), 0);
    EXPECT_EQ(line_receive(*line_, 3), "xyz");
}

TEST(HostIoFaultsOnLines, EioOnADeviceClosesItAndItIsOpenedAgain)
{
    FaultGuard guard;
    TempDir dir;
    StandInDevice dev(dir / "ttyX");
    std::string why;
    auto line = pc::open_line(dir / "ttyX", &why);
    ASSERT_NE(line, nullptr) << why;
    peer_write(dev.wire(), "q");
    usleep(10000);
    pc::hostio::inject_error(Call::Read, EIO);
    uint8_t b, e;
    EXPECT_FALSE(line->read_byte(&b, &e));
    EXPECT_NE(line->describe().find("(absent)"), std::string::npos);
    EXPECT_LT(idle_rounds(*line, 200), 20);
    int64_t end = now_ms() + 3000;
    while (line->describe().find("(absent)") != std::string::npos && now_ms() < end)
        step(*line, true, false, 50);
    EXPECT_EQ(line->describe(), dir / "ttyX");
    peer_write(dev.wire(), "z");
    EXPECT_EQ(line_receive(*line, 1), "z");
}

TEST(HostIoFaultsOnLines, AResetConnectionIsAnUnpluggedCable)
{
    FaultGuard guard;
    TestListener server;
    std::string why;
    auto line = pc::open_line("tcp:127.0.0.1:" + std::to_string(server.port()), &why);
    ASSERT_NE(line, nullptr) << why;
    int peer = server.accept_from(*line);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(wait_for(*line, "(connected)"));

    pc::hostio::inject_error(Call::Write, EPIPE);
    EXPECT_TRUE(line_send(*line, "x"));             // lost with the connection
    EXPECT_FALSE(line->modem().dcd);
    ::close(peer);
    int again = server.accept_from(*line);
    ASSERT_GE(again, 0);
    ASSERT_TRUE(wait_for(*line, "(connected)"));
    ASSERT_TRUE(line_send(*line, "ok"));
    EXPECT_EQ(peer_read(again, 2), "ok");
    ::close(again);
}

} // namespace

// ---- rfc2217: a scripted console server -------------------------------------

namespace {

std::string tn(std::initializer_list<int> b)
{
    std::string s;
    for (int x : b)
        s += char(x);
    return s;
}

std::string sb(std::initializer_list<int> body)
{
    return tn({255, 250, 44}) + tn(body) + tn({255, 240});
}

// Reads from the peer until `what` has come (or the time is up), running the
// line's loop meanwhile; returns everything read.
std::string peer_until(pc::Line& line, int fd, const std::string& what, int timeout_ms = 3000)
{
    std::string got;
    int64_t end = now_ms() + timeout_ms;
    while (got.find(what) == std::string::npos && now_ms() < end) {
        char buf[4096];
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
            got.append(buf, size_t(r));
            continue;
        }
        uint8_t b, e;
        while (line.read_byte(&b, &e)) {}
        step(line, true, false, 10);
    }
    return got;
}

} // namespace

// The quirks of the field: a peer that answers a setting with another
// value, sends no modem state, asks for options we do not do and puts IAC
// inside the data; then closes mid-stream, and the line connects again and
// tells the new connection everything once more.
TEST(Rfc2217Line, SpeaksTheComPortOptionThroughTheQuirksAndAfterAReconnect)
{
    TestListener server;
    std::string why;
    auto line = pc::open_line("rfc2217:127.0.0.1:" + std::to_string(server.port()), &why);
    ASSERT_NE(line, nullptr) << why;
    line->set_format(57600, 0x03);                  // 8N1, as the driver programs it
    line->set_modem(true, true);

    int peer = server.accept_from(*line);
    ASSERT_GE(peer, 0);
    // Our offers come first: this peer waits for its client to speak.
    std::string offers = peer_until(*line, peer, tn({255, 253, 3}));
    EXPECT_NE(offers.find(tn({255, 251, 44})), std::string::npos) << "WILL COM-PORT";
    EXPECT_NE(offers.find(tn({255, 251, 0})), std::string::npos) << "WILL BINARY";
    peer_write(peer, tn({255, 253, 0, 255, 251, 0, 255, 253, 3, 255, 251, 3, 255, 253, 44}));
    std::string settings = peer_until(*line, peer, sb({5, 11}));
    for (const std::string& s : {sb({1, 0, 0, 0xE1, 0}), sb({2, 8}), sb({3, 1}), sb({4, 1}), sb({5, 3}),
                                 sb({5, 8}), sb({5, 11}), sb({11, 0xF0})})
        EXPECT_NE(settings.find(s), std::string::npos) << "a setting is missing";
    // It answers with another speed; the line does not ask again.
    peer_write(peer, sb({101, 0, 0, 0x96, 0}));
    // No modem state has come: the cable reads as connected and ready.
    pc::ModemInputs m = line->modem();
    EXPECT_TRUE(m.cts && m.dsr && m.dcd);
    // An unknown option is refused, not data; IAC in the data both ways.
    std::string data = "a" + tn({0xFF}) + "b" + tn({0xFF, 0xFF});
    peer_write(peer, tn({255, 251, 31, 'a', 255, 255, 'b', 255, 241, 255, 255, 255, 255}));
    EXPECT_EQ(line_receive(*line, data.size()), data);
    EXPECT_EQ(line_receive(*line, 1, 200), "") << "nothing more: commands are not data";
    ASSERT_TRUE(line_send(*line, data));
    std::string back = peer_until(*line, peer, "a" + tn({255, 255}) + "b" + tn({255, 255, 255, 255}));
    EXPECT_NE(back.find(tn({255, 254, 31})), std::string::npos) << "DONT for the unknown option";
    EXPECT_EQ(back.find(sb({1, 0, 0, 0xE1, 0})), std::string::npos) << "the speed was asked again";

    // Modem lines and line errors reported now reach the model.
    peer_write(peer, sb({107, 0x20 | 0x80}) + "x" + sb({106, 0x10}) + "y");
    std::vector<uint8_t> errs;
    EXPECT_EQ(line_receive(*line, 3, 3000, &errs), std::string("x") + '\0' + "y");
    ASSERT_EQ(errs.size(), 3u);
    EXPECT_EQ(errs[0], pc::LINE_ERR_NONE);
    EXPECT_EQ(errs[1], pc::LINE_ERR_BREAK);
    EXPECT_EQ(errs[2], pc::LINE_ERR_NONE);
    m = line->modem();
    EXPECT_FALSE(m.cts);
    EXPECT_TRUE(m.dsr && m.dcd);
    // The driver drops DTR and clears its FIFOs.
    line->set_modem(false, true);
    line->purge(true, true);
    std::string told = peer_until(*line, peer, sb({12, 3}));
    EXPECT_NE(told.find(sb({5, 9})), std::string::npos) << "DTR off";
    EXPECT_EQ(told.find(sb({5, 11})), std::string::npos) << "RTS did not change";

    // The peer goes mid-stream: a pulled cable; the next connection hears the
    // settings that stand now, and modem state starts unknown again.
    peer_write(peer, "half");
    ::close(peer);
    EXPECT_EQ(line_receive(*line, 4), "half");
    ASSERT_TRUE(wait_for(*line, "(not connected)"));
    int again = server.accept_from(*line);
    ASSERT_GE(again, 0);
    peer_until(*line, again, tn({255, 253, 3}));
    peer_write(again, tn({255, 253, 44}));
    std::string retold = peer_until(*line, again, sb({11, 0xF0}));
    EXPECT_NE(retold.find(sb({1, 0, 0, 0xE1, 0})), std::string::npos);
    EXPECT_NE(retold.find(sb({5, 9})), std::string::npos);
    EXPECT_TRUE(line->modem().cts);
    ASSERT_TRUE(line_send(*line, "resume"));
    EXPECT_NE(peer_until(*line, again, "resume").find("resume"), std::string::npos);
    ::close(again);
}

// A port without modem lines (",local") ignores the all-off state such a
// console server reports.
TEST(Rfc2217Line, LocalIgnoresTheReportedModemLines)
{
    TestListener server;
    std::string why;
    auto line = pc::open_line("rfc2217:127.0.0.1:" + std::to_string(server.port()) + ",local", &why);
    ASSERT_NE(line, nullptr) << why;
    int peer = server.accept_from(*line);
    ASSERT_GE(peer, 0);
    peer_write(peer, tn({255, 253, 44}) + sb({107, 0}) + "z");
    EXPECT_EQ(line_receive(*line, 1), "z");
    pc::ModemInputs m = line->modem();
    EXPECT_TRUE(m.cts && m.dsr && m.dcd);
    EXPECT_EQ(pc::open_line("rfc2217:127.0.0.1:1,fast", &why), nullptr);
    EXPECT_NE(why.find(",local"), std::string::npos) << why;
    ::close(peer);
}

// ---- the UUCP lock file of a serial device ----------------------------------

namespace {

// A process that is gone (reaped) or one that lives until the test ends.
pid_t child(bool lives)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (lives)
            pause();
        _exit(0);
    }
    if (!lives)
        waitpid(pid, nullptr, 0);
    return pid;
}

} // namespace

// Other serial programs see the device busy; a lock whose process has gone is
// taken over; the file goes with the line, and another program's never.
TEST(UucpLock, MarksTheDeviceBusyTakesOverAStaleLockAndRemovesItsOwn)
{
    TempDir dir;
    std::string locks = dir / "lock";
    mkdir(locks.c_str(), 0755);
    setenv("COMDRIVE_LOCK_DIR", locks.c_str(), 1);
    StandInDevice dev(dir / "ttyX");
    std::string file = serial::uucp_lock_file(dir / "ttyX");
    ASSERT_EQ(file.rfind(locks + "/LCK..pts_", 0), 0u) << file;
    pid_t live = child(true), dead = child(false);
    auto pid_text = [](long pid) {
        char b[16];
        snprintf(b, sizeof b, "%10ld\n", pid);
        return std::string(b);
    };
    struct Case {
        const char* what;
        std::string before;      // the lock file's text before the open; empty: none
        bool opens;
    } cases[] = {
        {"no lock", "", true},
        {"a live process's lock", pid_text(live), false},
        {"a dead process's lock", pid_text(dead), true},
        {"an empty lock", "\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(file.c_str());
        if (!c.before.empty())
            std::ofstream(file) << c.before;
        std::string why;
        auto line = pc::open_line(dir / "ttyX", &why);
        EXPECT_EQ(line != nullptr, c.opens) << why;
        if (c.opens) {
            EXPECT_EQ(e2e::read_file(file), pid_text(getpid()));
            line.reset();
            EXPECT_NE(access(file.c_str(), F_OK), 0) << "the lock stays after the line closed";
        } else {
            EXPECT_NE(why.find("in use by process " + std::to_string(live)), std::string::npos) << why;
            EXPECT_EQ(e2e::read_file(file), c.before) << "another program's lock was touched";
        }
    }
    kill(live, SIGKILL);
    waitpid(live, nullptr, 0);
    unsetenv("COMDRIVE_LOCK_DIR");
}
