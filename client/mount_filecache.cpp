// mount_filecache: cache files, their ranges and their eviction.
//
// Divisions: ranges, one file, the cache.
#include "client/mount_filecache.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/protocol.h"
#include "hostio/hostio.h"

namespace client::mount {

// ---- ranges -----------------------------------------------------------------

void Ranges::add(uint64_t a, uint64_t b)
{
    if (a >= b)
        return;
    // Runs are disjoint and sorted, so only the last one starting at or before a can hold or touch
    // it.
    auto it = r_.upper_bound(a);
    if (it != r_.begin()) {
        auto p = std::prev(it);
        // Runs that merely touch are joined too, so run_end() never stops at a seam: with 0→10
        // held, adding [10, 20) leaves one run 0→20.
        if (p->second >= a) {
            a = p->first;
            b = std::max(b, p->second);
            it = r_.erase(p);
        }
    }
    // Swallows each later run the grown one reaches. With 0→10, 20→30 and 40→50 held, adding [5,
    // 20) first becomes 0→20, then 0→30; 40→50 stays.
    while (it != r_.end() && it->first <= b) {
        b = std::max(b, it->second);
        it = r_.erase(it);
    }
    r_[a] = b;
}

void Ranges::cut(uint64_t end)
{
    // A run starting exactly at end goes as well, or the trimming below would leave it empty.
    auto it = r_.lower_bound(end);
    r_.erase(it, r_.end());
    if (!r_.empty() && r_.rbegin()->second > end)
        r_.rbegin()->second = end;
}

uint64_t Ranges::run_end(uint64_t a) const
{
    // Ends are exclusive: with 0→10 held, run_end(9) is 10, but run_end(10) is 10 itself, meaning
    // not held.
    auto it = r_.upper_bound(a);
    if (it != r_.begin() && std::prev(it)->second > a)
        return std::prev(it)->second;
    return a;
}

uint64_t Ranges::next_run(uint64_t a) const
{
    auto it = r_.upper_bound(a);
    return it == r_.end() ? UINT64_MAX : it->first;
}

// ---- one file ---------------------------------------------------------------

void Fd::reset()
{
    if (fd_ >= 0)
        hostio::close(fd_);
    fd_ = -1;
}

void File::mark_changed(uint64_t from, uint64_t to)
{
    have.add(from, to);
    // Keeps appended_only() honest: with remote_size 100, a write at 100 leaves it true, one at 40
    // makes it false until lowest_change is set back.
    lowest_change = std::min(lowest_change, from);
    dirty = true;
    mtime = time(nullptr);
}

// ---- the cache --------------------------------------------------------------

bool FileCache::make_dir(std::string* error)
{
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/var/tmp") + "/comdrive-mount-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        *error = "cannot make a cache directory " + tmpl + ": " + strerror(errno);
        return false;
    }
    dir_ = buf.data();
    return true;
}

void FileCache::remove_dir()
{
    // Only detached files lose their cache files here. Those in files_ are just forgotten, and
    // rmdir() fails while one of them is left, so the directory survives with it.
    for (auto& f : detached_)
        ::unlink(f->cache_path.c_str());
    detached_.clear();
    files_.clear();
    rmdir(dir_.c_str());
}

// Sees only files still under their own name, not detached ones, and does not count as a use.
File* FileCache::find(const std::string& remote)
{
    auto it = files_.find(upper(remote));
    return it == files_.end() ? nullptr : it->second.get();
}

File* FileCache::get(const std::string& remote)
{
    File* f = find(remote);
    if (!f) {
        auto nf = std::make_unique<File>();
        nf->remote = remote;
        // Named by a counter, not by the remote path, so rename() need not touch the cache file.
        nf->cache_path = dir_ + "/" + std::to_string(++seq_);
        limit_fds(nf.get());
        nf->fd = Fd(hostio::open(nf->cache_path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
        // Nothing is in files_ yet, so a failed open leaves no entry without a cache file.
        if (!nf->fd)
            return nullptr;
        f = nf.get();
        files_[upper(remote)] = std::move(nf);
    }
    touch(f);
    return f;
}

void FileCache::erase(File* f)
{
    if (let_go)
        let_go(f);
    f->fd.reset();
    ::unlink(f->cache_path.c_str());
    // Looked for by pointer first: a detached file may still carry a path that a newer file in
    // files_ now has, and erasing by name would drop the newer one.
    auto it = std::find_if(detached_.begin(), detached_.end(), [f](const auto& d) { return d.get() == f; });
    if (it != detached_.end())
        detached_.erase(it);
    else
        files_.erase(upper(f->remote));
}

void FileCache::detach(File* f, const std::string& hidden)
{
    auto it = files_.find(upper(f->remote));
    // The path may belong to another file by now, or f may be detached already; then nothing is
    // done.
    if (it == files_.end() || it->second.get() != f)
        return;
    if (let_go)
        let_go(f);
    if (!hidden.empty())
        f->remote = hidden;
    f->removed = true;
    f->dirty = false;
    f->on_server = false;   // whatever the cache lacks of it is gone with it
    // Ownership moves before the map slot is erased, which would otherwise destroy the file.
    detached_.push_back(std::move(it->second));
    files_.erase(it);
}

File* FileCache::find_detached(const std::string& hidden)
{
    std::string key = upper(hidden);
    for (auto& f : detached_)
        if (upper(f->remote) == key)
            return f.get();
    return nullptr;
}

int FileCache::fd(File* f)
{
    if (!f->fd) {
        limit_fds(f);
        // Without O_CREAT, a vanished cache file is an error rather than an empty file passing for
        // the bytes in have.
        f->fd = Fd(hostio::open(f->cache_path.c_str(), O_RDWR));
    }
    return f->fd.get();
}

// Does not look at have: bytes never fetched come back as whatever the cache file holds there, so
// the caller must have them filled first.
int FileCache::read_at(File* f, void* buf, size_t n, uint64_t off)
{
    int d = fd(f);
    if (d < 0)
        return -errno;
    size_t done = 0;
    while (done < n) {
        // A short count is only part of it: read on for the rest.
        ssize_t got = hostio::pread(d, static_cast<char*>(buf) + done, n - done, static_cast<off_t>(off + done));
        if (got < 0)
            return -errno;
        if (got == 0)
            return -EIO;   // the cache file is always as long as the file: it lost bytes
        done += static_cast<size_t>(got);
    }
    return 0;
}

// Leaves have, size and dirty alone; recording the write is up to the caller.
ssize_t FileCache::write_at(File* f, const void* buf, size_t n, uint64_t off)
{
    int d = fd(f);
    if (d < 0)
        return -errno;
    size_t done = 0;
    while (done < n) {
        ssize_t w = hostio::pwrite(d, static_cast<const char*>(buf) + done, n - done, static_cast<off_t>(off + done));
        if (w <= 0) {
            int err = w < 0 ? errno : ENOSPC;   // a write that takes nothing: the disk is full
            // After a partial write the count wins over the error: 1000 of 4096 bytes written
            // returns 1000.
            return done > 0 ? static_cast<ssize_t>(done) : -err;
        }
        done += static_cast<size_t>(w);
    }
    return static_cast<ssize_t>(done);
}

int FileCache::cut(File* f, uint64_t n)
{
    int d = fd(f);
    if (d < 0 || ftruncate(d, static_cast<off_t>(n)) != 0)
        return -errno;
    if (n < f->size) {
        f->have.cut(n);
        // An empty range adds nothing to have but lowers lowest_change. Cut from 100 to 60 and
        // grown again to 120, the file still does not pass for appended only.
        f->mark_changed(n, n);
    } else {
        f->mark_changed(f->size, n);   // the new bytes are zeros
    }
    // Set last, because the branches above need the old length.
    f->size = n;
    return 0;
}

void FileCache::limit_fds(const File* keep)
{
    std::vector<File*> idle;
    for (auto& [k, f] : files_)
        if (f->fd && !f->opens && f.get() != keep)
            idle.push_back(f.get());
    // A closed keep is about to take a descriptor: with a limit of 64 and 64 idle ones, one is
    // closed first.
    size_t room = keep && !keep->fd ? 1 : 0;
    if (idle.size() + room <= idle_fds_)
        return;
    size_t close = idle.size() + room - idle_fds_;
    std::partial_sort(idle.begin(), idle.begin() + static_cast<long>(std::min(close, idle.size())), idle.end(),
                      [](const File* a, const File* b) { return a->used < b->used; });
    for (size_t i = 0; i < close && i < idle.size(); ++i)
        idle[i]->fd.reset();
}

std::string FileCache::keep_unsent(File* f)
{
    // C:\DIR\NAME → unsent/C/DIR/NAME, DOCS\NAME (a service) → unsent/DOCS/NAME.
    // Names here never hold '/' (a name of the mount is one component);
    // ".." could only come from the server, and is not followed out.
    std::string rel = "unsent";
    // The <= lets an empty path or a trailing backslash yield an empty component, which is refused
    // below.
    for (size_t i = 0; i <= f->remote.size();) {
        size_t j = std::min(f->remote.find('\\', i), f->remote.size());
        std::string c = f->remote.substr(i, j - i);
        if (i == 0 && c.size() == 2 && c[1] == ':')
            c.pop_back();
        if (c.empty() || c == "." || c == ".." || c.find('/') != std::string::npos)
            return f->cache_path;
        rel += "/" + c;
        i = j + 1;
    }
    std::string to = dir_ + "/" + rel;
    // Makes each parent in turn, from unsent/ down; the last component is the file itself. Until
    // the rename succeeds, cache_path stays valid.
    for (size_t k = dir_.size() + 1; (k = to.find('/', k)) != std::string::npos; ++k)
        if (::mkdir(to.substr(0, k).c_str(), 0700) != 0 && errno != EEXIST)
            return f->cache_path;
    if (::rename(f->cache_path.c_str(), to.c_str()) != 0)
        return f->cache_path;
    f->cache_path = to;
    return to;
}

void FileCache::evict()
{
    for (;;) {
        // Counted anew each round, since erase() changes the map. Full lengths count, even when
        // only part is held.
        uint64_t total = 0;
        File* oldest = nullptr;
        for (auto& [k, f] : files_) {
            if (f->opens || f->dirty)
                continue;
            total += f->size;
            if (!oldest || f->used < oldest->used)
                oldest = f.get();
        }
        if (total <= keep_ || !oldest)
            return;
        erase(oldest);
    }
}

void FileCache::drop_clean()
{
    // Collected first, because erase() would invalidate the loop's iterator.
    std::vector<File*> closed;
    for (auto& [k, f] : files_) {
        if (f->dirty)
            continue;
        if (f->opens) {
            if (let_go)
                let_go(f.get());
            f->have.clear();
        } else {
            closed.push_back(f.get());
        }
    }
    for (File* f : closed)
        erase(f);
}

void FileCache::reset(File* f, uint64_t size, const std::string& date, time_t mtime)
{
    if (let_go)
        let_go(f);
    f->have.clear();
    int d = fd(f);
    // Cutting to nothing discards the old bytes; extending again gives the full length that
    // read_at() counts on.
    if (d >= 0 && ftruncate(d, 0) == 0)
        (void)!ftruncate(d, static_cast<off_t>(size));
    f->size = f->remote_size = size;
    f->remote_date = date;
    f->remote_crc.reset();
    f->mtime = mtime;
    f->on_server = true;
    f->dirty = false;
    f->lowest_change = UINT64_MAX;
}

void FileCache::rename(const std::string& from, const std::string& to)
{
    std::string fk = upper(from);
    std::vector<std::unique_ptr<File>> moved;
    for (auto it = files_.begin(); it != files_.end();) {
        // The backslash keeps a rename of A\B from taking A\BC along.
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
        // Erased before its slot is reused, so its cache file goes too. A rename that changes only
        // case finds nothing here, as the file was already moved out.
        if (old != files_.end())
            erase(old->second.get());
        files_[key] = std::move(f);
    }
}

std::vector<std::string> FileCache::unsent_in(const std::string& dir_key) const
{
    std::vector<std::string> names;
    // Direct children only; dir_key is compared as given, so it must already be upper-case.
    for (auto& [k, f] : files_)
        if (!f->on_server && !f->removed && upper(remote_parent(f->remote)) == dir_key)
            names.push_back(remote_basename(f->remote));
    return names;
}

} // namespace client::mount
