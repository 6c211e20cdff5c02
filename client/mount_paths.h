// mount_paths: what the mount's requests share that needs no server: the
// remote path a path of the mount names, the lengths the server can take,
// and the one mapping of a result to an errno value.
#pragma once
#include <string>

#include "client/session.h"

namespace client::mount {

// Attribute bits a user may set; read-only, hidden, system, archive.
constexpr unsigned kSettable = attr::ReadOnly | attr::Hidden | attr::System | attr::Archive;

// The remote path of a path of the mount: "/" → "", "/C" → "C:\",
// "/C/DOC/A.TXT" → "C:\DOC\A.TXT", "/DATA/X" → "DATA\X". 0, or -EINVAL
// for a name holding the server's separator.
int remote_of(const char* path, std::string* remote);
// The longest paths and names the server takes, in its bytes: a command's
// argument (kMaxArgument) holds the leading backslash, the path and a NUL;
// a name has at least "C:\" before it; the server's disk keeps names of up
// to 255 bytes of UTF-8.
constexpr size_t kMaxServerPath = kMaxArgument - 2;
constexpr size_t kMaxServerName = kMaxServerPath - 3;
constexpr size_t kMaxHostName = 255;
// -ENAMETOOLONG when a remote path, in the server's character set (wire,
// without the leading backslash), or its last name, here in the local one
// (local_name), is longer than the server takes; else 0.
int check_lengths(const std::string& wire, const std::string& local_name);
// Whether a failure means the line broke (rather than the server saying no).
bool line_trouble(const Status& st);
// The errno value of a result: 0 for success, -failed for the server's
// 'U' (what that means depends on the request), -EIO for a broken line.
int errno_for(const Status& st, int failed);

} // namespace client::mount
