// mount_ops: the FUSE requests over the caches, the reader and the write-back.
//
// Divisions: paths and errno values, listings and entries, requests, the FUSE
// table.
#define FUSE_USE_VERSION 31
#include "client/mount_ops.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "client/printable.h"
#include "client/transfer.h"

namespace client::mount {

namespace {

constexpr const char* kAttrName = "user.DOSATTRIB";
// FUSE keeps a file unlinked while open under a name of this start, in its
// directory, until its last close; the mount keeps such a file to itself.
constexpr const char* kHiddenPrefix = ".fuse_hidden";

// The handle of an open directory: the remote path it was opened by.
struct OpenDir {
    std::string remote;
};

} // namespace

// ---- paths and errno values -------------------------------------------------

int remote_of(const char* path, std::string* remote)
{
    if (!path)
        return -ENOENT;   // the kernel has no path for it: unlinked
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

int check_lengths(const std::string& wire, const std::string& local_name)
{
    bool too_long = wire.size() > kMaxServerPath || remote_basename(wire).size() > kMaxServerName ||
                    local_name.size() > kMaxHostName;
    return too_long ? -ENAMETOOLONG : 0;
}

bool line_trouble(const Status& st)
{
    return line_broke(st);
}

int errno_for(const Status& st, int failed)
{
    switch (st.fail) {
    case Fail::None: return 0;
    case Fail::Failed: return -failed;
    // An upload the server would not take or stopped: its disk may be full.
    case Fail::Refused: return st.op == Op::Put ? -EIO : -EACCES;
    // What the server cannot take: a path too long, a name of characters
    // its character set lacks, a date it cannot keep.
    case Fail::Usage:
        switch (st.why) {
        case Why::PathTooLong: return -ENAMETOOLONG;
        case Why::CharsetCannotHold: return -EILSEQ;
        default: return -EINVAL;
        }
    case Fail::Interrupted: return -EINTR;
    case Fail::Local: return -EIO;
    case Fail::Timeout:
    case Fail::Damaged:
    case Fail::Closed:
    case Fail::Protocol: break;
    }
    return -EIO;
}

// ---- listings and entries ---------------------------------------------------

Fs::Fs(Session& s, const MountOptions& o)
    : s_(s), o_(o), started_(time(nullptr)), link_(s, o.foreground),
      dirs_(o.cache_seconds,
            DirSource{[this] { return link_.ready(); },
                      [this](const std::string& remote, std::vector<Entry>* entries) {
                          return list_remote(remote, entries);
                      },
                      [this](const std::string& key) { return files_.unsent_in(key); }}),
      reader_(link_, files_, dirs_), wb_(link_, files_, dirs_, reader_, o.read_only)
{
    link_.set_before_command([this] { reader_.stop(); });
    files_.let_go = [this](File* f) {
        if (reader_.streams(f))
            reader_.stop();
    };
    // The server may have changed anything while the line was gone. The
    // caches are emptied before the next request, not inside the one that
    // brought the line back, which may hold entries and files of them.
    link_.set_after_reconnect([this] { stale_ = true; });
}

void Fs::settle()
{
    if (!std::exchange(stale_, false))
        return;
    dirs_.forget_all();
    files_.drop_clean();
}

void Fs::pump()
{
    try {
        reader_.pump();
    } catch (const std::exception& e) {
        say(std::string("between requests: ") + e.what());
    }
}

void Fs::tick()
{
    try {
        settle();
        reader_.tick();
        // Uploads that failed are tried again while the line is free.
        if (!reader_.streaming())
            wb_.retry();
    } catch (const std::exception& e) {
        say(std::string("between requests: ") + e.what());
    }
}

int Fs::list_remote(const std::string& remote, std::vector<Entry>* entries)
{
    std::vector<Entry> listed;
    Status st = s_.list(remote.empty() ? "\\" : remote, &listed);
    if (!st)
        return link_.fail(st, ENOENT);
    for (Entry& e : listed) {
        if (e.drive) {
            e.name = e.name.substr(0, 1);
        } else if (e.service && e.name.size() == 1) {
            continue;   // it would stand where a drive letter does
        }
        // The top level's lines carry no date (a read-only drive's aside):
        // the mount's start stands in for it, not 1970.
        if ((e.drive || e.service) && !e.mtime)
            e.mtime = started_;
        // Names Linux cannot show, and the volume label, are left out.
        if (e.name.empty() || e.name == "." || e.name == ".." || e.name.find('/') != std::string::npos ||
            (e.attributes & attr::Label))
            continue;
        if (e.unconverted) {
            std::string shown = remote_join(remote, printable_bytes(e.name));
            if (unconverted_said_.insert(upper(shown)).second)
                link_.say("not listed: " + shown + " is not " + s_.charset_name() +
                          " text in the local character set (is --charset right?)");
            continue;
        }
        entries->push_back(std::move(e));
    }
    return 0;
}

int Fs::cut_file(File* f, uint64_t size)
{
    if (int r = wb_.note_server_copy(f))
        return r;
    return files_.cut(f, size);
}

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
    int r = dirs_.list(parent, &d);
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
    int r = change ? to_changed(path, remote) : remote_of(path, remote);
    return r ? r : find(*remote, e);
}

// lookup() for a request on what lies below a drive or a service; not_entry
// for the top level and the drives and services themselves.
int Fs::lookup_entry(const char* path, bool change, std::string* remote, Entry* e, int not_entry)
{
    int r = lookup(path, change, remote, e);
    return r ? r : names_entry(*remote) ? 0 : -not_entry;
}

// The remote path of a request on an open file is its handle's, which
// follows renames; the kernel's path is not used then.
int Fs::target(const char* path, fuse_file_info* fi, bool change, std::string* remote, Entry* e)
{
    File* f = open_file(path, fi);
    if (!f)
        return lookup(path, change, remote, e);
    *remote = f->remote;
    int r = change ? refuse_change(*remote) : 0;
    return r ? r : find(*remote, e);
}

File* Fs::open_file(const char* path, fuse_file_info* fi)
{
    if (fi && fi->fh)
        return handle(fi);
    std::string remote;
    return remote_of(path, &remote) == 0 ? files_.find_detached(remote) : nullptr;
}

int Fs::to_changed(const char* path, std::string* remote)
{
    int r = remote_of(path, remote);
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

// ENAMETOOLONG for a path or name longer than the server takes, EILSEQ for
// one its character set cannot hold: said at the request, before anything
// is cached or listed, rather than by an upload that can never succeed.
int Fs::refuse_name(const std::string& remote)
{
    std::string wire;
    if (!s_.charset().to_wire(remote, &wire))
        return -EILSEQ;
    return check_lengths(wire, remote_basename(remote));
}

// A DOS disk holds files and directories only: no links of either kind,
// no special files.
int Fs::refuse_node(const char* path)
{
    std::string remote;
    int r = to_changed(path, &remote);
    if (!r)
        r = refuse_name(remote);
    return r ? r : -EPERM;
}

// Whether the drive or service the path lies under is read-only: the top
// level shows that in its attributes (a service is read-only when it leads
// into a read-only drive).
bool Fs::drive_read_only(const std::string& remote)
{
    bool drive = remote.size() >= 2 && remote[1] == ':';
    std::string first = drive ? remote.substr(0, 1) : remote.substr(0, remote.find('\\'));
    if (first.empty())
        return false;
    const Dir* top = nullptr;
    if (dirs_.list("", &top) != 0)
        return false;
    const Entry* d = entry_named(top->entries, first);
    return d && (d->attributes & attr::ReadOnly);
}

// A file changed here shows its local length and date.
void Fs::overlay(const std::string& remote, Entry* e)
{
    File* f = files_.find(remote);
    if (!f || e->directory || !(f->dirty || f->opens))
        return;
    e->size = f->size;
    e->mtime = f->mtime;
    if (f->pending_attributes >= 0)
        e->attributes = static_cast<unsigned>(f->pending_attributes);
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

// ---- requests ---------------------------------------------------------------

int Fs::getattr(const char* path, struct stat* st, fuse_file_info* fi)
{
    if (File* f = open_file(path, fi)) {
        // The listing's attributes while it has them; the handle's own
        // length and date when unlinked or out of reach.
        Entry e;
        bool ro_drive = false;
        if (f->removed || find(f->remote, &e) != 0) {
            e = Entry{};
            e.size = f->size;
            e.mtime = f->mtime;
        } else {
            ro_drive = drive_read_only(f->remote);
        }
        if (!e.directory && e.size == kTooLarge)
            return -EOVERFLOW;
        fill_stat(e, false, ro_drive, st);
        if (f->removed)
            st->st_nlink = 0;
        return 0;
    }
    std::string remote;
    int r = remote_of(path, &remote);
    if (r)
        return r;
    Entry e;
    r = find(remote, &e);
    if (r == -ENOENT && refuse_name(remote) == -ENAMETOOLONG)
        return -ENAMETOOLONG;   // no such name can be on the server
    if (r)
        return r;
    if (!e.directory && e.size == kTooLarge)
        return -EOVERFLOW;   // the server cannot say how large: no size rather than a wrong one
    fill_stat(e, remote.empty(), drive_read_only(remote), st);
    return 0;
}

int Fs::opendir(const char* path, fuse_file_info* fi)
{
    std::string remote;
    int r = remote_of(path, &remote);
    if (r)
        return r;
    const Dir* d = nullptr;
    if ((r = dirs_.list(remote, &d)))
        return r == -ENOENT ? -ENOTDIR : r;
    fi->fh = reinterpret_cast<uint64_t>(new OpenDir{remote});
    return 0;
}

int Fs::releasedir(fuse_file_info* fi)
{
    delete reinterpret_cast<OpenDir*>(fi->fh);
    fi->fh = 0;
    return 0;
}

int Fs::readdir(fuse_file_info* fi, void* buf, fuse_fill_dir_t fill)
{
    const std::string remote = reinterpret_cast<const OpenDir*>(fi->fh)->remote;
    const Dir* d = nullptr;
    int r = dirs_.list(remote, &d);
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
    int r = remote_of(path, &remote);
    if (r)
        return r;
    int flags = fi->flags;
    if (File* f = files_.find_detached(remote)) {
        // Opened again by its hidden name (/proc/PID/fd/N): the same file.
        if (flags & O_TRUNC)
            cut_file(f, 0);
        ++f->opens;
        fi->fh = reinterpret_cast<uint64_t>(f);
        return 0;
    }
    bool writes = (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC);
    if ((writes || create) && (r = refuse_change(remote)))
        return r;
    if (create && (r = refuse_name(remote)))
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
    if (!names_entry(remote))
        return -EACCES;   // GET and SEND take files below a drive or a service only
    if (found && writes && (e.attributes & attr::ReadOnly))
        return -EACCES;
    File* f = files_.get(remote);
    if (!f) {
        say("cannot make a cache file for " + remote + " in " + files_.dir() + ": " + strerror(errno));
        return -EIO;
    }
    if (found && !f->dirty && (!f->on_server || f->remote_size != e.size || f->remote_date != e.date)) {
        files_.reset(f, e.size, e.date, e.mtime);
    } else if (found && !f->dirty && o_.verify) {
        // The listing's size and date are the cache's; the bytes may not be.
        bool same = true;
        if ((r = wb_.held_bytes_match(f, &same)))
            return r;
        if (!same)
            files_.reset(f, e.size, e.date, e.mtime);
    }
    if (!found) {
        files_.reset(f, 0, "", time(nullptr));
        f->on_server = false;
        f->mark_changed(0, 0);
        Entry ne;
        ne.attributes = attr::Archive;
        ne.mtime = f->mtime;
        dirs_.put_entry(remote, ne);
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
    files_.touch(f);
    uint64_t o = static_cast<uint64_t>(off);
    if (o >= f->size)
        return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, f->size - o));
    if (f->on_server && o < f->remote_size) {
        int r = reader_.fetch(f, o, o + n);
        if (r)
            return r;
        n = static_cast<size_t>(std::min<uint64_t>(n, f->size > o ? f->size - o : 0));
    }
    if (int r = files_.read_at(f, buf, n, o)) {
        say("cannot read the cache file " + f->cache_path + " of " + f->remote + ": " + strerror(-r));
        return r;
    }
    return static_cast<int>(n);
}

int Fs::write(fuse_file_info* fi, const char* buf, size_t n, off_t off)
{
    File* f = handle(fi);
    uint64_t o = static_cast<uint64_t>(off);
    if (o + n >= kTooLarge)
        return -EFBIG;   // the protocol carries 32-bit lengths, and lists 4294967295 as too large
    if (int r = wb_.note_server_copy(f))
        return r;
    ssize_t w = files_.write_at(f, buf, n, o);
    if (w < 0)
        return static_cast<int>(w);
    uint64_t end = o + static_cast<uint64_t>(w);
    f->mark_changed(std::min(o, f->size), end);
    f->size = std::max(f->size, end);
    return static_cast<int>(w);
}

int Fs::flush(fuse_file_info* fi)
{
    return wb_.upload(handle(fi));
}

int Fs::release(fuse_file_info* fi)
{
    File* f = handle(fi);
    if (f->dirty && !f->removed)
        wb_.upload(f);
    if (f->opens)
        --f->opens;
    if (!f->opens) {
        if (reader_.streams(f))
            reader_.stop();
        if (f->removed) {
            files_.erase(f);
        } else {
            files_.evict();
            files_.limit_fds();
        }
    }
    return 0;
}

int Fs::truncate(const char* path, off_t size, fuse_file_info* fi)
{
    if (size < 0)
        return -EINVAL;
    if (static_cast<uint64_t>(size) >= kTooLarge)
        return -EFBIG;
    std::string remote;
    File* f = open_file(path, fi);
    int r = f ? (f->removed ? 0 : refuse_change(f->remote)) : to_changed(path, &remote);
    if (r)
        return r;
    if (f)
        return cut_file(f, static_cast<uint64_t>(size));
    // truncate(2) on a path: open, cut, upload, close.
    fuse_file_info tmp{};
    tmp.flags = O_WRONLY;
    r = open(path, &tmp, false);
    if (r)
        return r;
    f = handle(&tmp);
    r = cut_file(f, static_cast<uint64_t>(size));
    if (!r)
        r = wb_.upload(f);
    release(&tmp);
    return r;
}

int Fs::mkdir(const char* path)
{
    std::string remote;
    int r = to_changed(path, &remote);
    if (!r)
        r = refuse_name(remote);
    if (r)
        return r;
    if (!names_entry(remote))
        return -EACCES;
    if ((r = link_.ready()))
        return r;
    Status st = s_.mkdir(remote);
    if (!st)
        return link_.fail(st, EEXIST);
    Entry e;
    e.directory = true;
    e.attributes = attr::Directory;
    e.date = dos_date(time(nullptr));
    e.mtime = time_from_date(e.date);
    dirs_.put_entry(remote, e);
    dirs_.made_empty(remote);
    return 0;
}

int Fs::unlink(const char* path, bool directory, const std::string& hide_as)
{
    if (File* gone = open_file(path, nullptr)) {
        // FUSE's last word on a hidden file, after its last close.
        if (!gone->opens)
            files_.erase(gone);
        return 0;
    }
    std::string remote;
    Entry e;
    int r = lookup_entry(path, true, &remote, &e, EACCES);
    if (r)
        return r;
    if (directory != e.directory)
        return directory ? -ENOTDIR : -EISDIR;
    if (directory) {
        const Dir* d = nullptr;
        if ((r = dirs_.list(remote, &d)))
            return r;
        if (!d->entries.empty())
            return -ENOTEMPTY;
    }
    File* f = files_.find(remote);
    // An open file lives on after its name is gone: first the bytes of the
    // server's copy that its cache file lacks.
    if (f && f->opens && f->on_server && (r = reader_.fetch(f, 0, std::min(f->size, f->remote_size))))
        return r;
    if (!(f && !f->on_server)) {
        if ((r = link_.ready()))
            return r;
        Status st = s_.remove(remote);
        if (!st)
            return link_.fail(st, directory ? ENOTEMPTY : EACCES);
    }
    dirs_.drop_entry(remote);
    if (directory)
        dirs_.forget_under(remote);
    if (f) {
        if (f->opens)
            files_.detach(f, hide_as);
        else
            files_.erase(f);
    }
    return 0;
}

int Fs::rename(const char* from_path, const char* to_path, unsigned flags)
{
    std::string from, to;
    int r = remote_of(from_path, &from);
    if (!r)
        r = remote_of(to_path, &to);
    if (r)
        return r;
    if ((r = refuse_change(from)) || (r = refuse_change(to)))
        return r;
    if ((r = refuse_name(from)) || (r = refuse_name(to)))
        return r;
    if (flags & RENAME_EXCHANGE)
        return -EINVAL;
    if (open_file(from_path, nullptr))
        return -EBUSY;   // a hidden file stays where FUSE put it
    // FUSE hides a file unlinked while open (also the target of a rename):
    // it is removed from the server and lives on here only.
    bool hides =
        remote_basename(to).rfind(kHiddenPrefix, 0) == 0 && upper(remote_parent(from)) == upper(remote_parent(to));
    if (File* f = files_.find(from); hides && f && f->opens)
        return unlink(from_path, false, to);
    // RENFR/RENTO stay on one drive, and a service may lead to any: mv copies.
    if (upper(from.substr(0, from.find('\\'))) != upper(to.substr(0, to.find('\\'))))
        return -EXDEV;
    if (!names_entry(from) || !names_entry(to))
        return -EACCES;
    Entry e, target;
    if ((r = find(from, &e)))
        return r;
    // What is still on its way to the server goes first, under the old name.
    File* moving = files_.find(from);
    if (moving && moving->dirty && (r = wb_.upload(moving)))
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
    if ((r = link_.ready()))
        return r;
    Status st = s_.rename(from, to);
    if (!st)
        return link_.fail(st, EACCES);
    dirs_.drop_entry(from);
    dirs_.put_entry(to, e);
    if (e.directory) {
        dirs_.forget_under(from);
        dirs_.forget_under(to);
    }
    // Cache files follow their names.
    files_.rename(from, to);
    return 0;
}

int Fs::chmod(const char* path, mode_t mode, fuse_file_info* fi)
{
    if (File* f = open_file(path, fi); f && f->removed)
        return 0;   // nothing on the server to change
    std::string remote;
    Entry e;
    int r = target(path, fi, true, &remote, &e);
    if (r)
        return r;
    unsigned a = e.attributes & kSettable;
    a = (mode & S_IWUSR) ? a & ~attr::ReadOnly : a | attr::ReadOnly;
    if (a == (e.attributes & kSettable))
        return 0;
    if (!names_entry(remote))
        return -EPERM;
    return wb_.set_attributes(remote, e, a);
}

int Fs::chown(uid_t uid, gid_t gid)
{
    // Everything belongs to the user who mounted; the server has no owners.
    if ((uid == static_cast<uid_t>(-1) || uid == getuid()) && (gid == static_cast<gid_t>(-1) || gid == getgid()))
        return 0;
    return -EPERM;
}

int Fs::utimens(const char* path, const timespec tv[2], fuse_file_info* fi)
{
    time_t t = time(nullptr);
    if (tv) {
        if (tv[1].tv_nsec == UTIME_OMIT)
            return 0;
        if (tv[1].tv_nsec != UTIME_NOW)
            t = tv[1].tv_sec;
    }
    if (File* f = open_file(path, fi); f && f->removed) {
        f->mtime = t;
        return 0;
    }
    std::string remote;
    Entry e;
    int r = target(path, fi, true, &remote, &e);
    if (r)
        return r;
    // The server dates files only; a directory's date is what its disk gives it.
    if (e.directory || !names_entry(remote))
        return 0;
    File* f = files_.find(remote);
    if (f && f->dirty) {
        f->mtime = t;   // the upload carries it
        return 0;
    }
    if ((r = link_.ready()))
        return r;
    Status st = s_.set_date(remote, date_from_time(t));
    if (!st)
        return link_.fail(st, EACCES);
    std::string date = dos_date(t);
    if (Entry* c = dirs_.cached_entry(remote)) {
        c->date = date;
        c->mtime = time_from_date(date);
    }
    if (f && f->remote_date == e.date) {
        f->remote_date = date;
        f->mtime = time_from_date(date);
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
    st->f_namemax = kMaxServerName;
    return 0;
}

int Fs::getxattr(const char* path, const char* name, char* value, size_t size)
{
    if (strcmp(name, kAttrName) != 0 || open_file(path, nullptr))
        return -ENODATA;   // an unlinked file has no attributes on the server
    std::string remote;
    Entry e;
    int r = lookup_entry(path, false, &remote, &e, ENODATA);
    if (r)
        return r;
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
    if (open_file(path, nullptr))
        return 0;   // unlinked: nothing on the server to change
    std::string remote;
    Entry e;
    int r = lookup_entry(path, true, &remote, &e, EPERM);
    if (r)
        return r;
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
    return wb_.set_attributes(remote, e, static_cast<unsigned>(v));
}

int Fs::listxattr(const char* path, char* list, size_t size)
{
    std::string remote;
    int r = remote_of(path, &remote);
    if (r)
        return r;
    if (!names_entry(remote) || files_.find_detached(remote))
        return 0;
    size_t len = strlen(kAttrName) + 1;
    if (size == 0)
        return static_cast<int>(len);
    if (size < len)
        return -ERANGE;
    memcpy(list, kAttrName, len);
    return static_cast<int>(len);
}

// ---- the FUSE table ---------------------------------------------------------


namespace {

Fs& fs() { return *static_cast<Fs*>(fuse_get_context()->private_data); }

// The last line of defence: a request that throws fails alone, said in the
// log, and the mount goes on serving.
template <class Op>
int guarded(const char* what, Op op)
{
    try {
        fs().settle();
        return op();
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    } catch (const std::exception& e) {
        fs().say(std::string(what) + " failed: " + e.what());
        return -EIO;
    }
}

void* op_init(fuse_conn_info* conn, fuse_config* cfg)
{
    (void)conn;
    cfg->use_ino = 0;
    // A file unlinked while open is renamed to a hidden name that the
    // mount keeps to itself (see rename): requests that come without its
    // handle (fstat, fchmod, fgetxattr, fstatvfs) still find it by that.
    cfg->hard_remove = 0;
    cfg->nullpath_ok = 1;   // requests on an open file come with its handle and no path
    cfg->entry_timeout = cfg->attr_timeout = 1.0;
    cfg->negative_timeout = 0;
    return fuse_get_context()->private_data;
}

} // namespace

fuse_operations make_ops()
{
    fuse_operations ops{};
    ops.init = op_init;
    ops.getattr = [](const char* p, struct stat* st, fuse_file_info* fi) {
        return guarded("getattr", [&] { return fs().getattr(p, st, fi); });
    };
    ops.opendir = [](const char* p, fuse_file_info* fi) {
        return guarded("opendir", [&] { return fs().opendir(p, fi); });
    };
    ops.readdir = [](const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
        return guarded("readdir", [&] { return fs().readdir(fi, buf, fill); });
    };
    ops.releasedir = [](const char*, fuse_file_info* fi) { return fs().releasedir(fi); };
    ops.open = [](const char* p, fuse_file_info* fi) {
        return guarded("open", [&] { return fs().open(p, fi, false); });
    };
    ops.create = [](const char* p, mode_t, fuse_file_info* fi) {
        return guarded("create", [&] { return fs().open(p, fi, true); });
    };
    ops.read = [](const char*, char* buf, size_t n, off_t off, fuse_file_info* fi) {
        return guarded("read", [&] { return fs().read(fi, buf, n, off); });
    };
    ops.write = [](const char*, const char* buf, size_t n, off_t off, fuse_file_info* fi) {
        return guarded("write", [&] { return fs().write(fi, buf, n, off); });
    };
    ops.flush = [](const char*, fuse_file_info* fi) { return guarded("flush", [&] { return fs().flush(fi); }); };
    ops.fsync = [](const char*, int, fuse_file_info* fi) { return guarded("fsync", [&] { return fs().flush(fi); }); };
    ops.release = [](const char*, fuse_file_info* fi) { return guarded("release", [&] { return fs().release(fi); }); };
    ops.truncate = [](const char* p, off_t size, fuse_file_info* fi) {
        return guarded("truncate", [&] { return fs().truncate(p, size, fi); });
    };
    ops.mkdir = [](const char* p, mode_t) { return guarded("mkdir", [&] { return fs().mkdir(p); }); };
    ops.rmdir = [](const char* p) { return guarded("rmdir", [&] { return fs().unlink(p, true); }); };
    ops.unlink = [](const char* p) { return guarded("unlink", [&] { return fs().unlink(p, false); }); };
    ops.rename = [](const char* a, const char* b, unsigned flags) {
        return guarded("rename", [&] { return fs().rename(a, b, flags); });
    };
    ops.chmod = [](const char* p, mode_t mode, fuse_file_info* fi) {
        return guarded("chmod", [&] { return fs().chmod(p, mode, fi); });
    };
    // A regular file made by mknod(2) goes to create; everything else is refused.
    ops.mknod = [](const char* p, mode_t, dev_t) { return guarded("mknod", [&] { return fs().refuse_node(p); }); };
    ops.symlink = [](const char*, const char* p) { return guarded("symlink", [&] { return fs().refuse_node(p); }); };
    ops.link = [](const char*, const char* p) { return guarded("link", [&] { return fs().refuse_node(p); }); };
    ops.chown = [](const char*, uid_t u, gid_t g, fuse_file_info*) { return fs().chown(u, g); };
    ops.utimens = [](const char* p, const timespec tv[2], fuse_file_info* fi) {
        return guarded("utimens", [&] { return fs().utimens(p, tv, fi); });
    };
    ops.statfs = [](const char*, struct statvfs* st) { return fs().statfs(st); };
    ops.getxattr = [](const char* p, const char* n, char* v, size_t s) {
        return guarded("getxattr", [&] { return fs().getxattr(p, n, v, s); });
    };
    ops.setxattr = [](const char* p, const char* n, const char* v, size_t s, int) {
        return guarded("setxattr", [&] { return fs().setxattr(p, n, v, s); });
    };
    ops.listxattr = [](const char* p, char* l, size_t s) {
        return guarded("listxattr", [&] { return fs().listxattr(p, l, s); });
    };
    ops.removexattr = [](const char*, const char*) { return -ENOTSUP; };
    return ops;
}

} // namespace client::mount
