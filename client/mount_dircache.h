// mount_dircache: directory listings, each trusted for a time that grows
// with what it cost on the line, and kept up to date with the mount's own
// changes (entries it made, removed or renamed, and files made here that
// the server has not had yet).
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/mount_link.h"
#include "client/protocol.h"

namespace client::mount {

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

// What the cache asks of the rest of the mount.
struct DirSource {
    std::function<int()> ready;   // makes the line free: 0 or a negative errno
    // The server's listing of a directory as the mount shows it: 0 or a negative errno.
    std::function<int(const std::string& remote, std::vector<Entry>* entries)> list;
    // Files made here, not on the server yet, in an upper-case directory path.
    std::function<std::vector<std::string>(const std::string& dir_key)> unsent;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

class DirCache {
public:
    // cache_seconds: -o cache=, the longest any listing is trusted.
    DirCache(double cache_seconds, DirSource source) : cache_seconds_(cache_seconds), src_(std::move(source)) {}

    // The listing of a directory, from the cache while it is trusted.
    int list(const std::string& remote, const Dir** out);
    // Lists a directory from the server, whatever is kept of it.
    int fetch(const std::string& remote, Dir** out);
    // How long a listing that took cost seconds on the line is trusted.
    Clock::duration trust(double cost) const;
    Clock::duration bound() const;

    // The cached entry of a path in its parent's listing, or nullptr.
    Entry* cached_entry(const std::string& remote);
    // The mount made or changed the entry of a path, or removed it.
    void put_entry(const std::string& remote, Entry e);
    void drop_entry(const std::string& remote);
    // The mount made an empty directory.
    void made_empty(const std::string& remote);
    // Forgets the listings of a directory and everything below it.
    void forget_under(const std::string& remote);
    // Forgets every listing (the line came back: anything may have changed).
    void forget_all() { dirs_.clear(); }

private:
    bool revisit(const std::string& remote, Dir* d);
    void changed_here(const std::string& dir);

    double cache_seconds_;
    DirSource src_;
    std::map<std::string, Dir> dirs_;   // by upper-case remote path
};

} // namespace client::mount
