// mount_dircache: listings with deadlines and the mount's own changes.
//
// Divisions: deadlines, listing, own changes.
#include "client/mount_dircache.h"

#include <algorithm>
#include <strings.h>

namespace client::mount {

namespace {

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

bool drive_root(const std::string& remote)
{
    return remote.size() == 3 && remote[1] == ':';
}

} // namespace

// ---- deadlines --------------------------------------------------------------

Clock::duration DirCache::trust(double cost) const
{
    double t = std::min(cache_seconds_, std::max(kListingTrustSeconds, kListingTrustFactor * cost));
    return std::chrono::milliseconds(static_cast<long>(t * 1000));
}

Clock::duration DirCache::bound() const
{
    return std::chrono::milliseconds(static_cast<long>(cache_seconds_ * 1000));
}

// A directory whose listing has run out, asked for again: when its parent's
// listing, newer than its own, gives it the date it had when it was listed,
// nothing was added, removed or renamed in it since (the server's disk dates
// a directory by its last such change), and it is trusted again without
// being listed. Its parent is listed for that only when that costs less.
// Files changed in place do not change the date: the revisit cannot see
// them, and the -o cache= bound still ends the listing.
bool DirCache::revisit(const std::string& remote, Dir* d)
{
    if (d->basis.empty() || remote.empty() || drive_root(remote))
        return false;
    Clock::time_point now = src_.now();
    if (now >= d->fetched + bound())
        return false;
    std::string parent = remote_parent(remote);
    auto pit = dirs_.find(upper(parent));
    Dir* p = pit == dirs_.end() ? nullptr : &pit->second;
    if (!p)
        return false;
    if (p->fetched <= d->fetched || now >= p->until) {
        if (p->cost >= d->cost || fetch(parent, &p) != 0)
            return false;
    }
    const Entry* e = entry_named(p->entries, remote_basename(remote));
    if (!e || !e->directory || e->date != d->basis)
        return false;
    d->until = std::min(now + trust(d->cost), d->fetched + bound());
    return now < d->until;
}

// ---- listing ----------------------------------------------------------------

int DirCache::list(const std::string& remote, const Dir** out)
{
    auto it = dirs_.find(upper(remote));
    if (it != dirs_.end() && (src_.now() < it->second.until || revisit(remote, &it->second))) {
        *out = &it->second;
        return 0;
    }
    Dir* d = nullptr;
    int r = fetch(remote, &d);
    *out = d;
    return r;
}

int DirCache::fetch(const std::string& remote, Dir** out)
{
    std::string key = upper(remote);
    int r = src_.ready();
    if (r)
        return r;
    Dir d;
    Clock::time_point began = src_.now();
    r = src_.list(remote, &d.entries);
    if (r) {
        dirs_.erase(key);
        return r;
    }
    d.fetched = src_.now();
    d.cost = std::chrono::duration<double>(d.fetched - began).count();
    // Files made here and not yet on the server belong in the listing.
    for (const std::string& name : src_.unsent(key)) {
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
        d.until = d.fetched + bound();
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
    if (!remote.empty() && !drive_root(remote)) {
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

// ---- own changes ------------------------------------------------------------

// The mount changed something in dir itself: its listing, kept up to date
// with the change, stays trusted as long as a fresh one would (within the
// bound after it came), and the directory's date on the server is no
// longer the one it was listed at.
void DirCache::changed_here(const std::string& dir)
{
    auto it = dirs_.find(upper(dir));
    if (it == dirs_.end())
        return;
    Dir& d = it->second;
    d.until = std::max(d.until, std::min(src_.now() + trust(d.cost), d.fetched + bound()));
    d.basis.clear();
}

Entry* DirCache::cached_entry(const std::string& remote)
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

void DirCache::put_entry(const std::string& remote, Entry e)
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

void DirCache::drop_entry(const std::string& remote)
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

// A new directory is empty: no need to ask. What is in it comes from here
// until someone else adds to it, which shows within the bound.
void DirCache::made_empty(const std::string& remote)
{
    Dir d;
    d.fetched = src_.now();
    d.until = d.fetched + bound();
    dirs_[upper(remote)] = d;
}

void DirCache::forget_under(const std::string& remote)
{
    std::string key = upper(remote);
    for (auto it = dirs_.begin(); it != dirs_.end();) {
        if (it->first == key || it->first.rfind(key + "\\", 0) == 0)
            it = dirs_.erase(it);
        else
            ++it;
    }
}

} // namespace client::mount
