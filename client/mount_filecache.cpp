// mount_filecache: cache files, their ranges and their eviction.
// Divisions: ranges, one file, the cache.
#include "client/mount_filecache.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "client/protocol.h"

namespace client::mount {

// ---------------------------------------------------------------- ranges

void Ranges::add(uint64_t a, uint64_t b)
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

void Ranges::cut(uint64_t end)
{
    auto it = r_.lower_bound(end);
    r_.erase(it, r_.end());
    if (!r_.empty() && r_.rbegin()->second > end)
        r_.rbegin()->second = end;
}

uint64_t Ranges::run_end(uint64_t a) const
{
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

// ---------------------------------------------------------------- one file

void Fd::reset()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void File::mark_changed(uint64_t from, uint64_t to)
{
    have.add(from, to);
    lowest_change = std::min(lowest_change, from);
    dirty = true;
    mtime = time(nullptr);
}

int File::cut(uint64_t n)
{
    if (ftruncate(fd.get(), static_cast<off_t>(n)) != 0)
        return -errno;
    if (n < size) {
        have.cut(n);
        mark_changed(n, n);
    } else {
        mark_changed(size, n);   // the new bytes are zeros
    }
    size = n;
    return 0;
}

// ---------------------------------------------------------------- the cache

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
    files_.clear();
    rmdir(dir_.c_str());
}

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
        nf->cache_path = dir_ + "/" + std::to_string(++seq_);
        nf->fd = Fd(::open(nf->cache_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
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
    files_.erase(upper(f->remote));
}

void FileCache::evict()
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
        if (total <= keep_ || !oldest)
            return;
        erase(oldest);
    }
}

void FileCache::reset(File* f, uint64_t size, const std::string& date, time_t mtime)
{
    if (let_go)
        let_go(f);
    f->have.clear();
    if (ftruncate(f->fd.get(), 0) == 0)
        (void)!ftruncate(f->fd.get(), static_cast<off_t>(size));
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
            erase(old->second.get());
        files_[key] = std::move(f);
    }
}

std::vector<std::string> FileCache::unsent_in(const std::string& dir_key) const
{
    std::vector<std::string> names;
    for (auto& [k, f] : files_)
        if (!f->on_server && !f->removed && upper(remote_parent(f->remote)) == dir_key)
            names.push_back(remote_basename(f->remote));
    return names;
}

} // namespace client::mount
