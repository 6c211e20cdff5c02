// mount_filecache: file contents kept in cache files. Each file the mount
// has open or has read lately has one, with the byte ranges of the server's
// file it holds and what was changed here since the last upload. Closed,
// unchanged ones are dropped least recently used first beyond a limit. A
// file nobody has open keeps its cache file but not always its descriptor:
// beyond a limit the least recently used are closed, and opened again when
// needed. Every read and write of a cache file goes through hostio, so that
// tests can make one fail or come up short.
//
// Divisions: ranges, the descriptor's owner, one file, the cache.
#pragma once
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "client/mount_link.h"

namespace client::mount {

// ---- ranges -----------------------------------------------------------------

// Byte ranges held in a cache file: disjoint, sorted runs start → end.
class Ranges {
public:
    void add(uint64_t a, uint64_t b);
    // Forgets everything from end on.
    void cut(uint64_t end);
    void clear() { r_.clear(); }
    // The end of the run that holds a, or a when none does.
    uint64_t run_end(uint64_t a) const;
    // The start of the first run after a.
    uint64_t next_run(uint64_t a) const;
    // The first byte of [a, b) not held, or b.
    uint64_t first_gap(uint64_t a, uint64_t b) const { return std::min(run_end(a), b); }

private:
    std::map<uint64_t, uint64_t> r_;
};

// ---- the descriptor's owner -------------------------------------------------

// Owns a descriptor and closes it when it goes; moved, never copied.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept
    {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();

private:
    int fd_ = -1;
};

// ---- one file ---------------------------------------------------------------

struct File {
    std::string remote;                  // normalised remote path
    std::string cache_path;              // the cache file
    Fd fd;                               // closed while nobody has it open, beyond the cache's limit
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
    bool removed = false;                // unlinked while open: lives until its last close, never uploaded
    unsigned opens = 0;
    uint64_t used = 0;                   // for dropping the least recently used
    Clock::time_point retry_at{};        // when a failed upload is tried again
    int retry_seconds = 0;               // the wait before that, doubled after each failure

    // Only bytes added at the end since the last upload: RESTART can carry them.
    bool appended_only() const
    {
        return on_server && remote_size > 0 && lowest_change >= remote_size && size >= remote_size;
    }
    // [from, to) was written here (from == to: cut there).
    void mark_changed(uint64_t from, uint64_t to);
};

// ---- the cache --------------------------------------------------------------

// Closed, unchanged cache files kept for reading again, in bytes.
constexpr uint64_t kCacheKeep = 256ull << 20;
// Descriptors kept open for files nobody has open, unless the mount sets
// its own limit from the process's.
constexpr size_t kIdleDescriptors = 64;

class FileCache {
public:
    explicit FileCache(uint64_t keep = kCacheKeep, size_t idle_fds = kIdleDescriptors)
        : keep_(keep), idle_fds_(idle_fds)
    {
    }

    // Makes the directory for the cache files under $TMPDIR (or /var/tmp).
    bool make_dir(std::string* error);
    const std::string& dir() const { return dir_; }
    // Removes the directory; what is still in it stays.
    void remove_dir();

    File* find(const std::string& remote);
    // The file of a path, with a new empty cache file when it has none;
    // nullptr when that cannot be made. Counts as a use.
    File* get(const std::string& remote);
    void touch(File* f) { f->used = ++use_tick_; }
    // Drops a file and its cache file.
    void erase(File* f);
    // A file unlinked while open: its name is free for a new file at once,
    // while it lives on in its cache file until erase() at its last close,
    // known by hidden when that is given (the name FUSE keeps it under).
    void detach(File* f, const std::string& hidden = "");
    // The file unlinked while open that is known by a hidden name.
    File* find_detached(const std::string& hidden);

    // The cache file's descriptor, opened again when it was closed to keep
    // within the limit; -1 with errno set when it cannot be.
    int fd(File* f);
    // Reads [off, off + n) of the cache file whole: 0, or a negative errno
    // (-EIO for a cache file that ends before it).
    int read_at(File* f, void* buf, size_t n, uint64_t off);
    // Writes at off: the count written, short only when a later call of
    // the system failed, or a negative errno when nothing was written.
    ssize_t write_at(File* f, const void* buf, size_t n, uint64_t off);
    // Sets the length here, a change to be uploaded: 0 or a negative errno.
    int cut(File* f, uint64_t size);
    // Keeps at most this many descriptors open for files nobody has open.
    void set_idle_fds(size_t n) { idle_fds_ = n; }
    // Closes the least recently used of those beyond the limit (and one
    // more to make room when keep is about to be opened).
    void limit_fds(const File* keep = nullptr);
    // Moves the cache file of a file that did not reach the server to
    // unsent/DRIVE/DIR/NAME in the cache directory; where its data now lies.
    std::string keep_unsent(File* f);
    // Drops the least recently used closed, unchanged cache files beyond the limit.
    void evict();
    // After the line came back, when the server may have changed anything:
    // closed, unchanged files are dropped; open, unchanged ones keep their
    // descriptors but none of their bytes, which are read again as asked.
    // Changed files stay as they are, to be sent.
    void drop_clean();
    // Starts the file afresh as the server's copy of size and date, none of it held.
    void reset(File* f, uint64_t size, const std::string& date, time_t mtime);
    // The files at from and below it go by the name to, replacing any there.
    void rename(const std::string& from, const std::string& to);
    // The names of files made here, not yet on the server, in the
    // directory of upper-case path dir_key.
    std::vector<std::string> unsent_in(const std::string& dir_key) const;
    std::map<std::string, std::unique_ptr<File>>& all() { return files_; }

    // Called before a file is dropped or reset: the reader stops filling it.
    std::function<void(File*)> let_go;

private:
    uint64_t keep_;
    size_t idle_fds_;   // descriptors kept for files nobody has open
    std::string dir_;
    unsigned seq_ = 0;
    uint64_t use_tick_ = 0;
    std::map<std::string, std::unique_ptr<File>> files_;   // by upper-case remote path
    std::vector<std::unique_ptr<File>> detached_;          // unlinked, still open
};

} // namespace client::mount
