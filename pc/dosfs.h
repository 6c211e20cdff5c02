// dosfs (host side): the drive table behind the DOS file services, the stored
// attribute format, and the count of reads. The DOS calls are in platform/dosfs.h.
#pragma once
#include <cstddef>
#include <string>
#include "platform/dosfs.h"

namespace pc {
// Drive table of the host: letter 'A'..'Z' -> host directory. Returns false
// with a reason when the directory cannot be opened.
bool dosfs_map_drive(char letter, const std::string& host_dir, std::string* error);
void dosfs_unmap_all();   // also serves again what dosfs_never_serve kept back
// Keeps a host file from every client: by its inode (and, for a link, what
// it leads to), and by its name in its directory, whether it exists yet or not.
void dosfs_never_serve(const std::string& host_path);
// The host directory behind a letter, or "" when it is not mapped.
std::string dosfs_drive_dir(char letter);

// The stored attribute value (extended attribute user.DOSATTRIB): the hex
// text form "0x20" and the versioned binary form that follows a NUL. False
// when the value is damaged or carries no attribute; it then counts as absent.
bool dosfs_parse_dosattrib(const void* value, size_t len, unsigned* attrib);

// Reads served so far: a program that reads files between its looks at the
// keyboard is busy, not idle (kbhit).
unsigned dosfs_reads();
}
