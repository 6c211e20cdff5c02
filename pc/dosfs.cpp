// dosfs: the DOS file services over host directories.
//
// A client path is resolved from the drive's directory descriptor one
// component at a time. The kernel never follows a symlink for us: every open
// is O_NOFOLLOW (and through openat2 with RESOLVE_BENEATH where the kernel has
// it); relative symlinks are followed here, lexically, so a link that would
// leave the drive, or an absolute one, is refused. The final call gets a
// directory descriptor reached that way and a single name, never a path
// string rebuilt from the client's text.
//
// Divisions: drive table, path parsing and resolution, attributes and dates,
// handles and file calls, find, DOS calls on files, DOS calls on directory
// entries, DOS calls of find, current drive and the critical-error hook, the
// host's side.
#include "pc/dosfs.h"
#include "pc/hostio.h"
#include "pc/nls.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

constexpr int kMaxLinks = 40;            // symlinks followed in one resolution, as the kernel allows
constexpr size_t kMaxPath = 4096;        // longest client path taken (PATH_MAX of the host)
constexpr int kFirstHandle = 5;          // 0..4 are DOS's standard devices
constexpr int kMaxHandles = 1024;        // open files at once
constexpr const char* kAttrXattr = "user.DOSATTRIB";
constexpr unsigned kStoredBits = FA_RDONLY | FA_HIDDEN | FA_SYSTEM | FA_DIREC | FA_ARCH;

// Keeps errno across close(): the callers report the errno of the failing call.
void close_keep_errno(int fd) {
    int e = errno;
    ::close(fd);
    errno = e;
}

// Move-only owner of a descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int f = -1) {
        if (fd_ >= 0) close_keep_errno(fd_);
        fd_ = f;
    }

private:
    int fd_ = -1;
};

// Sets errno and gives the failure value of the public calls.
int fail(int e) {
    errno = e;
    return -1;
}

// ---- drive table ------------------------------------------------------------

struct DriveRec {
    int fd = -1;        // O_PATH descriptor of the drive's root; -1 when not mapped
    std::string dir;    // the host directory, canonical; written by dosfs_map_drive
};

DriveRec g_drives[26];            // A: .. Z:
unsigned g_curdrive = 2;          // current drive, 0 = A:; written by dos_setdrive and mapping
HardErrHandler g_harderr = nullptr;   // recorded by harderr(); disk errors come back as errno

// The host's own files that no client may see or touch (the server's
// configuration, its dump file, its line's link and lock): by inode, so hard
// links and other spellings are caught, and by name in their directory, so a
// file made there later under that name is refused too. The directories
// above them may not be renamed or made read-only, which would move them away
// from their names or keep the server from writing them.
struct HostId {
    dev_t dev;
    ino_t ino;
    bool operator==(const HostId&) const = default;
};
struct HiddenName {
    HostId dir;             // the directory the name is in
    std::string name;       // the name as the server uses it
};
std::vector<HostId> g_hidden_files;    // written by dosfs_never_serve
std::vector<HiddenName> g_hidden_names;
std::vector<HostId> g_hidden_dirs;     // every directory above a hidden file

HostId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

bool listed(const std::vector<HostId>& v, const struct stat& st) {
    return std::find(v.begin(), v.end(), id_of(st)) != v.end();
}

int drive_index(char letter) {
    if (letter >= 'a' && letter <= 'z') letter = char(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z') return -1;
    return letter - 'A';
}

// ---- path parsing and resolution --------------------------------------------

// Names compare without regard to letter case as the wire's code page sees
// it (ASCII letters alone when names go on the wire in UTF-8).
std::u32string folded(const std::string& s) { return pc::nls_charset().fold(s); }

bool same_folded(const std::string& a, const std::string& b) { return a == b || folded(a) == folded(b); }

// True when the entry name of the directory dir (status st, or null when
// there is none) is one of the host's own files.
bool hidden(int dir, const std::string& name, const struct stat* st) {
    if (st && listed(g_hidden_files, *st)) return true;
    if (g_hidden_names.empty()) return false;
    struct stat ds;
    if (fstat(dir, &ds) != 0) return false;
    for (const HiddenName& h : g_hidden_names)
        if (h.dir == id_of(ds) && same_folded(h.name, name)) return true;
    return false;
}

// Whether another spelling of the name could match it: it holds a letter
// (any byte past ASCII may be one in a code page).
bool has_letter(const std::string& s) {
    bool code_page = pc::nls_charset().name() != "UTF-8";
    for (char c : s)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (code_page && (unsigned char)c >= 0x80)) return true;
    return false;
}

bool has_wildcard(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// Splits "C:\DIR\FILE" into its drive index and components ("." dropped,
// ".." kept for the walk). 0, or the errno value.
int parse_path(const char* path, int* drive, std::vector<std::string>* comps) {
    if (!path) return EFAULT;
    size_t len = strnlen(path, kMaxPath + 1);
    if (len > kMaxPath) return ENAMETOOLONG;
    if (len < 2 || path[1] != ':') return ENOENT;   // no drive: not a client path
    int d = drive_index(path[0]);
    if (d < 0) return ENOENT;
    *drive = d;
    comps->clear();
    std::string cur;
    for (size_t i = 2; i <= len; i++) {
        char c = path[i];
        if (c == '\\' || c == '/' || c == '\0') {
            if (!cur.empty() && cur != ".") {
                if (cur.size() > NAME_MAX) return ENAMETOOLONG;
                comps->push_back(cur);
            }
            cur.clear();
            continue;
        }
        // DOS takes no control characters in names, and a name holding one
        // could not be written into a listing line.
        if ((unsigned char)c < 0x20 || c == 0x7F) return EINVAL;
        cur += c;
    }
    return 0;
}

// Opens one component below dirfd, never through a symlink.
int open_beneath(int dirfd, const char* name, int flags, mode_t mode = 0) {
    flags |= O_NOFOLLOW | O_CLOEXEC;
#ifdef SYS_openat2
    static bool have_openat2 = true;
    if (have_openat2) {
        struct open_how how;
        memset(&how, 0, sizeof how);
        how.flags = unsigned(flags);
        how.mode = (flags & O_CREAT) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long r = syscall(SYS_openat2, dirfd, name, &how, sizeof how);
        if (r >= 0 || errno != ENOSYS) return int(r);
        have_openat2 = false;
    }
#endif
    return openat(dirfd, name, flags, mode);
}

// Finds the entry of dirfd that a client's name means: the exact name if it
// exists, else the one equal without regard to letter case (the
// smallest in byte order when several are, so the choice is stable). The
// entry's status is taken without following a symlink.
int lookup(int dirfd, const std::string& want, std::string* real, struct stat* st) {
    if (fstatat(dirfd, want.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0) {
        *real = want;
        return 0;
    }
    if (errno != ENOENT) return errno;
    if (!has_letter(want)) return ENOENT;   // no other spelling can exist
    int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ENOENT;              // not readable: only the exact name counts
    DIR* dp = fdopendir(fd);
    if (!dp) {
        close_keep_errno(fd);
        return ENOENT;
    }
    std::string best;
    bool found = false;
    while (dirent* de = readdir(dp)) {
        if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, "..")) continue;
        if (same_folded(de->d_name, want) && (!found || strcmp(de->d_name, best.c_str()) < 0)) {
            best = de->d_name;
            found = true;
        }
    }
    closedir(dp);
    if (!found) return ENOENT;
    if (fstatat(dirfd, best.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    *real = best;
    return 0;
}

int read_link(int dirfd, const std::string& name, std::string* target) {
    std::vector<char> buf(PATH_MAX);
    ssize_t n = readlinkat(dirfd, name.c_str(), buf.data(), buf.size());
    if (n < 0) return errno;
    if (size_t(n) >= buf.size()) return ENAMETOOLONG;
    target->assign(buf.data(), size_t(n));
    return 0;
}

// Where a client path leads.
struct Loc {
    Fd dir;                 // directory holding the entry; the directory itself when self
    std::string name;       // host name of the entry; the client's spelling when it does not exist; "." when self
    std::string asked;      // the client's last component as written ("" when self)
    bool exists = false;
    bool self = false;      // the path names a directory itself (the drive root, or ending in "..")
    bool root = false;      // self, and that directory is the drive root
    struct stat st{};       // status of the entry (a symlink only when the last one was not followed)
    uint32_t roots = 0;     // with R_ROOTS: bit n when the walk met drive 'A' + n's root directory
};

enum {
    R_FOLLOW = 1,           // follow a symlink in the last component too
    R_ROOTS = 2,            // fill Loc::roots
};

struct Tok {
    std::string s;          // one component
    bool from_link;         // spliced in from a symlink's target
};

// The drive's root for a new walk, or an errno. A drive whose directory was
// deleted (no links left) is opened again by its path, so that a directory
// made there again is served from the next call on; while there is none, the
// drive's paths do not exist.
int drive_root(int drive) {
    DriveRec& d = g_drives[drive];
    if (d.fd < 0) return ENOENT;
    struct stat st;
    if (fstat(d.fd, &st) == 0 && st.st_nlink == 0) {
        int fd = open(d.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return errno;
        close_keep_errno(d.fd);
        d.fd = fd;
    }
    return 0;
}

// The drives whose root directory is the directory of status st.
uint32_t roots_of(const struct stat& st) {
    uint32_t m = 0;
    struct stat rs;
    for (int i = 0; i < 26; i++)
        if (g_drives[i].fd >= 0 && fstat(g_drives[i].fd, &rs) == 0 && id_of(rs) == id_of(st)) m |= 1u << i;
    return m;
}

int resolve(const char* path, int flags, Loc* out) {
    int drive;
    std::vector<std::string> comps;
    if (int e = parse_path(path, &drive, &comps)) return e;
    if (int e = drive_root(drive)) return e;
    int d0 = fcntl(g_drives[drive].fd, F_DUPFD_CLOEXEC, 0);
    if (d0 < 0) return errno;
    // Every directory the walk enters counts, from the drive's own root on:
    // a drive may share its directory with another, or lie inside it.
    auto met = [&](const struct stat& st) {
        if (flags & R_ROOTS) out->roots |= roots_of(st);
    };
    if (flags & R_ROOTS) {
        struct stat st;
        if (fstat(d0, &st) == 0) met(st);
        else out->roots |= 1u << drive;
    }
    std::vector<Fd> stack;          // the directories walked, the drive root first
    stack.emplace_back(d0);
    std::deque<Tok> todo;
    for (auto& c : comps) todo.push_back({c, false});
    out->asked = comps.empty() ? std::string() : comps.back();
    if (out->asked == "..") out->asked.clear();
    int links = 0;
    while (!todo.empty()) {
        Tok t = std::move(todo.front());
        todo.pop_front();
        if (t.s == "." || t.s.empty()) continue;
        if (t.s == "..") {
            if (stack.size() > 1) stack.pop_back();
            else if (t.from_link) return EXDEV;   // the link points above the drive
            continue;                               // a client's ".." stops at the drive root
        }
        bool last = todo.empty();
        std::string real;
        struct stat st;
        int e = lookup(stack.back().get(), t.s, &real, &st);
        if ((e == 0 && hidden(stack.back().get(), real, &st)) ||
            (e == ENOENT && last && hidden(stack.back().get(), t.s, nullptr)))
            return EACCES;
        if (e == ENOENT && last) {
            out->dir = std::move(stack.back());
            out->name = t.s;
            out->exists = false;
            return 0;
        }
        if (e) return e;
        if (S_ISLNK(st.st_mode) && (!last || (flags & R_FOLLOW))) {
            if (++links > kMaxLinks) return ELOOP;
            std::string target;
            if (int e2 = read_link(stack.back().get(), real, &target)) return e2;
            if (target.empty()) return ENOENT;
            if (target[0] == '/') return EXDEV;     // absolute: names the host, not the drive
            std::vector<Tok> parts;
            size_t p = 0;
            while (p <= target.size()) {
                size_t q = target.find('/', p);
                if (q == std::string::npos) q = target.size();
                if (q > p) parts.push_back({target.substr(p, q - p), true});
                p = q + 1;
            }
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_front(std::move(*it));
            continue;
        }
        if (last) {
            if (S_ISLNK(st.st_mode)) {
                // Not followed (the call acts on the link itself), but a link
                // that leads out is refused all the same, as when followed:
                // the client can neither see nor touch it.
                Loc target;
                int e2 = resolve(path, flags | R_FOLLOW, &target);
                if (e2 == EXDEV || e2 == ELOOP) return e2;
            }
            if (S_ISDIR(st.st_mode)) met(st);
            out->dir = std::move(stack.back());
            out->name = real;
            out->st = st;
            out->exists = true;
            return 0;
        }
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
        int nfd = open_beneath(stack.back().get(), real.c_str(), O_PATH | O_DIRECTORY);
        if (nfd < 0) return errno;
        stack.emplace_back(nfd);
        met(st);
    }
    out->self = true;
    out->root = stack.size() == 1;
    out->exists = true;
    out->name = ".";
    if (fstat(stack.back().get(), &out->st) != 0) return errno;
    out->dir = std::move(stack.back());
    return 0;
}

// ---- attributes and dates ---------------------------------------------------

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// The name as the entry is reached through /proc, for the xattr calls that
// have no *at() form. The magic link is our own directory descriptor, so the
// lookup below it stays where the walk went; the last name is not followed.
std::string proc_name(int dirfd, const std::string& name) {
    return "/proc/self/fd/" + std::to_string(dirfd) + "/" + name;
}

bool xattr_unsupported(int e) { return e == ENOTSUP || e == EOPNOTSUPP; }

// Reads the stored attribute value; false when absent, damaged or unsupported.
bool read_stored(int dirfd, const std::string& name, unsigned* attrib) {
    uint8_t buf[1024];
    ssize_t n = hostio::lgetxattr(proc_name(dirfd, name).c_str(), kAttrXattr, buf, sizeof buf);
    return n > 0 && pc::dosfs_parse_dosattrib(buf, size_t(n), attrib);
}

bool read_stored_fd(int fd, unsigned* attrib) {
    uint8_t buf[1024];
    ssize_t n = hostio::fgetxattr(fd, kAttrXattr, buf, sizeof buf);
    return n > 0 && pc::dosfs_parse_dosattrib(buf, size_t(n), attrib);
}

// The text form, as the other server writes it: "0x" and lower-case hex, no NUL.
std::string stored_text(unsigned attrib) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%x", attrib & kStoredBits);
    return buf;
}

// 0, or the errno value; a file system without extended attributes is not a failure.
int write_stored(int dirfd, const std::string& name, unsigned attrib) {
    std::string v = stored_text(attrib);
    if (hostio::lsetxattr(proc_name(dirfd, name).c_str(), kAttrXattr, v.data(), v.size(), 0) == 0) return 0;
    return xattr_unsupported(errno) ? 0 : errno;
}

int write_stored_fd(int fd, unsigned attrib) {
    std::string v = stored_text(attrib);
    if (hostio::fsetxattr(fd, kAttrXattr, v.data(), v.size(), 0) == 0) return 0;
    return xattr_unsupported(errno) ? 0 : errno;
}

bool is_dot_name(const std::string& n) { return !n.empty() && n[0] == '.' && n != "." && n != ".."; }

// Hidden, system and archive when nothing is stored: dot-files are hidden,
// files carry archive (a file system without attributes can't say otherwise).
unsigned default_flags(const struct stat& st, const std::string& shown) {
    unsigned a = 0;
    if (is_dot_name(shown)) a |= FA_HIDDEN;
    if (S_ISREG(st.st_mode)) a |= FA_ARCH;
    return a;
}

// The DOS attribute byte of an entry: directory from the file type,
// read-only from the owner write bit, the rest stored or defaulted. shown is
// the name the client sees (a symlink's own name), for the dot-file rule.
unsigned host_attr(int dirfd, const std::string& name, const struct stat& st, const std::string& shown) {
    unsigned a = 0;
    if (S_ISDIR(st.st_mode)) a |= FA_DIREC;
    if (!(st.st_mode & S_IWUSR)) a |= FA_RDONLY;
    unsigned stored;
    if (read_stored(dirfd, name, &stored))
        a |= stored & (FA_HIDDEN | FA_SYSTEM | FA_ARCH);
    else
        a |= default_flags(st, shown);
    return a;
}

// Packs a host time as the DOS time and date words, in local time, clamped
// to 1980-01-01 00:00:00 .. 2107-12-31 23:59:58.
void pack_time(time_t t, uint16_t* tw, uint16_t* dw) {
    tzset();   // honour a TZ changed since the last call
    struct tm lt;
    int y, mo, d, h, mi, s;
    if (!localtime_r(&t, &lt)) {
        y = t < 0 ? 0 : 9999;
        mo = d = 1;
        h = mi = s = 0;
    } else {
        y = lt.tm_year + 1900;
        mo = lt.tm_mon + 1;
        d = lt.tm_mday;
        h = lt.tm_hour;
        mi = lt.tm_min;
        s = std::min(lt.tm_sec, 59);   // a leap second would not pack into a real time
    }
    if (y < 1980) {
        y = 1980; mo = 1; d = 1; h = 0; mi = 0; s = 0;
    } else if (y > 2107) {
        y = 2107; mo = 12; d = 31; h = 23; mi = 59; s = 58;
    }
    *tw = uint16_t(h << 11 | mi << 5 | s / 2);
    *dw = uint16_t((y - 1980) << 9 | mo << 5 | d);
}

void fill_ftime(time_t t, ftime* ft) {
    uint16_t tw, dw;
    pack_time(t, &tw, &dw);
    ft->ft_tsec = tw & 0x1F;
    ft->ft_min = (tw >> 5) & 0x3F;
    ft->ft_hour = tw >> 11;
    ft->ft_day = dw & 0x1F;
    ft->ft_month = (dw >> 5) & 0x0F;
    ft->ft_year = dw >> 9;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in(int y, int mo) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return mo == 2 && leap(y) ? 29 : days[mo - 1];
}

// The host time of a DOS date and time; false when the fields do not make a
// real calendar date and time.
bool unpack_time(const ftime* ft, time_t* out) {
    int y = 1980 + int(ft->ft_year), mo = int(ft->ft_month), d = int(ft->ft_day);
    int h = int(ft->ft_hour), mi = int(ft->ft_min), s = int(ft->ft_tsec) * 2;
    if (mo < 1 || mo > 12 || d < 1 || d > days_in(y, mo) || h > 23 || mi > 59 || s > 58) return false;
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;   // let the zone rules say whether summer time applies
    time_t r = mktime(&t);
    if (r == time_t(-1)) return false;
    *out = r;
    return true;
}

uint32_t clamp_size(const struct stat& st) {
    if (!S_ISREG(st.st_mode) || st.st_size < 0) return 0;
    return st.st_size > off_t(0xFFFFFFFF) ? 0xFFFFFFFFu : uint32_t(st.st_size);
}

// ---- handles and file calls -------------------------------------------------

struct HandleRec {
    int fd = -1;            // host descriptor; -1 when the handle is free
    bool writable = false;  // opened for writing
    bool archived = false;  // archive already set since opening (set on the first write)
    bool dotname = false;   // the file's name begins with a dot (hidden by default)
};

std::vector<HandleRec> g_handles;   // index = DOS handle

HandleRec* handle_rec(int h) {
    if (h < kFirstHandle || size_t(h) >= g_handles.size() || g_handles[size_t(h)].fd < 0) return nullptr;
    return &g_handles[size_t(h)];
}

int new_handle(int fd, bool writable, bool archived, bool dotname) {
    size_t h = kFirstHandle;
    while (h < g_handles.size() && g_handles[h].fd >= 0) h++;
    if (h >= size_t(kMaxHandles)) {
        close_keep_errno(fd);
        return fail(EMFILE);
    }
    if (h >= g_handles.size()) g_handles.resize(h + 1);
    g_handles[h] = HandleRec{fd, writable, archived, dotname};
    return int(h);
}

// Opens the regular file at loc; O_NONBLOCK so that an entry swapped for a
// FIFO after the lookup cannot hang the server (checked again below).
int open_regular(const Loc& loc, int oflags, mode_t mode = 0) {
    int fd = open_beneath(loc.dir.get(), loc.name.c_str(), oflags | O_NONBLOCK | O_NOCTTY, mode);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close_keep_errno(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(S_ISDIR(st.st_mode) ? EISDIR : EACCES);
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

// Marks a file archive when it is first written through a handle.
void mark_archive(HandleRec* r) {
    r->archived = true;
    unsigned stored;
    if (read_stored_fd(r->fd, &stored)) {
        if (!(stored & FA_ARCH)) write_stored_fd(r->fd, stored | FA_ARCH);
    } else {
        write_stored_fd(r->fd, FA_ARCH | (r->dotname ? FA_HIDDEN : 0));
    }
}

// ---- find -------------------------------------------------------------------

// DOS wildcards on one name, letters folded: "*" any run, "?" one character
// or none at the end of the name or before a dot; "*.*" takes every name and
// a pattern ending in "." also takes the names without an extension.
bool wild_match_folded(const std::u32string& pat, const std::u32string& name) {
    if (pat == U"*.*" || pat == U"*") return true;
    if (pat.size() > 1 && pat.back() == '.' && name.find('.') == std::u32string::npos &&
        wild_match_folded(pat.substr(0, pat.size() - 1), name))
        return true;
    size_t P = pat.size(), N = name.size();
    // m[i * (N + 1) + j]: pat from i matches name from j.
    std::vector<char> m((P + 1) * (N + 1), 0);
    auto at = [&](size_t i, size_t j) -> char& { return m[i * (N + 1) + j]; };
    at(P, N) = 1;
    for (size_t i = P; i-- > 0;) {
        for (size_t j = N + 1; j-- > 0;) {
            char32_t pc = pat[i];
            bool r;
            if (pc == '*')
                r = at(i + 1, j) || (j < N && at(i, j + 1));
            else if (pc == '?')
                r = (j < N && at(i + 1, j + 1)) || ((j == N || name[j] == '.') && at(i + 1, j));
            else
                r = j < N && pc == name[j] && at(i + 1, j + 1);
            at(i, j) = r;
        }
    }
    return at(0, 0);
}

bool wild_match(const std::string& pat, const std::string& name) { return wild_match_folded(folded(pat), folded(name)); }

// What a search still has to give; behind ffblk::ff_reserved.
struct Search {
    DIR* dir = nullptr;     // the directory being read
    std::string dirpath;    // the client's path of that directory ("C:\DIR"), to follow symlinks in it
    std::string pat;        // the last component, with wildcards
    int mask = 0;           // the attribute mask of findfirst
    int dots = 0;           // 0: "." still to give, 1: "..", 2: done (0 only below the root)
    struct stat dirst{};    // the directory's own status, for "." and ".."
    int error = 0;          // why reading the directory failed; 0 while it did not
};

// DOS's rule: plain files always; hidden, system and directory entries only
// when the mask asks for them.
bool mask_takes(unsigned attrib, int mask) {
    return (attrib & (FA_HIDDEN | FA_SYSTEM | FA_DIREC) & ~unsigned(mask)) == 0;
}

void fill_blk(ffblk* blk, const std::string& name, unsigned attrib, const struct stat& st) {
    size_t n = std::min(name.size(), sizeof blk->ff_name - 1);
    memcpy(blk->ff_name, name.data(), n);
    blk->ff_name[n] = '\0';
    blk->ff_attrib = uint8_t(attrib);
    pack_time(st.st_mtime, &blk->ff_ftime, &blk->ff_fdate);
    blk->ff_fsize = clamp_size(st);
}

void free_search(Search* s) {
    if (!s) return;
    if (s->dir) closedir(s->dir);
    delete s;
}

// The next entry of a search into blk; false at the end.
bool search_next(Search* s, ffblk* blk) {
    while (s->dots < 2) {
        const char* dn = s->dots == 0 ? "." : "..";
        s->dots++;
        if ((s->mask & FA_DIREC) && wild_match(s->pat, dn)) {
            fill_blk(blk, dn, FA_DIREC, s->dirst);
            return true;
        }
    }
    int dfd = dirfd(s->dir);
    for (;;) {
        errno = 0;
        dirent* de = readdir(s->dir);
        if (!de) {
            s->error = errno;    // 0 at the end; a failed read ends the search too, and says so
            return false;
        }
        std::string name = de->d_name;
        if (name == "." || name == "..") continue;
        if (!wild_match(s->pat, name)) continue;
        struct stat st;
        if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;   // gone meanwhile
        if (hidden(dfd, name, &st)) continue;
        unsigned attrib;
        if (S_ISLNK(st.st_mode)) {
            // Listed with what it leads to, and only when that is inside the drive.
            // (A name holding a backslash cannot be named by a client path.)
            if (name.find('\\') != std::string::npos) continue;
            Loc l;
            std::string p = s->dirpath + "\\" + name;
            if (resolve(p.c_str(), R_FOLLOW, &l) != 0 || !l.exists) continue;
            if (!S_ISREG(l.st.st_mode) && !S_ISDIR(l.st.st_mode)) continue;
            st = l.st;
            attrib = host_attr(l.dir.get(), l.name, l.st, name);
        } else {
            if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
            attrib = host_attr(dfd, name, st, name);
        }
        if (!mask_takes(attrib, s->mask)) continue;
        fill_blk(blk, name, attrib, st);
        return true;
    }
}

}  // namespace

// ---- DOS calls on files -----------------------------------------------------

int dos_open(const char* path, int mode) {
    int acc = mode & 3;
    int oflags;
    switch (acc) {
    case DOS_RDONLY: oflags = O_RDONLY; break;
    case DOS_WRONLY: oflags = O_WRONLY; break;
    case DOS_RDWR: oflags = O_RDWR; break;
    default: return fail(EINVAL);
    }
    Loc l;
    if (int e = resolve(path, R_FOLLOW, &l)) return fail(e);
    if (!l.exists) return fail(ENOENT);
    if (l.self || S_ISDIR(l.st.st_mode)) return fail(EISDIR);
    if (!S_ISREG(l.st.st_mode)) return fail(EACCES);
    // The read-only attribute protects the file from any user, root included.
    if (acc != DOS_RDONLY && !(l.st.st_mode & S_IWUSR)) return fail(EACCES);
    int fd = open_regular(l, oflags);
    if (fd < 0) return -1;
    return new_handle(fd, acc != DOS_RDONLY, false, is_dot_name(l.name));
}

int dos_creat(const char* path, int attrib) {
    Loc l;
    if (int e = resolve(path, R_FOLLOW, &l)) return fail(e);
    int fd;
    if (l.exists) {
        if (l.self || S_ISDIR(l.st.st_mode)) return fail(EISDIR);
        if (!S_ISREG(l.st.st_mode)) return fail(EACCES);
        if (!(l.st.st_mode & S_IWUSR)) return fail(EACCES);
        fd = open_regular(l, O_RDWR | O_TRUNC);
    } else {
        fd = open_regular(l, O_RDWR | O_CREAT | O_EXCL, 0666);
    }
    if (fd < 0) return -1;
    unsigned a = (unsigned(attrib) & (FA_RDONLY | FA_HIDDEN | FA_SYSTEM)) | FA_ARCH;
    if (is_dot_name(l.name)) a |= FA_HIDDEN;
    write_stored_fd(fd, a);   // best effort: the file is there and usable either way
    if (attrib & FA_RDONLY) {
        // The handle stays writable, as DOS gives it; later opens are refused.
        struct stat st;
        if (fstat(fd, &st) == 0) fchmod(fd, st.st_mode & 07555);
    }
    return new_handle(fd, true, true, is_dot_name(l.name));
}

int dos_close(int handle) {
    HandleRec* r = handle_rec(handle);
    if (!r) return fail(EBADF);
    int fd = r->fd;
    *r = HandleRec{};
    return ::close(fd) == 0 ? 0 : -1;
}

static unsigned g_reads;     // dos_read calls, for dosfs_reads()

unsigned pc::dosfs_reads() { return g_reads; }

int dos_read(int handle, void* buf, unsigned len) {
    ++g_reads;
    HandleRec* r = handle_rec(handle);
    if (!r) return fail(EBADF);
    size_t want = std::min<size_t>(len, INT_MAX);
    size_t got = 0;
    while (got < want) {
        ssize_t n = hostio::read(r->fd, static_cast<char*>(buf) + got, want - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (got == 0) return -1;
            break;   // what was read counts; the next read reports the error
        }
        if (n == 0) break;
        got += size_t(n);
    }
    return int(got);
}

int dos_write(int handle, const void* buf, unsigned len, unsigned* written) {
    unsigned dummy;
    if (!written) written = &dummy;
    *written = 0;
    HandleRec* r = handle_rec(handle);
    if (!r || !r->writable) {
        errno = EBADF;
        return EBADF;
    }
    size_t done = 0;
    int err = 0;
    while (done < len) {
        ssize_t n = hostio::write(r->fd, static_cast<const char*>(buf) + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) {
            err = ENOSPC;
            break;
        }
        done += size_t(n);
    }
    if (done > 0 && !r->archived) {
        int e = errno;
        mark_archive(r);
        errno = e;
    }
    *written = unsigned(done);
    if (done == 0 && err) {
        errno = err;
        return err;
    }
    if (err) errno = err;   // a short write: the count shows it, errno says why
    return 0;
}

long dos_lseek(int handle, long offset, int whence) {
    HandleRec* r = handle_rec(handle);
    if (!r) return fail(EBADF);
    int w;
    switch (whence) {
    case 0: w = SEEK_SET; break;
    case 1: w = SEEK_CUR; break;
    case 2: w = SEEK_END; break;
    default: return fail(EINVAL);
    }
    off_t p = lseek(r->fd, off_t(offset), w);
    return p < 0 ? -1 : long(p);
}

long dos_filelength(int handle) {
    HandleRec* r = handle_rec(handle);
    if (!r) return fail(EBADF);
    struct stat st;
    if (fstat(r->fd, &st) != 0) return -1;
    return long(st.st_size);
}

int dos_getftime(int handle, ftime* ft) {
    HandleRec* r = handle_rec(handle);
    if (!r) return fail(EBADF);
    struct stat st;
    if (fstat(r->fd, &st) != 0) return -1;
    fill_ftime(st.st_mtime, ft);
    return 0;
}

int dos_setftime(int handle, const ftime* ft) {
    HandleRec* r = handle_rec(handle);
    if (!r) return fail(EBADF);
    time_t t;
    if (!ft || !unpack_time(ft, &t)) return fail(EINVAL);
    struct timespec ts[2];
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_OMIT;   // DOS keeps one date per file: the access time stays
    ts[1].tv_sec = t;
    ts[1].tv_nsec = 0;
    return futimens(r->fd, ts) == 0 ? 0 : -1;
}

// ---- DOS calls on directory entries -----------------------------------------

int dos_unlink(const char* path) {
    Loc l;
    if (int e = resolve(path, 0, &l)) return fail(e);
    if (!l.exists) return fail(ENOENT);
    if (l.self) return fail(EISDIR);
    if (S_ISREG(l.st.st_mode) && !(l.st.st_mode & S_IWUSR)) return fail(EACCES);
    return unlinkat(l.dir.get(), l.name.c_str(), 0) == 0 ? 0 : -1;
}

int dos_rmdir(const char* path) {
    Loc l;
    if (int e = resolve(path, 0, &l)) return fail(e);
    if (!l.exists) return fail(ENOENT);
    if (l.self) return fail(l.root ? EBUSY : EINVAL);   // the root, or a name ending in ".."
    return unlinkat(l.dir.get(), l.name.c_str(), AT_REMOVEDIR) == 0 ? 0 : -1;
}

int dos_mkdir(const char* path) {
    Loc l;
    if (int e = resolve(path, 0, &l)) return fail(e);
    if (l.exists) return fail(EEXIST);
    return mkdirat(l.dir.get(), l.name.c_str(), 0777) == 0 ? 0 : -1;
}

int dos_rename(const char* from, const char* to) {
    int df, dt;
    std::vector<std::string> scratch;
    if (int e = parse_path(from, &df, &scratch)) return fail(e);
    if (int e = parse_path(to, &dt, &scratch)) return fail(e);
    if (df != dt) return fail(EXDEV);   // DOS renames within one drive only
    Loc a, b;
    if (int e = resolve(from, 0, &a)) return fail(e);
    if (!a.exists) return fail(ENOENT);
    if (a.self) return fail(EBUSY);
    if (listed(g_hidden_dirs, a.st)) return fail(EACCES);
    if (int e = resolve(to, 0, &b)) return fail(e);
    std::string target = b.name;
    if (b.exists) {
        if (b.self) return fail(EEXIST);
        // The same entry under another spelling: a change of letter case.
        struct stat da, db;
        bool same_dir = fstat(a.dir.get(), &da) == 0 && fstat(b.dir.get(), &db) == 0 &&
                        da.st_dev == db.st_dev && da.st_ino == db.st_ino;
        if (!same_dir || a.name != b.name) return fail(EEXIST);
        if (b.asked == a.name) return 0;
        target = b.asked;
    }
    if (renameat2(a.dir.get(), a.name.c_str(), b.dir.get(), target.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without RENAME_NOREPLACE: the target was seen absent just now.
    if (fstatat(b.dir.get(), target.c_str(), &b.st, AT_SYMLINK_NOFOLLOW) == 0) return fail(EEXIST);
    return renameat(a.dir.get(), a.name.c_str(), b.dir.get(), target.c_str()) == 0 ? 0 : -1;
}

int dos_getattr(const char* path, unsigned* attrib) {
    Loc l;
    if (int e = resolve(path, R_FOLLOW, &l)) return fail(e);
    if (!l.exists) return fail(ENOENT);
    *attrib = host_attr(l.dir.get(), l.name, l.st, l.asked);
    return 0;
}

int dos_setattr(const char* path, unsigned attrib) {
    Loc l;
    if (int e = resolve(path, R_FOLLOW, &l)) return fail(e);
    if (!l.exists) return fail(ENOENT);
    if (l.root) return fail(EACCES);   // the drive's own directory is the host's, as DOS keeps the root's
    if (listed(g_hidden_dirs, l.st)) return fail(EACCES);
    bool dir = S_ISDIR(l.st.st_mode);
    if (!dir && !S_ISREG(l.st.st_mode)) return fail(EACCES);
    // The volume-label and directory bits are not the caller's to set.
    unsigned a = attrib & (FA_RDONLY | FA_HIDDEN | FA_SYSTEM | FA_ARCH);
    unsigned stored = a | (dir ? FA_DIREC : 0);
    bool was_ro = !(l.st.st_mode & S_IWUSR);
    bool want_ro = a & FA_RDONLY;
    auto chmod_to = [&](mode_t m) {
        if (fchmodat(l.dir.get(), l.name.c_str(), m, AT_SYMLINK_NOFOLLOW) == 0) return 0;
        return errno;
    };
    mode_t perm = l.st.st_mode & 07777;
    if (want_ro && !was_ro) {
        // Store first: once write permission is gone an owner can no longer.
        if (int e = write_stored(l.dir.get(), l.name, stored)) return fail(e);
        if (int e = chmod_to(perm & ~mode_t(0222))) return fail(e);
        return 0;
    }
    if (!want_ro && was_ro)
        if (int e = chmod_to(perm | S_IWUSR)) return fail(e);
    if (int e = write_stored(l.dir.get(), l.name, stored)) return fail(e);
    return 0;
}

int dos_access(const char* path) {
    Loc l;
    if (int e = resolve(path, R_FOLLOW, &l)) return fail(e);
    if (!l.exists) return fail(ENOENT);
    return 0;
}

int dos_pathdrives(const char* path, uint32_t* drives) {
    // Both ways a call may take the last component: the link itself, and
    // what it leads to.
    Loc self, followed;
    int e = resolve(path, R_ROOTS, &self);
    int f = resolve(path, R_ROOTS | R_FOLLOW, &followed);
    *drives = self.roots | followed.roots;
    if (e || f) return fail(e ? e : f);
    return 0;
}

int dos_getdate(const char* path, ftime* ft) {
    Loc l;
    if (int e = resolve(path, R_FOLLOW, &l)) return fail(e);
    if (!l.exists) return fail(ENOENT);
    fill_ftime(l.st.st_mtime, ft);
    return 0;
}

// ---- DOS calls of find ------------------------------------------------------

int dos_findfirst(const char* pattern, ffblk* blk, int attrib) {
    blk->ff_reserved = nullptr;
    int drive;
    std::vector<std::string> comps;
    if (int e = parse_path(pattern, &drive, &comps)) return fail(e);
    if (comps.empty()) return fail(ENOENT);   // a drive root has no entry of its own
    for (size_t i = 0; i + 1 < comps.size(); i++)
        if (has_wildcard(comps[i])) return fail(ENOENT);
    const std::string& last = comps.back();
    if (!has_wildcard(last)) {
        // One entry, looked up as any other path; a symlink shows with its own name.
        Loc l;
        if (int e = resolve(pattern, 0, &l)) return fail(e);
        if (!l.exists || l.root) return fail(ENOENT);
        std::string shown = l.self ? std::string(".") : l.name;
        if (S_ISLNK(l.st.st_mode)) {
            Loc t;
            if (int e = resolve(pattern, R_FOLLOW, &t)) return fail(e);
            if (!t.exists) return fail(ENOENT);
            l = std::move(t);
        }
        if (!S_ISREG(l.st.st_mode) && !S_ISDIR(l.st.st_mode)) return fail(ENOENT);
        unsigned a = l.self ? unsigned(FA_DIREC) : host_attr(l.dir.get(), l.name, l.st, shown);
        if (!mask_takes(a, attrib)) return fail(ENOENT);
        fill_blk(blk, shown, a, l.st);
        return 0;
    }
    // The directory part, as the client wrote it (for following symlinks in it).
    std::string dirpath = std::string(1, char('A' + drive)) + ":";
    for (size_t i = 0; i + 1 < comps.size(); i++) dirpath += "\\" + comps[i];
    std::string dirarg = dirpath + "\\";
    Loc l;
    if (int e = resolve(dirarg.c_str(), R_FOLLOW, &l)) return fail(e);
    if (!l.exists) return fail(ENOENT);
    if (!S_ISDIR(l.st.st_mode)) return fail(ENOTDIR);
    int fd = l.self ? openat(l.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                    : open_beneath(l.dir.get(), l.name.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -1;
    auto* s = new Search;
    s->dir = fdopendir(fd);
    if (!s->dir) {
        close_keep_errno(fd);
        delete s;
        return -1;
    }
    // Its own status through ".": a directory that may be read but not
    // searched (no x) gives names without their entries, so it fails here.
    if (fstatat(fd, ".", &s->dirst, 0) != 0) {
        int e = errno;
        free_search(s);
        return fail(e);
    }
    s->dirpath = dirpath;
    s->pat = last;
    s->mask = attrib;
    s->dots = l.root ? 2 : 0;   // a drive's root has no "." and ".." entries on DOS
    if (!search_next(s, blk)) {
        int e = s->error ? s->error : ENOENT;
        free_search(s);
        return fail(e);
    }
    blk->ff_reserved = s;
    return 0;
}

int dos_findnext(ffblk* blk) {
    auto* s = static_cast<Search*>(blk->ff_reserved);
    if (!s) return fail(ENOENT);
    if (search_next(s, blk)) return 0;
    int e = s->error ? s->error : ENOENT;
    free_search(s);
    blk->ff_reserved = nullptr;
    return fail(e);
}

void dos_findclose(ffblk* blk) {
    if (!blk) return;
    free_search(static_cast<Search*>(blk->ff_reserved));
    blk->ff_reserved = nullptr;
}

// ---- current drive and the critical-error hook ------------------------------

void dos_setdrive(unsigned drive) {
    if (drive >= 26) return;
    DriveRec& d = g_drives[drive];
    if (d.fd < 0) return;
    // Entered anew by its name: a directory mounted there since the mapping
    // (a stick plugged in, a share connected) is served from now on.
    int fd = open(d.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    if (faccessat(fd, ".", X_OK, 0) != 0) {
        close_keep_errno(fd);
        return;
    }
    struct stat a, b;
    if (fstat(fd, &a) == 0 && fstat(d.fd, &b) == 0 && (a.st_dev != b.st_dev || a.st_ino != b.st_ino)) {
        close_keep_errno(d.fd);
        d.fd = fd;
    } else {
        close_keep_errno(fd);
    }
    g_curdrive = drive;
}

unsigned dos_getdrive() { return g_curdrive; }

void harderr(HardErrHandler handler) { g_harderr = handler; }
HardErrHandler harderr_handler() { return g_harderr; }

// ---- the host's side --------------------------------------------------------

namespace pc {

bool dosfs_map_drive(char letter, const std::string& host_dir, std::string* error) {
    int d = drive_index(letter);
    if (d < 0) {
        if (error) *error = std::string("not a drive letter: ") + letter;
        return false;
    }
    int fd = open(host_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = "cannot open " + host_dir + ": " + strerror(errno);
        return false;
    }
    char* canon = realpath(host_dir.c_str(), nullptr);
    DriveRec& r = g_drives[d];
    if (r.fd >= 0) close_keep_errno(r.fd);
    r.fd = fd;
    r.dir = canon ? canon : host_dir;
    free(canon);
    if (g_drives[g_curdrive].fd < 0) g_curdrive = unsigned(d);
    return true;
}

void dosfs_unmap_all() {
    for (auto& r : g_drives) {
        if (r.fd >= 0) close_keep_errno(r.fd);
        r = DriveRec{};
    }
    g_curdrive = 2;
    g_hidden_files.clear();
    g_hidden_names.clear();
    g_hidden_dirs.clear();
}

void dosfs_never_serve(const std::string& host_path) {
    if (host_path.empty()) return;
    size_t slash = host_path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : host_path.substr(0, slash);
    std::string name = slash == std::string::npos ? host_path : host_path.substr(slash + 1);
    Fd d(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (d.get() < 0 || name.empty()) return;
    struct stat st;
    if (fstat(d.get(), &st) != 0) return;
    g_hidden_names.push_back({id_of(st), name});
    // The directories above it, up to the host's root.
    for (Fd up(fcntl(d.get(), F_DUPFD_CLOEXEC, 0)); up.get() >= 0;) {
        if (!listed(g_hidden_dirs, st)) g_hidden_dirs.push_back(id_of(st));
        Fd parent(openat(up.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat ps;
        if (parent.get() < 0 || fstat(parent.get(), &ps) != 0 || id_of(ps) == id_of(st)) break;
        st = ps;
        up = std::move(parent);
    }
    if (fstatat(d.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!listed(g_hidden_files, st)) g_hidden_files.push_back(id_of(st));
    // A link given for the file: what it leads to is the file itself.
    if (S_ISLNK(st.st_mode)) {
        char* real = realpath(host_path.c_str(), nullptr);
        if (real && real != host_path) dosfs_never_serve(real);
        free(real);
    }
}

std::string dosfs_drive_dir(char letter) {
    int d = drive_index(letter);
    return d < 0 ? std::string() : g_drives[d].dir;
}

bool dosfs_parse_dosattrib(const void* value, size_t len, unsigned* attrib) {
    const auto* v = static_cast<const uint8_t*>(value);
    if (!v || len == 0) return false;
    size_t slen = 0;
    while (slen < len && v[slen] != 0) slen++;
    // The text: "0x" and one to eight hex digits, nothing else.
    bool hex_ok = false;
    unsigned hex = 0;
    if (slen >= 3 && slen <= 10 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        hex_ok = true;
        for (size_t i = 2; i < slen; i++) {
            uint8_t c = v[i];
            unsigned dgt;
            if (c >= '0' && c <= '9') dgt = c - '0';
            else if (c >= 'a' && c <= 'f') dgt = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') dgt = c - 'A' + 10;
            else { hex_ok = false; break; }
            hex = hex << 4 | dgt;
        }
    }
    // The versioned form follows the text's NUL, in little-endian NDR: the
    // version (2-aligned), the union's level (the same number), then at the
    // next 4-aligned offset the info record of that version.
    if (slen < len) {
        size_t off = slen + 1;
        off = (off + 1) & ~size_t(1);
        if (off + 4 <= len) {
            unsigned version = le16(v + off), level = le16(v + off + 2);
            off = (off + 4 + 3) & ~size_t(3);
            // Bytes of each info record; the attribute's offset in it; whether
            // a valid-flags word (bit 0: the attribute is set) comes first.
            size_t need = 0, at = 0;
            bool flags = false;
            switch (version) {
            case 1: need = 40; at = 0; break;                  // attrib, ea_size, 2 sizes, 2 times
            case 2: need = 52; at = 4; break;                  // flags, attrib, ..., 3 times, name
            case 3: need = 44; at = 4; flags = true; break;    // valid flags, attrib, ea_size, 2 sizes, 2 times
            case 4: need = 24; at = 4; flags = true; break;    // valid flags, attrib, 2 times
            case 5: need = 16; at = 4; flags = true; break;    // valid flags, attrib, create time
            default: break;
            }
            if (need && level == version && off + need <= len) {
                if (!flags || (le32(v + off) & 1)) {
                    *attrib = le32(v + off + at);
                    return true;
                }
            }
        }
    }
    if (hex_ok) {
        *attrib = hex;
        return true;
    }
    return false;
}

}  // namespace pc
