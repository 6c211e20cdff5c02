// mount: a FUSE file system over one session. Everything runs on one
// thread: our own loop takes the kernel's requests one at a time and, between
// them, keeps an open download stream moving.
//
// Listings are cached per directory for the cache time and kept up to date
// with the mount's own changes; lookups and attributes come from the
// parent's listing. File contents live in cache files: a read fills the
// range it needs from a GET stream that stays open while reads go on in
// sequence, and what came stays valid while the server lists the same size
// and date. Writes go to the cache file and are uploaded when the file is
// flushed or closed; until the server has them, the cache file is kept.
#define FUSE_USE_VERSION 31
#include "client/mount.h"
#include "client/commands.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <fuse.h>
#include <fuse_lowlevel.h>
#include <zlib.h>

#include "client/printable.h"

extern char** environ;

namespace client {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAttrName = "user.DOSATTRIB";
// Attribute bits a user may set; read-only, hidden, system, archive.
constexpr unsigned kSettable = attr::ReadOnly | attr::Hidden | attr::System | attr::Archive;
// A sequential reader gets this much ahead of what it asked for before the
// stream waits for it.
constexpr uint64_t kReadAhead = 128 * 1024;
// A stream just short of the wanted offset goes on rather than restarting.
constexpr uint64_t kSkipAhead = 32 * 1024;
// The server waits 5 s for an answer; a held stream is ended well before.
constexpr int kHoldMs = 2000;
// Closed, unchanged cache files kept for reading again, in bytes.
constexpr uint64_t kCacheKeep = 256ull << 20;
// How often a line failure in one transfer is followed by a new try.
constexpr int kLineRetries = 5;
// A listing is trusted for the longer of this and kListingTrustFactor
// times what it took on the line (so that listing it again takes about 2%
// of the line at most), and never longer than -o cache=.
constexpr double kListingTrustSeconds = 3;
constexpr double kListingTrustFactor = 50;
// A directory's date in its parent's listing goes in steps of two seconds
// on the server's clock: a date first seen this long before a listing began
// was given by a change before it, and any change after the listing gives
// a later one.
constexpr double kDateSettledSeconds = 3;
constexpr int kUploadRetrySeconds = 10;

std::atomic<bool> g_stop{false};

void on_stop_signal(int) { g_stop = true; }

std::string upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The date the server keeps for a time: DOS dates step by two seconds.
std::string dos_date(time_t t)
{
    std::string d = date_from_time(t);
    if (d.size() == 14 && (d[13] - '0') % 2)
        --d[13];
    return d;
}

bool line_trouble(const Status& st)
{
    return st.fail == Fail::Timeout || st.fail == Fail::Damaged || st.fail == Fail::Closed ||
           st.fail == Fail::Protocol;
}

// Byte ranges held in a cache file: disjoint, sorted runs start → end.
class Ranges {
public:
    void add(uint64_t a, uint64_t b)
    {
        if (a >= b)
            return;
        auto it = r_.upper_bound(a);
        if (it != r_.begin()) {
            auto p = std::prev(it);
            if (p->second >= a) {
                a = p->first;
                b = std::max(b, p->second);
                it = r_.erase(p);
            }
        }
        while (it != r_.end() && it->first <= b) {
            b = std::max(b, it->second);
            it = r_.erase(it);
        }
        r_[a] = b;
    }
    // Forgets everything from end on.
    void cut(uint64_t end)
    {
        auto it = r_.lower_bound(end);
        r_.erase(it, r_.end());
        if (!r_.empty() && r_.rbegin()->second > end)
            r_.rbegin()->second = end;
    }
    void clear() { r_.clear(); }
    // The end of the run that holds a, or a when none does.
    uint64_t run_end(uint64_t a) const
    {
        auto it = r_.upper_bound(a);
        if (it != r_.begin() && std::prev(it)->second > a)
            return std::prev(it)->second;
        return a;
    }
    // The start of the first run after a.
    uint64_t next_run(uint64_t a) const
    {
        auto it = r_.upper_bound(a);
        return it == r_.end() ? UINT64_MAX : it->first;
    }
    // The first byte of [a, b) not held, or b.
    uint64_t first_gap(uint64_t a, uint64_t b) const { return std::min(run_end(a), b); }

private:
    std::map<uint64_t, uint64_t> r_;
};

struct Dir {
    std::vector<Entry> entries;
    Clock::time_point until;     // trusted until then
    Clock::time_point fetched;   // when the listing came; -o cache= after it, it is asked for again
    double cost = 0;             // seconds the listing took on the line
    // Of the subdirectories, when each was first listed here with the date
    // it has now, by upper-case name (see revisit()).
    std::map<std::string, Clock::time_point> dated;
    // The date of this directory in its parent's listing that this listing
    // is known to be newer than ("": none), for a cheap revisit.
    std::string basis;
};

struct File {
    std::string remote;                  // normalised remote path
    std::string cache_path;              // the cache file
    int fd = -1;
    Ranges have;                         // bytes of the file held in the cache file
    uint64_t size = 0;                   // the length as this mount sees it
    time_t mtime = 0;
    uint64_t remote_size = 0;            // the server's length when the cache was filled or uploaded
    std::string remote_date;             // the server's date then: the cache is good while it stands
    std::optional<uint32_t> remote_crc;  // CRC-32 of the server's first remote_size bytes then, when known
    bool on_server = false;              // the server has the file
    bool dirty = false;                  // changed here since the last upload
    uint64_t lowest_change = UINT64_MAX; // lowest offset written or cut since then
    int pending_attributes = -1;         // set once the upload is through
    bool removed = false;                // unlinked while open: never uploaded
    unsigned opens = 0;
    uint64_t used = 0;                   // for dropping the least recently used
    Clock::time_point retry_at{};        // when a failed upload is tried again
    int retry_seconds = 0;               // the wait before that, doubled after each failure

    // Only bytes added at the end since the last upload: RESTART can carry them.
    bool appended_only() const
    {
        return on_server && remote_size > 0 && lowest_change >= remote_size && size >= remote_size;
    }
};

class Fs {
public:
    Fs(Session& s, const MountOptions& o) : s_(s), o_(o), started_(time(nullptr)) {}

    bool make_cache_dir(std::string* error);
    void finish();

    // The request handlers; each returns 0 or a negative errno.
    int getattr(const char* path, struct stat* st, fuse_file_info* fi);
    int readdir(const char* path, void* buf, fuse_fill_dir_t fill);
    int open(const char* path, fuse_file_info* fi, bool create);
    int read(fuse_file_info* fi, char* buf, size_t n, off_t off);
    int write(fuse_file_info* fi, const char* buf, size_t n, off_t off);
    int flush(fuse_file_info* fi);
    int release(fuse_file_info* fi);
    int truncate(const char* path, off_t size, fuse_file_info* fi);
    int mkdir(const char* path);
    int unlink(const char* path, bool directory);
    int rename(const char* from, const char* to, unsigned flags);
    int chmod(const char* path, mode_t mode);
    int chown(uid_t uid, gid_t gid);
    int utimens(const char* path, const timespec tv[2]);
    int statfs(struct statvfs* st);
    int getxattr(const char* path, const char* name, char* value, size_t size);
    int setxattr(const char* path, const char* name, const char* value, size_t size);
    int listxattr(const char* path, char* list, size_t size);

    // For the loop: the open stream, and the work between requests.
    bool streaming() const { return stream_file_ && s_.in_get(); }
    bool held() const { return s_.get_held(); }
    int line_fd() { return s_.line().fd(); }
    void pump();
    void tick();

private:
    int to_remote(const char* path, std::string* remote);
    int errno_of(const Status& st, int failed);
    void say(const std::string& text);
    int line_ready();
    int list_dir(const std::string& remote, const Dir** out);
    int find(const std::string& remote, Entry* e);
    int lookup(const char* path, bool change, std::string* remote, Entry* e);
    // How long a listing that took cost seconds on the line is trusted, and
    // the longest any listing is (-o cache=).
    Clock::duration trust(double cost) const;
    Clock::duration cache_bound() const
    {
        return std::chrono::milliseconds(static_cast<long>(o_.cache_seconds * 1000));
    }
    int fetch_dir(const std::string& remote, Dir** out);
    bool revisit(const std::string& remote, Dir* d);
    void changed_here(const std::string& dir);
    void overlay(const std::string& remote, Entry* e);
    // The stat of an entry; without write bits when it is read-only, at the
    // top level, or on a read-only drive.
    void fill_stat(const Entry& e, bool top, bool ro_drive, struct stat* st);
    int refuse_change(const std::string& remote);
    // to_remote() for a request that changes the path: EROFS where none may.
    int to_changed(const char* path, std::string* remote);
    bool drive_read_only(const std::string& remote);
    int server_unchanged(File* f, bool* same);
    int held_bytes_match(File* f, bool* same);
    int note_server_copy(File* f);
    bool unchecked(const Status& st);
    Entry* cached_entry(const std::string& remote);
    void put_entry(const std::string& remote, Entry e);
    void drop_entry(const std::string& remote);
    void forget_dirs_under(const std::string& remote);
    File* file_for(const std::string& remote);
    void erase_file(File* f);
    void evict();
    void reset_from_server(File* f, uint64_t size, const std::string& date, time_t mtime);
    void mark_changed(File* f, uint64_t from, uint64_t to);
    int cut_file(File* f, uint64_t size);
    Sink cache_sink(File* f);
    int start_stream(File* f, uint64_t offset);
    void stop_stream();
    int fetch(File* f, uint64_t a, uint64_t b);
    int upload(File* f);
    int set_attributes(const std::string& remote, const Entry& e, unsigned attributes);
    File* handle(fuse_file_info* fi) { return reinterpret_cast<File*>(fi->fh); }

    Session& s_;
    MountOptions o_;
    time_t started_;
    std::string cache_dir_;
    unsigned cache_seq_ = 0;
    uint64_t use_tick_ = 0;
    std::map<std::string, Dir> dirs_;                     // by upper-case remote path
    std::set<std::string> unconverted_said_;              // names not listed, each logged once
    std::map<std::string, std::unique_ptr<File>> files_;  // by upper-case remote path
    File* stream_file_ = nullptr;   // whose bytes the open stream brings
    uint64_t stream_hold_ = 0;      // the stream waits once it gets here
    Clock::time_point held_since_{};
    bool need_connect_ = false;     // the line failed: connect before the next command
};

// ---------------------------------------------------------------- helpers

int Fs::to_remote(const char* path, std::string* remote)
{
    // "/" → "", "/C" → "C:\", "/C/DOC/A.TXT" → "C:\DOC\A.TXT", "/DATA/X" → "DATA\X".
    std::string p = path;
    if (p.find('\\') != std::string::npos)
        return -EINVAL;   // the server's separator cannot be part of a name
    std::string out;
    size_t i = 1, n = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos)
            j = p.size();
        std::string c = p.substr(i, j - i);
        if (!c.empty()) {
            if (n == 0 && c.size() == 1 && std::isalpha(static_cast<unsigned char>(c[0])))
                out = upper(c) + ":\\";
            else
                out = remote_join(out, c);
            ++n;
        }
        i = j + 1;
    }
    *remote = out;
    return 0;
}

int Fs::errno_of(const Status& st, int failed)
{
    switch (st.fail) {
    case Fail::None: return 0;
    case Fail::Failed: return -failed;
    case Fail::Refused: return -EACCES;
    case Fail::Usage: return -ENAMETOOLONG;
    case Fail::Interrupted: return -EINTR;
    case Fail::Local: return -EIO;
    default:
        need_connect_ = true;
        say(st.message);
        return -EIO;
    }
}

// On standard error in the foreground; in the background (where that is
// gone) to the system log.
void Fs::say(const std::string& text)
{
    if (o_.foreground)
        fprintf(stderr, "comdrive: %s\n", text.c_str());
    else
        syslog(LOG_WARNING, "%s", text.c_str());
}

// Makes the line free for a command: ends an open stream, and after a line
// failure brings the server back to its command loop first.
int Fs::line_ready()
{
    stop_stream();
    if (!need_connect_)
        return 0;
    int retries = s_.timing().retries;
    s_.timing().retries = 1;
    Status st = s_.connect();
    s_.timing().retries = retries;
    if (!st)
        return -EIO;
    need_connect_ = false;
    return 0;
}

Clock::duration Fs::trust(double cost) const
{
    double t = std::min(o_.cache_seconds, std::max(kListingTrustSeconds, kListingTrustFactor * cost));
    return std::chrono::milliseconds(static_cast<long>(t * 1000));
}

int Fs::list_dir(const std::string& remote, const Dir** out)
{
    auto it = dirs_.find(upper(remote));
    if (it != dirs_.end() && (Clock::now() < it->second.until || revisit(remote, &it->second))) {
        *out = &it->second;
        return 0;
    }
    Dir* d = nullptr;
    int r = fetch_dir(remote, &d);
    *out = d;
    return r;
}

// A directory whose listing has run out, asked for again: when its parent's
// listing, newer than its own, gives it the date it had when it was listed,
// nothing was added, removed or renamed in it since (the server's disk dates
// a directory by its last such change), and it is trusted again without
// being listed. Its parent is listed for that only when that costs less.
// Files changed in place do not change the date: the revisit cannot see
// them, and the -o cache= bound still ends the listing.
bool Fs::revisit(const std::string& remote, Dir* d)
{
    if (d->basis.empty() || remote.empty() || (remote.size() == 3 && remote[1] == ':'))
        return false;
    Clock::time_point now = Clock::now();
    Clock::duration bound = cache_bound();
    if (now >= d->fetched + bound)
        return false;
    std::string parent = remote_parent(remote);
    auto pit = dirs_.find(upper(parent));
    Dir* p = pit == dirs_.end() ? nullptr : &pit->second;
    if (!p)
        return false;
    if (p->fetched <= d->fetched || now >= p->until) {
        if (p->cost >= d->cost || fetch_dir(parent, &p) != 0)
            return false;
    }
    const Entry* e = entry_named(p->entries, remote_basename(remote));
    if (!e || !e->directory || e->date != d->basis)
        return false;
    d->until = std::min(now + trust(d->cost), d->fetched + bound);
    return now < d->until;
}

// Lists a directory from the server, whatever is kept of it.
int Fs::fetch_dir(const std::string& remote, Dir** out)
{
    std::string key = upper(remote);
    int r = line_ready();
    if (r)
        return r;
    std::vector<Entry> listed;
    Clock::time_point began = Clock::now();
    Status st = s_.list(remote.empty() ? "\\" : remote, &listed);
    if (!st) {
        dirs_.erase(key);
        return errno_of(st, ENOENT);
    }
    Dir d;
    d.fetched = Clock::now();
    d.cost = std::chrono::duration<double>(d.fetched - began).count();
    for (Entry& e : listed) {
        if (e.drive) {
            e.name = e.name.substr(0, 1);
        } else if (e.service && e.name.size() == 1) {
            continue;   // it would stand where a drive letter does
        }
        // Names Linux cannot show, and the volume label, are left out.
        if (e.name.empty() || e.name == "." || e.name == ".." || e.name.find('/') != std::string::npos ||
            (e.attributes & attr::Label))
            continue;
        if (e.unconverted) {
            std::string shown = remote_join(remote, printable_bytes(e.name));
            if (unconverted_said_.insert(upper(shown)).second)
                say("not listed: " + shown + " is not " + s_.charset_name() +
                    " text in the local character set (is --charset right?)");
            continue;
        }
        d.entries.push_back(std::move(e));
    }
    // Files made here and not yet on the server belong in the listing.
    for (auto& [k, f] : files_) {
        if (f->on_server || f->removed || upper(remote_parent(f->remote)) != key)
            continue;
        std::string name = remote_basename(f->remote);
        bool listed_already = std::any_of(d.entries.begin(), d.entries.end(), [&](const Entry& e) {
            return strcasecmp(e.name.c_str(), name.c_str()) == 0;
        });
        if (!listed_already) {
            Entry e;
            e.name = name;
            e.attributes = attr::Archive;
            d.entries.push_back(e);
        }
    }
    d.until = d.fetched + trust(d.cost);
    // The top level changes only with the server's configuration.
    if (remote.empty())
        d.until = d.fetched + cache_bound();
    // When each subdirectory's date was first seen, kept from the listing
    // before while it stands.
    auto old = dirs_.find(key);
    for (const Entry& e : d.entries) {
        if (!e.directory)
            continue;
        std::string n = upper(e.name);
        Clock::time_point seen = d.fetched;
        if (old != dirs_.end()) {
            const Entry* was = entry_named(old->second.entries, e.name);
            auto at = old->second.dated.find(n);
            if (was && was->date == e.date && at != old->second.dated.end())
                seen = at->second;
        }
        d.dated[n] = seen;
    }
    // A basis for a cheap revisit: the parent's date of this directory,
    // settled before this listing began.
    if (!remote.empty() && !(remote.size() == 3 && remote[1] == ':')) {
        auto pit = dirs_.find(upper(remote_parent(remote)));
        if (pit != dirs_.end()) {
            const Entry* e = entry_named(pit->second.entries, remote_basename(remote));
            auto at = pit->second.dated.find(upper(remote_basename(remote)));
            if (e && e->directory && !e->date.empty() && at != pit->second.dated.end() &&
                began - at->second >= std::chrono::milliseconds(static_cast<long>(kDateSettledSeconds * 1000)))
                d.basis = e->date;
        }
    }
    Dir& kept = dirs_[key] = std::move(d);
    *out = &kept;
    return 0;
}

// The mount changed something in dir itself: its listing, kept up to date
// with the change, stays trusted as long as a fresh one would (within the
// bound after it came), and the directory's date on the server is no
// longer the one it was listed at.
void Fs::changed_here(const std::string& dir)
{
    auto it = dirs_.find(upper(dir));
    if (it == dirs_.end())
        return;
    Dir& d = it->second;
    Clock::duration bound = cache_bound();
    d.until = std::max(d.until, std::min(Clock::now() + trust(d.cost), d.fetched + bound));
    d.basis.clear();
}

// The entry of a path, from its parent's listing.
int Fs::find(const std::string& remote, Entry* e)
{
    if (remote.empty()) {
        *e = Entry{};
        e->directory = true;
        e->attributes = attr::Directory;
        e->mtime = started_;
        return 0;
    }
    bool drive_root = remote.size() == 3 && remote[1] == ':';
    std::string parent = drive_root ? "" : remote_parent(remote);
    std::string name = drive_root ? remote.substr(0, 1) : remote_basename(remote);
    const Dir* d = nullptr;
    int r = list_dir(parent, &d);
    if (r)
        return r;
    const Entry* found = entry_named(d->entries, name);
    if (!found)
        return -ENOENT;
    *e = *found;
    if (drive_root && !e->mtime)
        e->mtime = started_;
    overlay(remote, e);
    return 0;
}

// The remote path of a request and its entry; a change on a read-only
// mount fails first, without a word to the server.
int Fs::lookup(const char* path, bool change, std::string* remote, Entry* e)
{
    int r = change ? to_changed(path, remote) : to_remote(path, remote);
    return r ? r : find(*remote, e);
}

int Fs::to_changed(const char* path, std::string* remote)
{
    int r = to_remote(path, remote);
    return r ? r : refuse_change(*remote);
}

// EROFS for a change on a read-only mount, or on a drive the server's top
// level marks read-only (it would refuse the change with 'U' anyway, and
// only after a write had gone to the cache).
int Fs::refuse_change(const std::string& remote)
{
    if (o_.read_only)
        return -EROFS;
    return drive_read_only(remote) ? -EROFS : 0;
}

bool Fs::drive_read_only(const std::string& remote)
{
    if (remote.size() < 2 || remote[1] != ':')
        return false;
    const Dir* top = nullptr;
    if (list_dir("", &top) != 0)
        return false;
    const Entry* d = entry_named(top->entries, remote.substr(0, 1));
    return d && (d->attributes & attr::ReadOnly);
}

// A file changed here shows its local length and date.
void Fs::overlay(const std::string& remote, Entry* e)
{
    auto it = files_.find(upper(remote));
    if (it == files_.end() || e->directory || !(it->second->dirty || it->second->opens))
        return;
    e->size = it->second->size;
    e->mtime = it->second->mtime;
    if (it->second->pending_attributes >= 0)
        e->attributes = static_cast<unsigned>(it->second->pending_attributes);
}

void Fs::fill_stat(const Entry& e, bool top, bool ro_drive, struct stat* st)
{
    memset(st, 0, sizeof *st);
    bool ro = (e.attributes & attr::ReadOnly) || top || e.service || ro_drive;
    if (e.directory || e.drive || e.service) {
        st->st_mode = S_IFDIR | (ro ? 0555 : 0755);
        st->st_nlink = 2;
    } else {
        st->st_mode = S_IFREG | (ro ? 0444 : 0644);
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(e.size);
        st->st_blocks = static_cast<blkcnt_t>((e.size + 511) / 512);
    }
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_blksize = 65536;
    st->st_mtime = st->st_ctime = st->st_atime = e.mtime;
}

Entry* Fs::cached_entry(const std::string& remote)
{
    auto it = dirs_.find(upper(remote_parent(remote)));
    if (it == dirs_.end())
        return nullptr;
    std::string name = remote_basename(remote);
    for (Entry& e : it->second.entries)
        if (strcasecmp(e.name.c_str(), name.c_str()) == 0)
            return &e;
    return nullptr;
}

void Fs::put_entry(const std::string& remote, Entry e)
{
    changed_here(remote_parent(remote));
    e.name = remote_basename(remote);
    if (Entry* old = cached_entry(remote)) {
        *old = std::move(e);
        return;
    }
    auto it = dirs_.find(upper(remote_parent(remote)));
    if (it != dirs_.end())
        it->second.entries.push_back(std::move(e));
}

void Fs::drop_entry(const std::string& remote)
{
    changed_here(remote_parent(remote));
    auto it = dirs_.find(upper(remote_parent(remote)));
    if (it == dirs_.end())
        return;
    std::string name = remote_basename(remote);
    auto& v = it->second.entries;
    v.erase(std::remove_if(v.begin(), v.end(),
                           [&](const Entry& e) { return strcasecmp(e.name.c_str(), name.c_str()) == 0; }),
            v.end());
}

void Fs::forget_dirs_under(const std::string& remote)
{
    std::string key = upper(remote);
    for (auto it = dirs_.begin(); it != dirs_.end();) {
        if (it->first == key || it->first.rfind(key + "\\", 0) == 0)
            it = dirs_.erase(it);
        else
            ++it;
    }
}

// ---------------------------------------------------------------- cache files

bool Fs::make_cache_dir(std::string* error)
{
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/var/tmp") + "/comdrive-mount-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        *error = "cannot make a cache directory " + tmpl + ": " + strerror(errno);
        return false;
    }
    cache_dir_ = buf.data();
    return true;
}

File* Fs::file_for(const std::string& remote)
{
    std::string key = upper(remote);
    auto it = files_.find(key);
    File* f;
    if (it != files_.end()) {
        f = it->second.get();
    } else {
        auto nf = std::make_unique<File>();
        nf->remote = remote;
        nf->cache_path = cache_dir_ + "/" + std::to_string(++cache_seq_);
        nf->fd = ::open(nf->cache_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (nf->fd < 0)
            return nullptr;
        f = nf.get();
        files_[key] = std::move(nf);
    }
    f->used = ++use_tick_;
    return f;
}

void Fs::erase_file(File* f)
{
    if (stream_file_ == f)
        stop_stream();
    if (f->fd >= 0)
        close(f->fd);
    ::unlink(f->cache_path.c_str());
    files_.erase(upper(f->remote));
}

// Drops the least recently used closed, unchanged cache files beyond the limit.
void Fs::evict()
{
    for (;;) {
        uint64_t total = 0;
        File* oldest = nullptr;
        for (auto& [k, f] : files_) {
            if (f->opens || f->dirty)
                continue;
            total += f->size;
            if (!oldest || f->used < oldest->used)
                oldest = f.get();
        }
        if (total <= kCacheKeep || !oldest)
            return;
        erase_file(oldest);
    }
}

void Fs::reset_from_server(File* f, uint64_t size, const std::string& date, time_t mtime)
{
    if (stream_file_ == f)
        stop_stream();
    f->have.clear();
    if (ftruncate(f->fd, 0) == 0)
        (void)!ftruncate(f->fd, static_cast<off_t>(size));
    f->size = f->remote_size = size;
    f->remote_date = date;
    f->remote_crc.reset();
    f->mtime = mtime;
    f->on_server = true;
    f->dirty = false;
    f->lowest_change = UINT64_MAX;
}

void Fs::mark_changed(File* f, uint64_t from, uint64_t to)
{
    f->have.add(from, to);
    f->lowest_change = std::min(f->lowest_change, from);
    f->dirty = true;
    f->mtime = time(nullptr);
}

int Fs::cut_file(File* f, uint64_t size)
{
    if (int r = note_server_copy(f))
        return r;
    if (ftruncate(f->fd, static_cast<off_t>(size)) != 0)
        return -errno;
    if (size < f->size) {
        f->have.cut(size);
        mark_changed(f, size, size);
    } else {
        mark_changed(f, f->size, size);   // the new bytes are zeros
    }
    f->size = size;
    return 0;
}

// ---------------------------------------------------------------- reading

// Stores what the stream brings at its position, where the cache file does
// not hold the bytes already (it may hold newer ones written here), and not
// beyond the file's end here (a file cut shorter ends there).
Sink Fs::cache_sink(File* f)
{
    return [this, f](const uint8_t* d, size_t n, std::string* err) {
        uint64_t pos = s_.get_position();
        uint64_t end = std::min<uint64_t>(pos + n, f->size);
        while (pos < end) {
            uint64_t held_to = std::min(f->have.run_end(pos), end);
            if (held_to > pos) {
                pos = held_to;
                continue;
            }
            uint64_t gap_end = std::min(f->have.next_run(pos), end);
            const uint8_t* src = d + (pos - s_.get_position());
            uint64_t len = gap_end - pos;
            while (len > 0) {
                ssize_t w = pwrite(f->fd, src, len, static_cast<off_t>(pos));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    *err = "cannot write the cache file " + f->cache_path + ": " + strerror(w < 0 ? errno : ENOSPC);
                    return false;
                }
                f->have.add(pos, pos + static_cast<uint64_t>(w));
                pos += static_cast<uint64_t>(w);
                src += w;
                len -= static_cast<uint64_t>(w);
            }
        }
        return true;
    };
}

int Fs::start_stream(File* f, uint64_t offset)
{
    int r = line_ready();
    if (r)
        return r;
    SizeInfo info;
    Status st = s_.begin_get(f->remote, offset, &info);
    if (!st)
        return errno_of(st, ENOENT);
    // The file changed on the server since the cache was filled.
    if (!f->dirty && info.size >= 0 &&
        (static_cast<uint64_t>(info.size) != f->remote_size || (!info.date.empty() && info.date != f->remote_date))) {
        s_.end_get();
        reset_from_server(f, static_cast<uint64_t>(info.size), info.date, info.mtime);
        if (Entry* e = cached_entry(f->remote)) {
            e->size = f->size;
            e->date = info.date;
            e->mtime = info.mtime;
        }
        return -EAGAIN;   // the caller looks again at what it needs
    }
    stream_file_ = s_.in_get() ? f : nullptr;
    return 0;
}

void Fs::stop_stream()
{
    if (stream_file_ && s_.in_get()) {
        Status st = s_.end_get(cache_sink(stream_file_));
        if (!st)
            errno_of(st, EIO);
    }
    stream_file_ = nullptr;
}

// Makes the cache hold [a, b) of the server's file.
int Fs::fetch(File* f, uint64_t a, uint64_t b)
{
    int failures = 0;
    // A read that a stream already open for this file serves comes from a
    // sequential reader: let the stream run ahead of it. A first read (head,
    // file(1), a file manager's peek) takes only what it asked for.
    bool sequential = streaming() && stream_file_ == f;
    for (;;) {
        b = std::min(b, f->remote_size);
        uint64_t gap = f->have.first_gap(a, b);
        if (gap >= b)
            return 0;
        bool continues = streaming() && stream_file_ == f && s_.get_position() <= gap &&
                         gap - s_.get_position() <= kSkipAhead;
        if (!continues) {
            int r = start_stream(f, gap);
            if (r == -EAGAIN)
                continue;
            if (r)
                return r;
            if (!streaming()) {
                // The server's file ends before the gap: it is shorter now.
                f->remote_size = gap;
                if (!f->dirty)
                    f->size = gap;
                continue;
            }
        }
        stream_hold_ = sequential ? b + kReadAhead : b;
        uint64_t before = s_.get_position();
        bool end = false;
        Status st = s_.next_get(cache_sink(f), &end, stream_hold_);
        if (s_.get_held())
            held_since_ = Clock::now();
        if (end)
            stream_file_ = nullptr;
        if (!st) {
            stream_file_ = nullptr;
            int r = errno_of(st, EIO);
            // A broken line: go on from where it got, as long as it gets further.
            if (!line_trouble(st) || (s_.get_position() == before && ++failures > 1) || failures > kLineRetries)
                return r;
            continue;
        }
        if (end && s_.get_position() < b && f->have.first_gap(a, b) < b) {
            f->remote_size = s_.get_position();
            if (!f->dirty)
                f->size = f->remote_size;
        }
    }
}

void Fs::pump()
{
    if (!streaming())
        return;
    bool end = false;
    Status st = s_.next_get(cache_sink(stream_file_), &end, stream_hold_);
    if (s_.get_held())
        held_since_ = Clock::now();
    if (!st) {
        errno_of(st, EIO);
        stream_file_ = nullptr;
    } else if (end) {
        stream_file_ = nullptr;
    }
}

void Fs::tick()
{
    auto now = Clock::now();
    if (streaming() && held() && now - held_since_ >= std::chrono::milliseconds(kHoldMs))
        stop_stream();
    if (streaming())
        return;
    // Uploads that failed are tried again while the line is free.
    for (auto& [k, f] : files_) {
        if (f->dirty && !f->opens && !f->removed && now >= f->retry_at) {
            upload(f.get());
            break;
        }
    }
}

// ---------------------------------------------------------------- writing

int Fs::upload(File* f)
{
    if (!f->dirty || f->removed)
        return 0;
    if (o_.read_only)
        return -EROFS;
    bool append = f->appended_only();
    // Bytes of the server's copy that the upload needs and the cache lacks.
    uint64_t keep = std::min(f->size, f->remote_size);
    bool lacks = f->on_server && f->have.first_gap(0, keep) < keep;
    auto give_up = [&](const std::string& why, int err) {
        // A dead line costs its time limits on every try: wait longer each time.
        f->retry_seconds = std::min(f->retry_seconds ? 2 * f->retry_seconds : kUploadRetrySeconds, 600);
        f->retry_at = Clock::now() + std::chrono::seconds(f->retry_seconds);
        say(why + " (the data stays in " + f->cache_path + " until it reaches the server)");
        return err;
    };
    auto changed_there = [&]() {
        return give_up(f->remote + " changed on the server while it was open here; not sent, so that the two do "
                                   "not mix",
                       -EIO);
    };
    if (f->on_server && (append || lacks)) {
        // Continuing the server's copy, or filling in from it, is right only
        // while it is the copy the cache was taken from.
        bool same = false;
        int r = server_unchanged(f, &same);
        if (r)
            return r;
        if (!same && lacks)
            return changed_there();
        if (!same)
            append = false;   // the cache holds the whole file: it goes whole
    }
    uint64_t from = append ? f->remote_size : 0;
    if (!append && lacks) {
        // Replacing the whole file: what the server has and the cache lacks comes first.
        int r = fetch(f, 0, std::min(f->size, f->remote_size));
        if (r)
            return r;
        lacks = false;
    }
    int r = line_ready();
    if (r)
        return r;
    uint64_t pos = from;
    Source source = [&](uint8_t* d, size_t max, std::string* err) -> long {
        size_t n = static_cast<size_t>(std::min<uint64_t>(max, f->size - pos));
        if (n == 0)
            return 0;
        ssize_t got = pread(f->fd, d, n, static_cast<off_t>(pos));
        if (got <= 0) {
            *err = "cannot read the cache file " + f->cache_path;
            return -1;
        }
        pos += static_cast<uint64_t>(got);
        return static_cast<long>(got);
    };
    std::string date = date_from_time(f->mtime);
    // A file made here that the listing did not have needs no OVERWRITE;
    // if someone made it on the server meanwhile (SEND refused with 'I'
    // before a byte went), this one replaces it.
    bool fresh = !f->on_server;
    Status st = s_.put(f->remote, from, !append && !fresh, f->size, date, source);
    if (fresh && st.fail == Fail::Refused && pos == from)
        st = s_.put(f->remote, 0, true, f->size, date, source);
    uint64_t appended_at = from;   // the server keeps its own bytes below this (0: it takes the whole file)
    // After a line failure the server keeps what it stored: go on from there.
    // A continuation it refuses ('U') goes whole, if the cache holds it all.
    for (int again = 0; again < kLineRetries && (line_trouble(st) || (from > 0 && st.fail == Fail::Failed));
         ++again) {
        if (st.fail == Fail::Failed) {
            if (lacks)
                return changed_there();
            from = pos = appended_at = 0;
            st = s_.put(f->remote, 0, true, f->size, date, source);
            continue;
        }
        need_connect_ = true;
        SizeInfo info;
        if (line_ready() != 0 || !s_.get_size(f->remote, &info).ok() || info.size < 0 ||
            static_cast<uint64_t>(info.size) < from || static_cast<uint64_t>(info.size) > f->size)
            break;
        from = pos = static_cast<uint64_t>(info.size);
        st = from == 0 ? s_.put(f->remote, 0, true, f->size, date, source)
                       : s_.put(f->remote, from, false, f->size, date, source);
    }
    if (!st) {
        // 'I' in the middle of the stream: the server could not store it.
        return give_up(st.message, st.fail == Fail::Refused ? -EIO : errno_of(st, EACCES));
    }
    // The server now has the cache's bytes: their checksum, for the next append.
    uint32_t added = 0;
    std::string unused;
    if (s_.checksums_missing())
        f->remote_crc.reset();
    else if (f->remote_crc && appended_at > 0 &&
             local_crc32(f->fd, appended_at, f->size - appended_at, &added, &unused))
        f->remote_crc = static_cast<uint32_t>(
            crc32_combine(*f->remote_crc, added, static_cast<z_off_t>(f->size - appended_at)));
    else if (uint32_t whole = 0; appended_at == 0 && local_crc32(f->fd, 0, f->size, &whole, &unused))
        f->remote_crc = whole;
    else
        f->remote_crc.reset();
    f->dirty = false;
    f->retry_seconds = 0;
    f->on_server = true;
    f->remote_size = f->size;
    f->remote_date = dos_date(f->mtime);
    f->lowest_change = UINT64_MAX;
    Entry e;
    if (Entry* old = cached_entry(f->remote))
        e = *old;
    else
        e.attributes = attr::Archive;
    e.directory = false;
    e.size = f->size;
    e.date = f->remote_date;
    e.mtime = time_from_date(e.date);
    if (f->pending_attributes >= 0) {
        unsigned a = static_cast<unsigned>(f->pending_attributes);
        f->pending_attributes = -1;
        put_entry(f->remote, e);
        return set_attributes(f->remote, e, a);
    }
    put_entry(f->remote, e);
    return 0;
}

// Whether the server's copy still has the size and date the cache was taken
// at (a copy that is gone has not). 0, or the errno of a failed GETSIZE.
int Fs::server_unchanged(File* f, bool* same)
{
    int r = line_ready();
    if (r)
        return r;
    SizeInfo info;
    Status st = s_.get_size(f->remote, &info);
    if (!st && st.fail != Fail::Failed)
        return errno_of(st, EIO);
    *same = st.ok() && info.size >= 0 && static_cast<uint64_t>(info.size) == f->remote_size &&
            info.date == f->remote_date;
    // The same size and date may still hold other bytes (a file rewritten
    // and dated back): where the server can check files, its copy must have
    // the checksum it had when the changes here began, or failing that the
    // part held here must have the server's.
    if (!*same || !f->remote_crc)
        return *same ? held_bytes_match(f, same) : 0;
    ChecksumInfo ci;
    st = s_.checksum(f->remote, 0, f->remote_size, &ci);
    if (!st)
        return unchecked(st) ? 0 : errno_of(st, EIO);
    *same = ci.length == f->remote_size && ci.crc == *f->remote_crc;
    return 0;
}

// A checksum the server did not give: true when that is because it cannot
// check files (said once), false for a failure of the line.
bool Fs::unchecked(const Status& st)
{
    if (line_trouble(st))
        return false;
    if (s_.first_unchecked())
        say("the server cannot check files; cached copies are compared by size and date only (" + st.message + ")");
    return true;
}

// Before the first change here to a copy of the server's file: the
// checksum of the server's bytes, against which an append is checked.
int Fs::note_server_copy(File* f)
{
    if (f->dirty || !f->on_server || f->remote_size == 0 || f->remote_crc || s_.checksums_missing())
        return 0;
    int r = line_ready();
    if (r)
        return r;
    ChecksumInfo ci;
    Status st = s_.checksum(f->remote, 0, f->remote_size, &ci);
    if (!st)
        return unchecked(st) ? 0 : errno_of(st, EIO);
    if (ci.length == f->remote_size && ci.size == f->remote_size)
        f->remote_crc = ci.crc;
    return 0;
}

// Whether the bytes of the server's copy that the cache holds (those not
// changed here since) are what the server has now, run by run. A server
// that cannot check files is said once, and *same stays true, as before
// there were checksums.
int Fs::held_bytes_match(File* f, bool* same)
{
    *same = true;
    uint64_t limit = std::min(f->remote_size, f->lowest_change);
    for (uint64_t pos = 0; pos < limit && !s_.checksums_missing();) {
        uint64_t end = std::min(f->have.run_end(pos), limit);
        if (end == pos) {
            pos = f->have.next_run(pos);
            continue;
        }
        uint32_t local = 0;
        std::string error;
        if (!local_crc32(f->fd, pos, end - pos, &local, &error)) {
            say("cannot read the cache file " + f->cache_path + ": " + error);
            return -EIO;
        }
        int r = line_ready();
        if (r)
            return r;
        ChecksumInfo ci;
        Status st = s_.checksum(f->remote, pos, end - pos, &ci);
        if (!st)
            return unchecked(st) ? 0 : errno_of(st, EIO);
        if (ci.length != end - pos || ci.crc != local) {
            *same = false;
            return 0;
        }
        pos = end;
    }
    return 0;
}

int Fs::set_attributes(const std::string& remote, const Entry& e, unsigned attributes)
{
    attributes &= kSettable;
    if ((e.attributes & kSettable) == attributes)
        return 0;
    if (o_.read_only)
        return -EROFS;
    auto it = files_.find(upper(remote));
    if (it != files_.end() && it->second->dirty) {
        // The server could not take the upload into a read-only file: later.
        it->second->pending_attributes = static_cast<int>(attributes);
        return 0;
    }
    int r = line_ready();
    if (r)
        return r;
    Status st = s_.set_attributes(remote, attributes);
    if (!st)
        return errno_of(st, EACCES);
    if (Entry* c = cached_entry(remote))
        c->attributes = (c->attributes & ~kSettable) | attributes;
    return 0;
}

// ---------------------------------------------------------------- requests

int Fs::getattr(const char* path, struct stat* st, fuse_file_info* fi)
{
    std::string remote;
    int r = to_remote(path, &remote);
    if (r)
        return r;
    Entry e;
    r = find(remote, &e);
    if (r == -ENOENT && fi && fi->fh) {
        // Unlinked while open: the handle still works on the cache.
        File* f = handle(fi);
        e = Entry{};
        e.size = f->size;
        e.mtime = f->mtime;
        r = 0;
    }
    if (r)
        return r;
    if (!e.directory && e.size == kTooLarge)
        return -EOVERFLOW;   // the server cannot say how large: no size rather than a wrong one
    fill_stat(e, remote.empty(), drive_read_only(remote), st);
    return 0;
}

int Fs::readdir(const char* path, void* buf, fuse_fill_dir_t fill)
{
    std::string remote;
    int r = to_remote(path, &remote);
    if (r)
        return r;
    const Dir* d = nullptr;
    r = list_dir(remote, &d);
    if (r)
        return r == -ENOENT ? -ENOTDIR : r;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    // (d stays valid: drive_read_only() may fetch the top level, another
    // node of the map.)
    bool ro_drive = drive_read_only(remote);
    for (const Entry& e : d->entries) {
        struct stat st;
        Entry shown = e;
        overlay(remote_join(remote, e.name), &shown);
        if (!shown.directory && shown.size == kTooLarge) {
            // Named, but its attributes are asked for one by one (EOVERFLOW).
            if (fill(buf, e.name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0)))
                break;
            continue;
        }
        fill_stat(shown, false, ro_drive, &st);
        if (fill(buf, e.name.c_str(), &st, 0, FUSE_FILL_DIR_PLUS))
            break;
    }
    return 0;
}

int Fs::open(const char* path, fuse_file_info* fi, bool create)
{
    std::string remote;
    int r = to_remote(path, &remote);
    if (r)
        return r;
    int flags = fi->flags;
    bool writes = (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC);
    if ((writes || create) && (r = refuse_change(remote)))
        return r;
    Entry e;
    r = find(remote, &e);
    bool found = r == 0;
    if (r && !(r == -ENOENT && create))
        return r;
    if (found && (e.directory || e.drive || e.service))
        return -EISDIR;
    if (found && e.size == kTooLarge)
        return -EFBIG;
    if (!has_drive(remote))
        return -EACCES;   // GET and SEND take files on a drive only
    if (found && writes && (e.attributes & attr::ReadOnly))
        return -EACCES;
    File* f = file_for(remote);
    if (!f)
        return -EIO;
    if (found && !f->dirty && (!f->on_server || f->remote_size != e.size || f->remote_date != e.date)) {
        reset_from_server(f, e.size, e.date, e.mtime);
    } else if (found && !f->dirty && o_.verify) {
        // The listing's size and date are the cache's; the bytes may not be.
        bool same = true;
        if ((r = held_bytes_match(f, &same)))
            return r;
        if (!same)
            reset_from_server(f, e.size, e.date, e.mtime);
    }
    if (!found) {
        reset_from_server(f, 0, "", time(nullptr));
        f->on_server = false;
        mark_changed(f, 0, 0);
        Entry ne;
        ne.attributes = attr::Archive;
        ne.mtime = f->mtime;
        put_entry(remote, ne);
    }
    if (flags & O_TRUNC)
        cut_file(f, 0);
    ++f->opens;
    fi->fh = reinterpret_cast<uint64_t>(f);
    return 0;
}

int Fs::read(fuse_file_info* fi, char* buf, size_t n, off_t off)
{
    File* f = handle(fi);
    f->used = ++use_tick_;
    uint64_t o = static_cast<uint64_t>(off);
    if (o >= f->size)
        return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, f->size - o));
    if (f->on_server && o < f->remote_size) {
        int r = fetch(f, o, o + n);
        if (r)
            return r;
        n = static_cast<size_t>(std::min<uint64_t>(n, f->size > o ? f->size - o : 0));
    }
    size_t done = 0;
    while (done < n) {
        ssize_t got = pread(f->fd, buf + done, n - done, static_cast<off_t>(o + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -EIO;
        if (got == 0) {
            memset(buf + done, 0, n - done);
            break;
        }
        done += static_cast<size_t>(got);
    }
    return static_cast<int>(n);
}

int Fs::write(fuse_file_info* fi, const char* buf, size_t n, off_t off)
{
    File* f = handle(fi);
    uint64_t o = static_cast<uint64_t>(off);
    if (o + n >= kTooLarge)
        return -EFBIG;   // the protocol carries 32-bit lengths, and lists 4294967295 as too large
    if (int r = note_server_copy(f))
        return r;
    size_t done = 0;
    while (done < n) {
        ssize_t w = pwrite(f->fd, buf + done, n - done, static_cast<off_t>(o + done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return w < 0 ? -errno : -ENOSPC;
        done += static_cast<size_t>(w);
    }
    mark_changed(f, std::min(o, f->size), o + n);
    f->size = std::max(f->size, o + n);
    return static_cast<int>(n);
}

int Fs::flush(fuse_file_info* fi)
{
    return upload(handle(fi));
}

int Fs::release(fuse_file_info* fi)
{
    File* f = handle(fi);
    if (f->dirty && !f->removed)
        upload(f);
    if (f->opens)
        --f->opens;
    if (!f->opens) {
        if (stream_file_ == f)
            stop_stream();
        if (f->removed)
            erase_file(f);
        else
            evict();
    }
    return 0;
}

int Fs::truncate(const char* path, off_t size, fuse_file_info* fi)
{
    std::string remote;
    int r = to_changed(path, &remote);
    if (r)
        return r;
    if (size < 0)
        return -EINVAL;
    if (static_cast<uint64_t>(size) >= kTooLarge)
        return -EFBIG;
    if (fi && fi->fh)
        return cut_file(handle(fi), static_cast<uint64_t>(size));
    // truncate(2) on a path: open, cut, upload, close.
    fuse_file_info tmp{};
    tmp.flags = O_WRONLY;
    r = open(path, &tmp, false);
    if (r)
        return r;
    File* f = handle(&tmp);
    r = cut_file(f, static_cast<uint64_t>(size));
    if (!r)
        r = upload(f);
    release(&tmp);
    return r;
}

int Fs::mkdir(const char* path)
{
    std::string remote;
    int r = to_changed(path, &remote);
    if (r)
        return r;
    if (!has_drive(remote))
        return -EACCES;
    if ((r = line_ready()))
        return r;
    Status st = s_.mkdir(remote);
    if (!st)
        return errno_of(st, EEXIST);
    Entry e;
    e.directory = true;
    e.attributes = attr::Directory;
    e.date = dos_date(time(nullptr));
    e.mtime = time_from_date(e.date);
    put_entry(remote, e);
    // A new directory is empty: no need to ask. What is in it comes from
    // here until someone else adds to it, which shows within the bound.
    Dir d;
    d.fetched = Clock::now();
    d.until = d.fetched + cache_bound();
    dirs_[upper(remote)] = d;
    return 0;
}

int Fs::unlink(const char* path, bool directory)
{
    std::string remote;
    Entry e;
    int r = lookup(path, true, &remote, &e);
    if (r)
        return r;
    if (!has_drive(remote))
        return -EACCES;
    if (directory != e.directory)
        return directory ? -ENOTDIR : -EISDIR;
    if (directory) {
        const Dir* d = nullptr;
        if ((r = list_dir(remote, &d)))
            return r;
        if (!d->entries.empty())
            return -ENOTEMPTY;
    }
    auto it = files_.find(upper(remote));
    File* f = it == files_.end() ? nullptr : it->second.get();
    if (!(f && !f->on_server)) {
        if ((r = line_ready()))
            return r;
        Status st = s_.remove(remote);
        if (!st)
            return errno_of(st, directory ? ENOTEMPTY : EACCES);
    }
    drop_entry(remote);
    if (directory)
        forget_dirs_under(remote);
    if (f) {
        if (f->opens) {
            f->removed = true;
            f->dirty = false;
        } else {
            erase_file(f);
        }
    }
    return 0;
}

int Fs::rename(const char* from_path, const char* to_path, unsigned flags)
{
    std::string from, to;
    int r = to_remote(from_path, &from);
    if (!r)
        r = to_remote(to_path, &to);
    if (r)
        return r;
    if ((r = refuse_change(from)) || (r = refuse_change(to)))
        return r;
    if (flags & RENAME_EXCHANGE)
        return -EINVAL;
    if (!has_drive(from) || !has_drive(to)) {
        bool same_top = upper(from.substr(0, from.find('\\'))) == upper(to.substr(0, to.find('\\')));
        return same_top ? -EACCES : -EXDEV;
    }
    if (upper(from.substr(0, 2)) != upper(to.substr(0, 2)))
        return -EXDEV;   // RENFR/RENTO stay on one drive: mv copies
    Entry e, target;
    if ((r = find(from, &e)))
        return r;
    // What is still on its way to the server goes first, under the old name.
    auto fit = files_.find(upper(from));
    if (fit != files_.end() && fit->second->dirty && (r = upload(fit->second.get())))
        return r;
    bool same = upper(from) == upper(to);
    r = find(to, &target);
    if (r && r != -ENOENT)
        return r;
    if (r == 0 && !same) {
        if (flags & RENAME_NOREPLACE)
            return -EEXIST;
        if (e.directory != target.directory)
            return e.directory ? -ENOTDIR : -EISDIR;
        // The server does not rename onto an existing name: remove it first.
        if ((r = unlink(to_path, target.directory)))
            return r;
    }
    if ((r = line_ready()))
        return r;
    Status st = s_.rename(from, to);
    if (!st)
        return errno_of(st, EACCES);
    drop_entry(from);
    put_entry(to, e);
    if (e.directory) {
        forget_dirs_under(from);
        forget_dirs_under(to);
    }
    // Cache files follow their names.
    std::string fk = upper(from);
    std::vector<std::unique_ptr<File>> moved;
    for (auto it = files_.begin(); it != files_.end();) {
        if (it->first == fk || it->first.rfind(fk + "\\", 0) == 0) {
            moved.push_back(std::move(it->second));
            it = files_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& f : moved) {
        f->remote = to + f->remote.substr(from.size());
        std::string key = upper(f->remote);
        auto old = files_.find(key);
        if (old != files_.end())
            erase_file(old->second.get());
        files_[key] = std::move(f);
    }
    return 0;
}

int Fs::chmod(const char* path, mode_t mode)
{
    std::string remote;
    Entry e;
    int r = lookup(path, true, &remote, &e);
    if (r)
        return r;
    unsigned a = e.attributes & kSettable;
    a = (mode & S_IWUSR) ? a & ~attr::ReadOnly : a | attr::ReadOnly;
    if (a == (e.attributes & kSettable))
        return 0;
    if (!has_drive(remote))
        return -EPERM;
    return set_attributes(remote, e, a);
}

int Fs::chown(uid_t uid, gid_t gid)
{
    // Everything belongs to the user who mounted; the server has no owners.
    if ((uid == static_cast<uid_t>(-1) || uid == getuid()) && (gid == static_cast<gid_t>(-1) || gid == getgid()))
        return 0;
    return -EPERM;
}

int Fs::utimens(const char* path, const timespec tv[2])
{
    std::string remote;
    Entry e;
    int r = lookup(path, true, &remote, &e);
    if (r)
        return r;
    time_t t = time(nullptr);
    if (tv) {
        if (tv[1].tv_nsec == UTIME_OMIT)
            return 0;
        if (tv[1].tv_nsec != UTIME_NOW)
            t = tv[1].tv_sec;
    }
    // The server dates files only; a directory's date is what its disk gives it.
    if (e.directory || !has_drive(remote))
        return 0;
    auto it = files_.find(upper(remote));
    if (it != files_.end() && it->second->dirty) {
        it->second->mtime = t;   // the upload carries it
        return 0;
    }
    if ((r = line_ready()))
        return r;
    Status st = s_.set_date(remote, date_from_time(t));
    if (!st)
        return st.fail == Fail::Usage ? -EINVAL : errno_of(st, EACCES);
    std::string date = dos_date(t);
    if (Entry* c = cached_entry(remote)) {
        c->date = date;
        c->mtime = time_from_date(date);
    }
    if (it != files_.end() && it->second->remote_date == e.date) {
        it->second->remote_date = date;
        it->second->mtime = time_from_date(date);
    }
    return 0;
}

int Fs::statfs(struct statvfs* st)
{
    // The protocol cannot ask for free space: report a roomy disk, so that
    // tools that look before they copy go ahead.
    memset(st, 0, sizeof *st);
    st->f_bsize = st->f_frsize = 4096;
    st->f_blocks = st->f_bfree = st->f_bavail = (64ull << 30) / 4096;
    st->f_namemax = 255;
    return 0;
}

int Fs::getxattr(const char* path, const char* name, char* value, size_t size)
{
    if (strcmp(name, kAttrName) != 0)
        return -ENODATA;
    std::string remote;
    Entry e;
    int r = lookup(path, false, &remote, &e);
    if (r)
        return r;
    if (!has_drive(remote))
        return -ENODATA;
    char text[16];
    int len = snprintf(text, sizeof text, "0x%x", e.attributes & (kSettable | attr::Directory));
    if (size == 0)
        return len;
    if (size < static_cast<size_t>(len))
        return -ERANGE;
    memcpy(value, text, static_cast<size_t>(len));
    return len;
}

int Fs::setxattr(const char* path, const char* name, const char* value, size_t size)
{
    if (strcmp(name, kAttrName) != 0)
        return -ENOTSUP;
    std::string remote;
    Entry e;
    int r = lookup(path, true, &remote, &e);
    if (r)
        return r;
    if (!has_drive(remote))
        return -EPERM;
    // The hex text the server stores ("0x21"); a plain number will do as well.
    std::string text(value, strnlen(value, size));
    char* end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text.c_str(), &end, 0);
    bool number = !text.empty() && !errno && !*end;
    if (!number && size == 1)
        v = static_cast<unsigned char>(value[0]);   // setfattr -v 0x22 hands over the byte itself
    else if (!number)
        return -EINVAL;
    if (v & ~static_cast<unsigned long>(kSettable | attr::Directory))
        return -EINVAL;
    return set_attributes(remote, e, static_cast<unsigned>(v));
}

int Fs::listxattr(const char* path, char* list, size_t size)
{
    std::string remote;
    int r = to_remote(path, &remote);
    if (r)
        return r;
    if (!has_drive(remote))
        return 0;
    size_t len = strlen(kAttrName) + 1;
    if (size == 0)
        return static_cast<int>(len);
    if (size < len)
        return -ERANGE;
    memcpy(list, kAttrName, len);
    return static_cast<int>(len);
}

// Uploads what is still waiting and clears the cache directory; a file that
// could not reach the server keeps its cache file, and the user is told.
void Fs::finish()
{
    stop_stream();
    for (auto& [k, f] : files_) {
        if (f->dirty && !f->removed && upload(f.get()) != 0) {
            say(f->remote + " did not reach the server; its data is kept in " + f->cache_path);
            close(f->fd);
            f->fd = -1;
            continue;
        }
        close(f->fd);
        ::unlink(f->cache_path.c_str());
    }
    files_.clear();
    rmdir(cache_dir_.c_str());
}

// ---------------------------------------------------------------- FUSE glue

Fs& fs() { return *static_cast<Fs*>(fuse_get_context()->private_data); }

void* op_init(fuse_conn_info* conn, fuse_config* cfg)
{
    (void)conn;
    cfg->use_ino = 0;
    cfg->hard_remove = 1;   // no hidden renames of a file unlinked while open
    cfg->nullpath_ok = 0;
    cfg->entry_timeout = cfg->attr_timeout = 1.0;
    cfg->negative_timeout = 0;
    return fuse_get_context()->private_data;
}

fuse_operations make_ops()
{
    fuse_operations ops{};
    ops.init = op_init;
    ops.getattr = [](const char* p, struct stat* st, fuse_file_info* fi) { return fs().getattr(p, st, fi); };
    ops.readdir = [](const char* p, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
        return fs().readdir(p, buf, fill);
    };
    ops.open = [](const char* p, fuse_file_info* fi) { return fs().open(p, fi, false); };
    ops.create = [](const char* p, mode_t, fuse_file_info* fi) { return fs().open(p, fi, true); };
    ops.read = [](const char*, char* buf, size_t n, off_t off, fuse_file_info* fi) {
        return fs().read(fi, buf, n, off);
    };
    ops.write = [](const char*, const char* buf, size_t n, off_t off, fuse_file_info* fi) {
        return fs().write(fi, buf, n, off);
    };
    ops.flush = [](const char*, fuse_file_info* fi) { return fs().flush(fi); };
    ops.fsync = [](const char*, int, fuse_file_info* fi) { return fs().flush(fi); };
    ops.release = [](const char*, fuse_file_info* fi) { return fs().release(fi); };
    ops.truncate = [](const char* p, off_t size, fuse_file_info* fi) { return fs().truncate(p, size, fi); };
    ops.mkdir = [](const char* p, mode_t) { return fs().mkdir(p); };
    ops.rmdir = [](const char* p) { return fs().unlink(p, true); };
    ops.unlink = [](const char* p) { return fs().unlink(p, false); };
    ops.rename = [](const char* a, const char* b, unsigned flags) { return fs().rename(a, b, flags); };
    ops.chmod = [](const char* p, mode_t mode, fuse_file_info*) { return fs().chmod(p, mode); };
    ops.chown = [](const char*, uid_t u, gid_t g, fuse_file_info*) { return fs().chown(u, g); };
    ops.utimens = [](const char* p, const timespec tv[2], fuse_file_info*) { return fs().utimens(p, tv); };
    ops.statfs = [](const char*, struct statvfs* st) { return fs().statfs(st); };
    ops.getxattr = [](const char* p, const char* n, char* v, size_t s) { return fs().getxattr(p, n, v, s); };
    ops.setxattr = [](const char* p, const char* n, const char* v, size_t s, int) {
        return fs().setxattr(p, n, v, s);
    };
    ops.listxattr = [](const char* p, char* l, size_t s) { return fs().listxattr(p, l, s); };
    ops.removexattr = [](const char*, const char*) { return -ENOTSUP; };
    return ops;
}

// The mount's id in the mount table, so that the loop sees a lazy unmount
// (which the kernel reports only once the last open file is closed).
std::string mount_id(const std::string& mountpoint)
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line, id;
    std::string escaped;
    for (char c : mountpoint) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char b[8];
            snprintf(b, sizeof b, "\\%03o", static_cast<unsigned char>(c));
            escaped += b;
        } else {
            escaped += c;
        }
    }
    while (std::getline(in, line)) {
        // id parent major:minor root mountpoint options ... - fstype source options
        std::vector<std::string> f;
        size_t i = 0;
        while (i < line.size() && f.size() < 5) {
            size_t j = line.find(' ', i);
            if (j == std::string::npos)
                j = line.size();
            f.push_back(line.substr(i, j - i));
            i = j + 1;
        }
        size_t dash = line.find(" - ");
        if (f.size() == 5 && f[4] == escaped && dash != std::string::npos &&
            line.compare(dash + 3, 13, "fuse.comdrive") == 0)
            id = f[0];
    }
    return id;
}

bool mounted(const std::string& id)
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, id.size() + 1, id + " ") == 0)
            return true;
    return false;
}

} // namespace

bool parse_mount_options(const std::string& text, MountOptions* o, std::string* error)
{
    size_t i = 0;
    while (i <= text.size()) {
        size_t j = text.find(',', i);
        if (j == std::string::npos)
            j = text.size();
        std::string opt = text.substr(i, j - i);
        i = j + 1;
        if (opt.empty())
            continue;
        if (opt == "ro") {
            o->read_only = true;
        } else if (opt == "rw") {
            o->read_only = false;
        } else if (opt == "verify") {
            o->verify = true;
        } else if (opt.rfind("cache=", 0) == 0) {
            char* end = nullptr;
            double v = strtod(opt.c_str() + 6, &end);
            if (opt.size() == 6 || *end || v < 0 || v > 86400) {
                *error = "-o cache=SECONDS takes a number of seconds from 0 to 86400, not '" + opt.substr(6) + "'";
                return false;
            }
            o->cache_seconds = v;
        } else {
            o->fuse_options.push_back(opt);
        }
    }
    return true;
}

int run_mount(Session& s, const MountOptions& o_in)
{
    MountOptions o = o_in;
    if (o.debug)
        o.foreground = true;
    char* real = realpath(o.mountpoint.c_str(), nullptr);
    if (!real) {
        fprintf(stderr, "comdrive: mount: %s: %s\n", o.mountpoint.c_str(), strerror(errno));
        return 1;
    }
    std::string mountpoint = real;
    free(real);
    Fs fsys(s, o);
    std::string error;
    if (!fsys.make_cache_dir(&error)) {
        fprintf(stderr, "comdrive: mount: %s\n", error.c_str());
        return 1;
    }
    std::string source = o.line;
    std::replace(source.begin(), source.end(), ',', '_');
    std::string opts = "fsname=comdrive:" + source + ",subtype=comdrive,default_permissions";
    if (o.read_only)
        opts += ",ro";
    for (const std::string& x : o.fuse_options)
        opts += "," + x;
    std::vector<std::string> args = {"comdrive", "-o", opts};
    if (o.debug)
        args.push_back("-d");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    fuse_args fa = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    fuse_operations ops = make_ops();
    fuse* f = fuse_new(&fa, &ops, sizeof ops, &fsys);
    fuse_opt_free_args(&fa);
    if (!f) {
        fsys.finish();
        return 1;
    }
    if (fuse_mount(f, mountpoint.c_str()) != 0) {
        fuse_destroy(f);
        fsys.finish();
        return 1;
    }
    std::string id = mount_id(mountpoint);
    if (fuse_daemonize(o.foreground) != 0) {
        fuse_unmount(f);
        fuse_destroy(f);
        fsys.finish();
        return 1;
    }
    if (!o.foreground)
        openlog("comdrive", LOG_PID, LOG_USER);
    // Our own handlers: a signal also cuts short a wait on the line.
    g_stop = false;
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    s.line().set_interrupt_flag(&g_stop);

    fuse_session* se = fuse_get_session(f);
    int ffd = fuse_session_fd(se);
    fuse_buf buf{};
    auto last_check = Clock::now();
    bool detached = false;
    while (!fuse_session_exited(se) && !g_stop) {
        pollfd p[2] = {{ffd, POLLIN, 0}, {fsys.line_fd(), POLLIN, 0}};
        bool watch_line = fsys.streaming() && !fsys.held();
        int r = poll(p, watch_line ? 2 : 1, fsys.streaming() && fsys.held() ? 250 : 1000);
        if (r < 0 && errno != EINTR)
            break;
        if (watch_line && (p[1].revents & (POLLIN | POLLHUP | POLLERR)))
            fsys.pump();
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            int res = fuse_session_receive_buf(se, &buf);
            if (res == -EINTR || res == -EAGAIN)
                continue;
            if (res <= 0)
                break;   // unmounted
            fuse_session_process_buf(se, &buf);
        }
        fsys.tick();
        if (Clock::now() - last_check >= std::chrono::seconds(1)) {
            last_check = Clock::now();
            if (!id.empty() && !mounted(id)) {
                detached = true;   // a lazy unmount with files still open
                break;
            }
        }
    }
    free(buf.mem);
    s.line().set_interrupt_flag(nullptr);
    g_stop = false;
    fsys.finish();
    if (detached) {
        // It is unmounted already: FUSE's complaint that it cannot is noise.
        int saved = dup(STDERR_FILENO);
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0)
            dup2(null, STDERR_FILENO);
        fuse_unmount(f);
        if (saved >= 0)
            dup2(saved, STDERR_FILENO);
        for (int fd : {saved, null})
            if (fd >= 0)
                close(fd);
    } else {
        fuse_unmount(f);
    }
    fuse_destroy(f);
    return 0;
}

int run_umount(const std::string& mountpoint)
{
    auto run = [&](std::vector<std::string> args) {
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid;
        if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            return -1;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    int r = run({"fusermount3", "-u", "-q", mountpoint});
    if (r == 0)
        return 0;
    if (r < 0) {
        fprintf(stderr, "comdrive: umount: cannot run fusermount3 (is the fuse3 package installed?)\n");
        return 1;
    }
    // Busy (a file is open, or a shell stands in it): detach it now; the
    // mount's process sees that and ends.
    r = run({"fusermount3", "-u", "-z", mountpoint});
    return r == 0 ? 0 : 1;
}

} // namespace client
