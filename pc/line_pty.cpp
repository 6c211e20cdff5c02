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
// Bytes the old peer sent before it closed are still delivered. A linked
// terminal's path is held with a lock file beside it, so two servers never
// share one path.
//
// Who may open the slave is the configuration's: its group (PtyGroup, or
// the server's own) and its permission bits (PtyMode) are set before it is
// linked. The link and its lock are refused in a directory that anyone may
// write to without the sticky bit (anyone could replace them there), and a
// lock file that is a symbolic link, not a plain file, has other names, or
// belongs to someone other than the server's user or root is refused too.
//
// Divisions: one server per link, the line.
#include "pc/line_host.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include "pc/hostio.h"

namespace pc {
namespace {

using namespace hostline;

constexpr int64_t PTY_RECHECK_NS = 1000 * NS_PER_MS;      // an absent peer is looked for, watched
constexpr int64_t PTY_RECHECK_BLIND_NS = 100 * NS_PER_MS; // the same without a watch

// ---- one server per link ----------------------------------------------------
// A link is held through a lock file beside it (PATH.lock, flock'ed, our
// process id inside) for the life of the line: a second server naming the
// same path is refused instead of re-linking it to a terminal of its own and
// leaving the first unreachable. The lock file goes when the line does; the
// lock is given up only after the link has been removed.

// The process named in a lock file, as "comdrived (pid 123)"; "" when unknown.
std::string lock_holder(int fd)
{
    char buf[32] = "";
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    long pid = n > 0 ? strtol(buf, nullptr, 10) : 0;
    if (pid <= 0)
        return "";
    std::string who = "pid " + std::to_string(pid);
    char comm[64] = "";
    if (FILE* f = fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r")) {
        if (fgets(comm, sizeof comm, f))
            comm[strcspn(comm, "\n")] = 0;
        fclose(f);
    }
    return comm[0] ? std::string(comm) + " (" + who + ")" : who;
}

constexpr const char* KEEP_LINKS = "keep pty: links in a directory the service owns, such as /run/comdrive";

// "nobody (uid 65534)", or "uid 65534" for a user without a name.
std::string user_text(uid_t uid)
{
    struct passwd pw, *found = nullptr;
    char buf[1024];
    std::string id = "uid " + std::to_string(uid);
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
        return std::string(found->pw_name) + " (" + id + ")";
    return id;
}

// Why a file at the link's place or its lock's is not the server's to
// replace or use; "" when it is.
std::string not_ours(const struct stat& st)
{
    if (st.st_uid != geteuid() && st.st_uid != 0)
        return "it belongs to " + user_text(st.st_uid) + ", not to this server's user or root";
    return "";
}

// Why the lock file is not to be used; "" when it may be.
std::string lock_refusal(const struct stat& st)
{
    if (S_ISLNK(st.st_mode))
        return "it is a symbolic link";
    if (!S_ISREG(st.st_mode))
        return "it is not a plain file";
    std::string why = not_ours(st);
    if (why.empty() && st.st_nlink != 1)
        why = "it has other names (hard links)";
    return why;
}

// Anyone may replace or remove a link (and its lock) in a directory that
// everyone may write to, unless its sticky bit keeps each user to their own.
bool link_dir_safe(const std::string& link, std::string* error)
{
    std::string dir = link.substr(0, link.rfind('/'));
    if (dir.empty())
        dir = "/";
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) {
        *error = "pty: refusing the link " + link + ": its directory " + dir +
                 " is writable by everyone and not sticky, so anyone could replace the link "
                 "or its lock; " + KEEP_LINKS;
        return false;
    }
    return true;
}

// Takes the lock of `link`; its descriptor, or -1 with a reason.
int take_link_lock(const std::string& link, std::string* error)
{
    std::string path = link + ".lock";
    auto refuse = [&](const std::string& why) {
        *error = "pty: refusing the lock " + path + ": " + why + "; " + KEEP_LINKS;
        return -1;
    };
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Looked at before it is opened (a lock that is not ours may be
        // refused by the system with a bare "Permission denied") and after,
        // in case it was replaced in between.
        struct stat st;
        std::string why;
        if (lstat(path.c_str(), &st) == 0 && !(why = lock_refusal(st)).empty())
            return refuse(why);
        int fd = hostio::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
        if (fd < 0) {
            *error = "pty: cannot create the link " + link + ": " + errno_text(errno) + " (its lock " +
                     path + ")";
            return -1;
        }
        if (fstat(fd, &st) == 0 && !(why = lock_refusal(st)).empty()) {
            hostio::close(fd);
            return refuse(why);
        }
        if (hostio::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            std::string who = err == EWOULDBLOCK ? lock_holder(fd) : "";
            hostio::close(fd);
            if (err != EWOULDBLOCK)
                *error = "pty: cannot lock " + path + ": " + errno_text(err);
            else
                *error = "pty: " + link + " is served by another server: " +
                         (who.empty() ? std::string("a process") : who) + " holds " + path;
            return -1;
        }
        // The holder before us may have removed the file while we waited for
        // it: then the lock is on a file no one else will look at.
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev) {
            std::string pid = std::to_string(getpid()) + "\n";
            if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
                // The lock holds all the same; only the holder's name is missing.
            }
            return fd;
        }
        hostio::close(fd);
    }
    *error = "pty: cannot take the lock " + path + ": it keeps being replaced";
    return -1;
}

struct HeldLink {
    std::string link;            // the path linked to our terminal
    std::string target;          // the terminal, /dev/pts/N
    int lock_fd;                 // PATH.lock, flock'ed
};

std::mutex g_links_mutex;
std::vector<HeldLink>* g_links;  // lines still alive; their links are also removed at exit

// Removes the link if it still names our terminal (something else may have
// been put there since), then the lock file, then gives up the lock.
void release_link(const HeldLink& h)
{
    char buf[PATH_MAX];
    ssize_t n = readlink(h.link.c_str(), buf, sizeof buf - 1);
    if (n >= 0) {
        buf[n] = 0;
        if (h.target == buf)
            unlink(h.link.c_str());
    }
    unlink((h.link + ".lock").c_str());
    hostio::close(h.lock_fd);
}

void remove_links_at_exit()
{
    std::lock_guard<std::mutex> lock(g_links_mutex);
    if (!g_links)
        return;
    for (const HeldLink& h : *g_links)
        release_link(h);
    g_links->clear();
}

void register_link(HeldLink h)
{
    std::lock_guard<std::mutex> lock(g_links_mutex);
    if (!g_links) {
        g_links = new std::vector<HeldLink>;
        std::atexit(remove_links_at_exit);
    }
    g_links->push_back(std::move(h));
}

void drop_link(const std::string& link)
{
    std::lock_guard<std::mutex> lock(g_links_mutex);
    if (!g_links)
        return;
    for (auto it = g_links->begin(); it != g_links->end(); ++it)
        if (it->link == link) {
            release_link(*it);
            g_links->erase(it);
            break;
        }
}

// Links `link` to `target`, replacing an older symbolic link of ours but nothing else.
bool make_link(const std::string& link, const std::string& target, std::string* error)
{
    struct stat st;
    if (lstat(link.c_str(), &st) == 0) {
        std::string why = S_ISLNK(st.st_mode) ? not_ours(st) : "it exists and is not a symbolic link";
        if (!why.empty()) {
            *error = "pty: " + link + ": " + why + "; refusing to replace it";
            return false;
        }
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

// ---- the line ---------------------------------------------------------------

class PtyLine final : public Line {
public:
    PtyLine(int master, std::string slave, std::string link)
        : master_(master), slave_(std::move(slave)), link_(std::move(link))
    {
        lend(rx_.span(), tx_.span());
        watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch_ >= 0 && inotify_add_watch(watch_, slave_.c_str(), IN_OPEN) < 0) {
            hostio::close(watch_);
            watch_ = -1;
        }
    }

    ~PtyLine() override
    {
        if (!link_.empty())
            drop_link(link_);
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
            if (hangup_.hung_up(master_))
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

    void polled(const pollfd* fds, size_t n) override
    {
        hangup_.polled(fds, n, master_);
        tell_polled(fds, n, master_, rx_, tx_, hostio::monotonic_ns());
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
            tx_.hold();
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
        int64_t now = pump_clock_ns();
        if (!peer_)
            recheck(now);
        if (!peer_)
            return true;                 // no one at the other end: the byte is lost
        rx_.note_sent();
        // False: the peer is not reading, and the model waits.
        return tx_.put(master_, byte, now, [&] { peer_left(now); });
    }

    size_t rx_buffered() const override { return rx_.size(); }
    void send_due() override
    {
        tx_.send_due(master_, [&] { peer_left(hostio::monotonic_ns()); });
    }

    bool tx_drained() override
    {
        send_due();
        return tx_.empty();
    }

    void set_format(uint32_t baud, uint8_t lcr) override
    {
        pace(rx_, tx_, char_time_ns(baud, lcr));   // no speed of its own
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

public:
    std::vector<std::string> host_files() const override
    {
        if (link_.empty())
            return {};
        return {link_, link_ + ".lock"};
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
    HangupWatch hangup_;         // asked before every wait while a peer is there
    RxStream rx_;
    TxPath tx_{false};
};

// Gives the slave the group and permission bits the configuration asks for.
bool set_slave_access(int slave, const LineOptions& options, std::string* error)
{
    gid_t gid = getegid();
    std::string group = options.pty_group;
    if (!group.empty()) {
        struct group gr, *found = nullptr;
        char buf[4096];
        if (getgrnam_r(group.c_str(), &gr, buf, sizeof buf, &found) == 0 && found)
            gid = found->gr_gid;
        else if (group.size() < 10 && group.find_first_not_of("0123456789") == std::string::npos)
            gid = gid_t(std::stoul(group));
        else {
            *error = "pty: PtyGroup=" + group + ": there is no such group";
            return false;
        }
    } else {
        group = "the server's own group";
    }
    struct stat st;
    if (fstat(slave, &st) != 0 || (st.st_gid != gid && fchown(slave, uid_t(-1), gid) != 0)) {
        int err = errno;
        *error = "pty: cannot give the pseudo-terminal to " + group + ": " + errno_text(err) +
                 (err == EPERM ? " (the server's user must be a member of the group)" : "");
        return false;
    }
    if (fchmod(slave, options.pty_mode) != 0) {
        *error = "pty: cannot set the pseudo-terminal's mode: " + errno_text(errno);
        return false;
    }
    return true;
}

} // namespace

std::unique_ptr<Line> open_pty_line(const std::string& link, const LineOptions& options,
                                    std::string* error)
{
    std::string where = link;
    if (!where.empty() && where[0] != '/') {
        // Kept absolute: the link is removed at exit, whatever the directory then.
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd))
            where = std::string(cwd) + "/" + where;
    }
    int lock_fd = -1;
    if (!where.empty() && (!link_dir_safe(where, error) || (lock_fd = take_link_lock(where, error)) < 0))
        return nullptr;
    auto fail = [&](const std::string& why) -> std::unique_ptr<Line> {
        *error = why;
        if (lock_fd >= 0) {
            unlink((where + ".lock").c_str());
            hostio::close(lock_fd);
        }
        return nullptr;
    };

    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0)
        return fail("pty: cannot create a pseudo-terminal: " + errno_text(errno));
    fcntl(master, F_SETFD, FD_CLOEXEC);
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        int err = errno;
        hostio::close(master);
        return fail("pty: cannot set up the pseudo-terminal: " + errno_text(err));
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
    if (slave < 0) {
        int err = errno;
        hostio::close(master);
        return fail("pty: cannot open the pseudo-terminal " + std::string(name) + ": " + errno_text(err));
    }
    std::string why;
    bool given = set_slave_access(slave, options, &why);
    hostio::close(slave);
    if (!given) {
        hostio::close(master);
        return fail(why);
    }

    std::string slave_name = name;
    if (!where.empty()) {
        if (!make_link(where, slave_name, &why)) {
            hostio::close(master);
            return fail(why);
        }
        register_link({where, slave_name, lock_fd});
    }
    return std::make_unique<PtyLine>(master, slave_name, where);
}

} // namespace pc
