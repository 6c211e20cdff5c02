// drives: what DOS learns about drive letters from the network redirector and
// the CD-ROM extension, answered for the mapped drives from the host's mount
// table (/proc/self/mountinfo): a drive whose directory lies on a network file
// system is a redirection whose network name is the mount source; one on
// iso9660 or udf is a CD-ROM drive. Tests may point the mount table elsewhere
// or replace the answers wholesale.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// int 21h function 5F02h: entry `index` of the redirection list. local and
// network receive NUL-terminated texts of up to 127 characters (128-byte
// buffers). Returns 0, or 18 (no more files) when there is no such entry.
int dos_get_redirection(unsigned index, char* local, char* network);

// int 2Fh function 1500h: the number of CD-ROM drive letters and the first
// of them (0 = A). Both 0 when there are none.
void cdrom_install_check(unsigned* count, unsigned* first);

// int 2Fh function 150Dh: the CD-ROM drive letters (0 = A) in ascending order
// into units (room for 26); returns how many.
unsigned cdrom_drive_letters(uint8_t* units);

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
