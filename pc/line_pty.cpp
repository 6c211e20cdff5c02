// line_pty: a new pseudo-terminal as the host line. Our end is the master;
// the peer (the client, a terminal program, an emulator) opens the slave,
// whose name is shown and, when asked, linked at a path.
//
// A peer may close the slave and open it again any number of times. While no
// one holds the slave open the master reports a hang-up that poll() cannot
// clear, so the master then leaves the poll set; an inotify watch on the
// slave wakes us when someone opens it, so a new peer's first bytes are read
// at once, and the master is looked at again every PTY_RECHECK_NS besides
// (every PTY_RECHECK_BLIND_NS where inotify cannot watch the slave).
// While no peer is there the line is an unplugged cable: bytes sent are
// dropped, and what the old peer left unread is flushed, so the next peer
// does not start with a stale tail of an earlier exchange.
// Bytes the old peer sent before it closed are still delivered.
#include "pc/line_host.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include "pc/hostio.h"

namespace pc {
namespace {

using namespace hostline;

constexpr int64_t PTY_RECHECK_NS = 1000 * NS_PER_MS;      // an absent peer is looked for, watched
constexpr int64_t PTY_RECHECK_BLIND_NS = 100 * NS_PER_MS; // the same without a watch

// ---- links left behind at exit -------------------------------------------------
// A line normally removes its link when it is destroyed; this list also
// removes the links of lines still alive when the program exits.

std::mutex g_links_mutex;
std::vector<std::pair<std::string, std::string>>* g_links;  // (link, target)

void remove_link_if_ours(const std::string& link, const std::string& target)
{
    char buf[PATH_MAX];
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n < 0)
        return;
    buf[n] = 0;
    // A newer instance may have linked its own terminal there since.
    if (target == buf)
        unlink(link.c_str());
}

void remove_links_at_exit()
{
    std::lock_guard<std::mutex> lock(g_links_mutex);
    if (!g_links)
        return;
    for (auto& [link, target] : *g_links)
        remove_link_if_ours(link, target);
    g_links->clear();
}

void register_link(const std::string& link, const std::string& target)
{
    std::lock_guard<std::mutex> lock(g_links_mutex);
    if (!g_links) {
        g_links = new std::vector<std::pair<std::string, std::string>>;
        std::atexit(remove_links_at_exit);
    }
    g_links->emplace_back(link, target);
}

void unregister_link(const std::string& link)
{
    std::lock_guard<std::mutex> lock(g_links_mutex);
    if (!g_links)
        return;
    for (auto it = g_links->begin(); it != g_links->end(); ++it)
        if (it->first == link) {
            g_links->erase(it);
            break;
        }
}

// Links `link` to `target`, replacing an older symbolic link but nothing else.
bool make_link(const std::string& link, const std::string& target, std::string* error)
{
    struct stat st;
    if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        *error = "pty: " + link + " exists and is not a symbolic link; refusing to replace it";
        return false;
    }
    // Made under a temporary name and renamed over the old link, so the
    // path never names nothing while a peer may be opening it.
    std::string tmp = link + ".new." + std::to_string(getpid());
    unlink(tmp.c_str());
    if (symlink(target.c_str(), tmp.c_str()) != 0) {
        *error = "pty: cannot create the link " + link + ": " + errno_text(errno);
        return false;
    }
    if (rename(tmp.c_str(), link.c_str()) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        *error = "pty: cannot create the link " + link + ": " + errno_text(err);
        return false;
    }
    return true;
}

// ---- the line --------------------------------------------------------------------

class PtyLine final : public Line {
public:
    PtyLine(int master, std::string slave, std::string link)
        : master_(master), slave_(std::move(slave)), link_(std::move(link))
    {
        watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch_ >= 0 && inotify_add_watch(watch_, slave_.c_str(), IN_OPEN) < 0) {
            hostio::close(watch_);
            watch_ = -1;
        }
    }

    ~PtyLine() override
    {
        if (!link_.empty()) {
            remove_link_if_ours(link_, slave_);
            unregister_link(link_);
        }
        hostio::close(master_);
        if (watch_ >= 0)
            hostio::close(watch_);
    }

    void collect(std::vector<pollfd>& fds, bool want_rx, bool want_tx,
                 int64_t* deadline_ns) override
    {
        int64_t now = hostio::monotonic_ns();
        if (peer_) {
            // A hang-up is taken here, before poll() could report it forever.
            if (ready_now(master_, 0) & (POLLHUP | POLLERR | POLLNVAL))
                peer_left(now);
        } else {
            if (slave_opened())
                next_check_ = now;       // someone opened the slave: look now
            recheck(now);
        }
        if (peer_)
            send_pending(now);           // about to sleep: nothing may wait behind us

        if (peer_) {
            short events = rx_.poll_events(want_rx, now, deadline_ns) | tx_.poll_events(deadline_ns);
            // Added even with no events: a peer that leaves wakes us at once.
            add_fd(fds, master_, events);
        } else {
            if (draining_ && rx_.poll_events(want_rx, now, deadline_ns)) {
                // What the old peer sent before it closed is still in the
                // kernel; the master cannot be polled, so come back at once.
                lower_deadline(deadline_ns, now);
            }
            lower_deadline(deadline_ns, next_check_);
            if (watch_ >= 0)
                add_fd(fds, watch_, POLLIN);
        }
    }

    bool read_byte(uint8_t* byte, uint8_t* err) override
    {
        *err = LINE_ERR_NONE;
        send_due();
        if (rx_.pop(byte))
            return true;
        int64_t now = hostio::monotonic_ns();
        if (!peer_) {
            recheck(now);
            if (!peer_ && !draining_)
                return false;
        }
        switch (rx_.fill(master_, now)) {
        case Io::Ok:
            return rx_.pop(byte);
        case Io::Gone:
            // EIO: no one holds the slave and nothing is left to read.
            if (peer_)
                peer_left(now);
            draining_ = false;
            return false;
        case Io::Again:
            // Nothing, but no hang-up either: a new peer has opened the slave.
            if (!peer_) {
                draining_ = false;
                next_check_ = now;
            }
            return false;
        default:
            return false;
        }
    }

    bool write_byte(uint8_t byte) override
    {
        int64_t now = hostio::monotonic_ns();
        if (!peer_)
            recheck(now);
        if (!peer_)
            return true;                 // no one at the other end: the byte is lost
        rx_.note_sent();
        // False: the peer is not reading, and the model waits.
        return tx_.put(master_, byte, now, [&] { peer_left(now); });
    }

    size_t rx_buffered() const override { return rx_.size(); }

    bool tx_drained() override
    {
        send_due();
        return tx_.empty();
    }

    void set_format(uint32_t baud, uint8_t lcr) override
    {
        // No speed on a pseudo-terminal; the programmed one paces the reads
        // and writes of a peer that trickles.
        int64_t ns = char_time_ns(baud, lcr);
        rx_.set_char_ns(ns);
        tx_.set_char_ns(ns);
    }

    void set_modem(bool dtr, bool rts) override {}

    ModemInputs modem() override
    {
        // No modem lines on a pseudo-terminal; carrier shows whether a peer is there.
        ModemInputs m;
        m.dcd = peer_;
        return m;
    }

    std::string describe() const override
    {
        std::string s = "pty " + slave_;
        if (!link_.empty())
            s += " at " + link_;
        return s;
    }

private:
    // Writes what waits; false when the descriptor took nothing now.
    bool send_pending(int64_t now)
    {
        return tx_.send(master_, now, [&] { peer_left(now); });
    }

    void send_due()
    {
        tx_.send_due(master_, [&] { peer_left(hostio::monotonic_ns()); });
    }

    void peer_left(int64_t now)
    {
        peer_ = false;
        draining_ = true;
        rx_.arm();                       // its last bytes are to be read, not guessed absent
        tx_.clear();                     // the cable is unplugged: these never arrive
        next_check_ = now + recheck_every();
        flush_unread_output();
        slave_opened();                  // our own open of the slave just now
    }

    int64_t recheck_every() const { return watch_ >= 0 ? PTY_RECHECK_NS : PTY_RECHECK_BLIND_NS; }

    // True when the watch has seen the slave opened since the last call.
    bool slave_opened()
    {
        if (watch_ < 0)
            return false;
        alignas(inotify_event) char buf[sizeof(inotify_event) * 16];
        bool any = false;
        while (hostio::read(watch_, buf, sizeof buf) > 0)
            any = true;
        return any;
    }

    // Looks for a new peer when it is time to.
    void recheck(int64_t now)
    {
        if (peer_ || now < next_check_)
            return;
        next_check_ = now + recheck_every();
        if (!(ready_now(master_, 0) & POLLHUP))
            peer_ = true;
    }

    // Drops what we sent that the departed peer never read: it would reach the
    // next peer otherwise. The slave's input queue is flushed through the slave
    // itself; opening it for that moment does not disturb what the old peer
    // sent us, and closing it leaves the master hung up again.
    void flush_unread_output()
    {
        int fd = hostio::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            return;
        tcflush(fd, TCIFLUSH);
        hostio::close(fd);
    }

    int master_;                 // the master side; ours for the life of the line
    std::string slave_;          // the slave's name, /dev/pts/N
    std::string link_;           // our link to the slave, or empty
    bool peer_ = false;          // someone holds the slave open
    bool draining_ = false;      // peer gone; what it sent may still be in the kernel
    int64_t next_check_ = 0;     // when to look for a peer again (while none)
    int watch_ = -1;             // inotify on the slave for opens, or -1
    RxStream rx_;
    TxPath tx_{false};
};

} // namespace

std::unique_ptr<Line> open_pty_line(const std::string& link, std::string* error)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0) {
        *error = "pty: cannot create a pseudo-terminal: " + errno_text(errno);
        return nullptr;
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        *error = "pty: cannot set up the pseudo-terminal: " + errno_text(errno);
        hostio::close(master);
        return nullptr;
    }
    // Raw, set through the master (it reaches the slave's settings), so a peer
    // that opens the slave without setting it up gets no echo and no line editing.
    struct termios t;
    if (hostio::tcgetattr(master, &t) == 0) {
        cfmakeraw(&t);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        hostio::tcsetattr(master, TCSANOW, &t);
    }
    // Open and close the slave once: until its first close the master shows
    // no hang-up, and bytes sent would wait for whoever opens it first.
    int slave = hostio::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (slave >= 0)
        hostio::close(slave);

    std::string slave_name = name;
    std::string where = link;
    if (!where.empty() && where[0] != '/') {
        // Kept absolute: the link is removed at exit, whatever the directory then.
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd))
            where = std::string(cwd) + "/" + where;
    }
    if (!where.empty()) {
        if (!make_link(where, slave_name, error)) {
            hostio::close(master);
            return nullptr;
        }
        register_link(where, slave_name);
    }
    return std::make_unique<PtyLine>(master, slave_name, where);
}

} // namespace pc
