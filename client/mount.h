// mount: the server's drives as a local file system (FUSE). The top level
// holds one directory per drive letter and one per service alias; below
// them the server's own directories. One session carries every request, one
// at a time, for the life of the mount.
#pragma once
#include <istream>
#include <string>
#include <vector>

#include "client/session.h"

namespace client {

struct MountOptions {
    std::string mountpoint;
    std::string line;                   // shown as the mount's source
    bool read_only = false;             // -o ro: every change fails with EROFS
    double cache_seconds = 600;         // -o cache=SECONDS: the longest a listing is trusted
    bool verify = false;                // -o verify: on open, a cached copy is checked against the server's
    bool foreground = false;            // -f
    bool debug = false;                 // -d: FUSE's own trace of the requests, in the foreground
    std::vector<std::string> fuse_options;   // any other -o option, handed to FUSE
};

// Splits one -o argument ("ro,cache=10,allow_other") into o. False with
// *error for a bad value.
bool parse_mount_options(const std::string& text, MountOptions* o, std::string* error);

// The exit status of a mount that ended with data it could not send to
// the server (kept in the cache directory's unsent/).
constexpr int kMountUndelivered = 3;

// Mounts and serves until the file system is unmounted (or, in the
// foreground, until Ctrl-C). Returns the exit status: 0, 1 when it could
// not mount or ended for a reason it has said, kMountUndelivered.
int run_mount(Session& s, const MountOptions& o);

// The id of the comdrive mount at mountpoint in a mountinfo listing (the
// last one there), "" when there is none, so that the loop sees a lazy
// unmount (which the kernel reports only once the last open file is closed).
std::string mount_id(std::istream& mountinfo, const std::string& mountpoint);

// Unmounts a comdrive mount, also one with files still open (it is then
// detached at once and the mount's process ends). Returns the exit status.
int run_umount(const std::string& mountpoint);

} // namespace client
