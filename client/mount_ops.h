// mount_ops: the FUSE requests. A path of the mount names a remote path
// (the top level holds the drive letters and the service aliases), a
// lookup or an attribute comes from the parent's listing, and a failure
// becomes an errno value in one place. The caches, the reader and the
// write-back below do the work.
#pragma once
#include <set>
#include <string>

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 31
#endif
#include <fuse.h>

#include "client/mount.h"
#include "client/mount_dircache.h"
#include "client/mount_filecache.h"
#include "client/mount_link.h"
#include "client/mount_paths.h"
#include "client/mount_reader.h"
#include "client/mount_writeback.h"

namespace client::mount {

class Fs {
public:
    Fs(Session& s, const MountOptions& o);

    bool make_cache_dir(std::string* error) { return files_.make_dir(error); }
    void set_idle_fds(size_t n) { files_.set_idle_fds(n); }
    // Sends what is still waiting; the number of files that could not be
    // sent, kept in the cache directory.
    int finish() { return wb_.finish(); }
    void say(const std::string& text) { link_.say(text); }

    // The request handlers; each returns 0 or a negative errno. One that
    // gets an open file's handle works through it, whatever the path (none
    // for a file unlinked while open).
    int getattr(const char* path, struct stat* st, fuse_file_info* fi);
    int opendir(const char* path, fuse_file_info* fi);
    int readdir(fuse_file_info* fi, void* buf, fuse_fill_dir_t fill);
    int releasedir(fuse_file_info* fi);
    int open(const char* path, fuse_file_info* fi, bool create);
    int read(fuse_file_info* fi, char* buf, size_t n, off_t off);
    int write(fuse_file_info* fi, const char* buf, size_t n, off_t off);
    int flush(fuse_file_info* fi);
    int release(fuse_file_info* fi);
    int truncate(const char* path, off_t size, fuse_file_info* fi);
    int mkdir(const char* path);
    // hide_as: the hidden name FUSE keeps an open file under (see rename).
    int unlink(const char* path, bool directory, const std::string& hide_as = "");
    int rename(const char* from, const char* to, unsigned flags);
    // mknod of anything but a file, symlink and link: EPERM once the name is one the mount could make.
    int refuse_node(const char* path);
    int chmod(const char* path, mode_t mode, fuse_file_info* fi);
    int chown(uid_t uid, gid_t gid);
    int utimens(const char* path, const timespec tv[2], fuse_file_info* fi);
    int statfs(struct statvfs* st);
    int getxattr(const char* path, const char* name, char* value, size_t size);
    int setxattr(const char* path, const char* name, const char* value, size_t size);
    int listxattr(const char* path, char* list, size_t size);

    // For the loop: the open stream, and the work between requests.
    bool streaming() const { return reader_.streaming(); }
    bool held() const { return reader_.held(); }
    int line_fd() { return s_.line().fd(); }
    // Between requests; a failure is said and the mount goes on.
    void pump();
    // Empties the caches when the line has come back since the last request.
    void settle();
    void tick();

private:
    // The server's listing of a directory as the mount shows it.
    int list_remote(const std::string& remote, std::vector<Entry>* entries);
    int find(const std::string& remote, Entry* e);
    int lookup(const char* path, bool change, std::string* remote, Entry* e);
    int lookup_entry(const char* path, bool change, std::string* remote, Entry* e, int not_entry);
    // lookup() for a request that may come with an open file's handle.
    int target(const char* path, fuse_file_info* fi, bool change, std::string* remote, Entry* e);
    // remote_of() for a request that changes the path: EROFS where none may.
    int to_changed(const char* path, std::string* remote);
    int refuse_change(const std::string& remote);
    int refuse_name(const std::string& remote);
    bool drive_read_only(const std::string& remote);
    void overlay(const std::string& remote, Entry* e);
    // The stat of an entry; without write bits when it is read-only, at the
    // top level, or on a read-only drive.
    void fill_stat(const Entry& e, bool top, bool ro_drive, struct stat* st);
    int cut_file(File* f, uint64_t size);
    File* handle(fuse_file_info* fi) { return reinterpret_cast<File*>(fi->fh); }
    // The open file a request is about: its handle's, or one unlinked while
    // open that the path names by its hidden name; nullptr for neither.
    File* open_file(const char* path, fuse_file_info* fi);

    Session& s_;
    MountOptions o_;
    time_t started_;
    Link link_;
    FileCache files_;
    DirCache dirs_;
    Reader reader_;
    WriteBack wb_;
    std::set<std::string> unconverted_said_;   // names not listed, each logged once
    bool stale_ = false;   // the line came back: the caches go before the next request
};

// The FUSE operations table over the Fs that is the session's private data.
fuse_operations make_ops();

} // namespace client::mount
