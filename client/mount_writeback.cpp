// mount_writeback: uploads on flush and close, their resume and back-off.
#include "client/mount_writeback.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <zlib.h>

#include "client/commands.h"
#include "client/mount_paths.h"
#include "client/transfer.h"
#include "client/words.h"

namespace client::mount {

namespace {

constexpr int kUploadRetrySeconds = 10;

} // namespace

int WriteBack::upload(File* f)
{
    if (!f->dirty || f->removed)
        return 0;
    if (read_only_)
        return -EROFS;
    Session& s = link_.session();
    bool append = f->appended_only();
    // Bytes of the server's copy that the upload needs and the cache lacks.
    uint64_t keep = std::min(f->size, f->remote_size);
    bool lacks = f->on_server && f->have.first_gap(0, keep) < keep;
    auto give_up = [&](const std::string& why, int err) {
        // A dead line costs its time limits on every try: wait longer each time.
        f->retry_seconds = std::min(f->retry_seconds ? 2 * f->retry_seconds : kUploadRetrySeconds, 600);
        f->retry_at = Clock::now() + std::chrono::seconds(f->retry_seconds);
        link_.say(why + " (the data stays in " + f->cache_path + " until it reaches the server)");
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
        int r = reader_.fetch(f, 0, std::min(f->size, f->remote_size));
        if (r)
            return r;
        lacks = false;
    }
    int r = link_.ready();
    if (r)
        return r;
    uint64_t pos = from;
    uint64_t appended_at = from;   // the server keeps its own bytes below this (0: it takes the whole file)
    Source source = [&](uint8_t* d, size_t max, std::string* err) -> long {
        size_t n = static_cast<size_t>(std::min<uint64_t>(max, f->size - pos));
        if (n == 0)
            return 0;
        if (int r = files_.read_at(f, d, n, pos)) {
            *err = "cannot read the cache file " + f->cache_path + ": " + strerror(-r);
            return -1;
        }
        pos += n;
        return static_cast<long>(n);
    };
    std::string date = date_from_time(f->mtime);
    // A file made here that the listing did not have needs no OVERWRITE;
    // if someone made it on the server meanwhile (SEND refused with 'I'
    // before a byte went), this one replaces it.
    bool fresh = !f->on_server;
    // After a line failure the server keeps what it stored: go on from
    // there, the line connected again first. A continuation it refuses
    // ('U') goes whole, if the cache holds it all.
    bool changed = false;
    PutHooks hooks;
    hooks.seek = [&](uint64_t at) {
        pos = at;
        return true;
    };
    hooks.before = [&]() {
        link_.broke();
        return link_.ready() == 0;
    };
    hooks.whole = [&]() {
        changed = lacks;
        return !lacks;
    };
    Status st = put_resuming(s, f->remote, from, !append && !fresh, f->size, date, source, hooks, {}, &appended_at);
    if (fresh && st.fail == Fail::Refused && pos == from) {
        pos = 0;
        st = put_resuming(s, f->remote, 0, true, f->size, date, source, hooks, {}, &appended_at);
    }
    if (changed)
        return changed_there();
    if (!st)
        return give_up(describe(st), link_.fail(st, EACCES));
    // The server now has the cache's bytes: their checksum, for the next append.
    uint32_t added = 0;
    std::string unused;
    if (s.checksums_missing())
        f->remote_crc.reset();
    else if (f->remote_crc && appended_at > 0 &&
             local_crc32(files_.fd(f), appended_at, f->size - appended_at, &added, &unused))
        f->remote_crc = static_cast<uint32_t>(
            crc32_combine(*f->remote_crc, added, static_cast<z_off_t>(f->size - appended_at)));
    else if (uint32_t whole = 0; appended_at == 0 && local_crc32(files_.fd(f), 0, f->size, &whole, &unused))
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
    if (Entry* old = dirs_.cached_entry(f->remote))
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
        dirs_.put_entry(f->remote, e);
        return set_attributes(f->remote, e, a);
    }
    dirs_.put_entry(f->remote, e);
    return 0;
}

// Whether the server's copy still has the size and date the cache was taken
// at (a copy that is gone has not). 0, or the errno of a failed GETSIZE.
int WriteBack::server_unchanged(File* f, bool* same)
{
    int r = link_.ready();
    if (r)
        return r;
    Session& s = link_.session();
    SizeInfo info;
    Status st = s.get_size(f->remote, &info);
    if (!st && st.fail != Fail::Failed)
        return link_.fail(st, EIO);
    *same = st.ok() && info.size >= 0 && static_cast<uint64_t>(info.size) == f->remote_size &&
            info.date == f->remote_date;
    // The same size and date may still hold other bytes (a file rewritten
    // and dated back): where the server can check files, its copy must have
    // the checksum it had when the changes here began, or failing that the
    // part held here must have the server's.
    if (!*same || !f->remote_crc)
        return *same ? held_bytes_match(f, same) : 0;
    ChecksumInfo ci;
    st = s.checksum(f->remote, 0, f->remote_size, &ci);
    if (!st)
        return link_.unchecked(st) ? 0 : link_.fail(st, EIO);
    *same = ci.length == f->remote_size && ci.crc == *f->remote_crc;
    return 0;
}

int WriteBack::note_server_copy(File* f)
{
    Session& s = link_.session();
    if (f->removed || f->dirty || !f->on_server || f->remote_size == 0 || f->remote_crc || s.checksums_missing())
        return 0;
    int r = link_.ready();
    if (r)
        return r;
    ChecksumInfo ci;
    Status st = s.checksum(f->remote, 0, f->remote_size, &ci);
    if (!st)
        return link_.unchecked(st) ? 0 : link_.fail(st, EIO);
    if (ci.length == f->remote_size && ci.size == f->remote_size)
        f->remote_crc = ci.crc;
    return 0;
}

// Run by run over the bytes not changed here since. A server that cannot
// check files is said once, and *same stays true, as before there were
// checksums.
int WriteBack::held_bytes_match(File* f, bool* same)
{
    Session& s = link_.session();
    *same = true;
    uint64_t limit = std::min(f->remote_size, f->lowest_change);
    for (uint64_t pos = 0; pos < limit && !s.checksums_missing();) {
        uint64_t end = std::min(f->have.run_end(pos), limit);
        if (end == pos) {
            pos = f->have.next_run(pos);
            continue;
        }
        uint32_t local = 0;
        std::string error;
        if (!local_crc32(files_.fd(f), pos, end - pos, &local, &error)) {
            link_.say("cannot read the cache file " + f->cache_path + ": " + error);
            return -EIO;
        }
        int r = link_.ready();
        if (r)
            return r;
        ChecksumInfo ci;
        Status st = s.checksum(f->remote, pos, end - pos, &ci);
        if (!st)
            return link_.unchecked(st) ? 0 : link_.fail(st, EIO);
        if (ci.length != end - pos || ci.crc != local) {
            *same = false;
            return 0;
        }
        pos = end;
    }
    return 0;
}

int WriteBack::set_attributes(const std::string& remote, const Entry& e, unsigned attributes)
{
    attributes &= kSettable;
    if ((e.attributes & kSettable) == attributes)
        return 0;
    if (read_only_)
        return -EROFS;
    File* f = files_.find(remote);
    if (f && f->dirty) {
        // The server could not take the upload into a read-only file: later.
        f->pending_attributes = static_cast<int>(attributes);
        return 0;
    }
    int r = link_.ready();
    if (r)
        return r;
    Status st = link_.session().set_attributes(remote, attributes);
    if (!st)
        return link_.fail(st, EACCES);
    if (Entry* c = dirs_.cached_entry(remote))
        c->attributes = (c->attributes & ~kSettable) | attributes;
    return 0;
}

void WriteBack::retry()
{
    auto now = Clock::now();
    for (auto& [k, f] : files_.all()) {
        if (f->dirty && !f->opens && !f->removed && now >= f->retry_at) {
            upload(f.get());
            break;
        }
    }
}

// A file that could not reach the server keeps its data under a name that
// shows its remote path, and the user is told both.
int WriteBack::finish()
{
    reader_.stop();
    int unsent = 0;
    for (auto& [k, f] : files_.all()) {
        if (f->dirty && !f->removed && upload(f.get()) != 0) {
            f->fd.reset();
            link_.say(f->remote + " did not reach the server; its data is kept in " + files_.keep_unsent(f.get()));
            ++unsent;
            continue;
        }
        f->fd.reset();
        ::unlink(f->cache_path.c_str());
    }
    files_.remove_dir();
    return unsent;
}

} // namespace client::mount
