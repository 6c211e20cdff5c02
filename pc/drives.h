// drives: what DOS learns about drive letters from the network redirector and
// the CD-ROM extension, answered for the mapped drives from the host's mount
// table (/proc/self/mountinfo): a drive whose directory lies on a network file
// system is a redirection whose network name is the mount source; one on
// iso9660 or udf is a CD-ROM drive. Tests may point the mount table elsewhere
// or replace the answers wholesale. This is the host side; the DOS calls are
// in platform/drives.h.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>
#include "platform/drives.h"

namespace pc {

enum class MountKind { Local, Network, CdRom };

struct MountAnswer {
    MountKind kind = MountKind::Local;
    std::string fstype;         // file system type of the mount holding the directory
    std::string source;         // its mount source (the network name of a network drive)
};

// What the host directory lies on, by the mount table; Local when unknown.
MountAnswer mount_of(const std::string& host_dir);

// The mount table read by mount_of; "" restores /proc/self/mountinfo.
void drives_set_mount_table(const std::string& path);

// Answers that replace the host's wholesale, for tests.
struct DriveAnswers {
    std::vector<std::pair<std::string, std::string>> redirections; // local name, network name
    std::string cdroms;          // CD-ROM letters, e.g. "D" or "EF"
};
// Uses the given answers (copied) until called with null.
void drives_fake(const DriveAnswers* answers);

} // namespace pc
