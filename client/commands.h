// commands: what the command line and the shell do with a session: local
// files and trees on one side, the server's on the other, progress on a
// terminal, and the output of listings.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "client/session.h"
#include "client/transfer.h"

namespace client {

struct TransferOptions {
    bool resume = false;      // -c: continue a partial file (RESTART)
    bool overwrite = false;   // -f: replace an existing remote file (OVERWRITE)
    bool recursive = false;   // -r: a whole directory tree
    bool progress = false;    // show progress on standard error
    bool verify = false;      // --verify: compare the whole file's checksum after the transfer
};

// The sums of a command that moves files, for its closing line.
struct TransferTotals {
    unsigned files = 0;
    unsigned directories = 0;
    uint64_t bytes = 0;
};

// Downloads remote (a file, or with recursive a directory) to local. When
// local is an existing directory, or empty, the remote name goes inside it.
Status get_command(Session& s, const std::string& remote, const std::string& local, const TransferOptions& o,
                   TransferTotals* totals);
// Uploads local (a file, or with recursive a directory) to remote. When
// remote is empty or names a directory (ends in "\" or "/", or is a drive
// root), the local name goes inside it.
Status put_command(Session& s, const std::string& local, const std::string& remote, const TransferOptions& o,
                   TransferTotals* totals);

// The CRC-32 of length bytes of a local file from offset; false with *error
// when they cannot all be read.
bool local_crc32(int fd, uint64_t offset, uint64_t length, uint32_t* crc, std::string* error);

// sum: prints "CRC SIZE NAME" for a remote file, the CRC-32 in decimal, as
// cksum -a crc32b prints a local one.
Status sum_command(Session& s, const std::string& path, FILE* out);

// Prints a listing: names only, or with long the attributes, size and date.
void print_listing(FILE* out, const std::vector<Entry>& entries, bool long_form);
// "2001-03-05 07:08:06" from 14 digits; the digits as they are otherwise.
std::string pretty_date(const std::string& date);

// attrib: applies "+r", "-h", "+rs" and the like to the current attributes.
// False when a change is not of that form.
bool apply_attribute_changes(unsigned current, const std::vector<std::string>& changes, unsigned* result);

// ls: lists a directory; a path that names a file shows that file's line.
// entries gets the listing of a directory (for a completion cache).
Status ls_command(Session& s, const std::string& path, bool long_form, FILE* out,
                  std::vector<Entry>* entries = nullptr);

// Puts a 'U' or 'I' into words where the listings tell why: "no such folder
// C:\NEW", "directory not empty", "read-only file", "drive C: is read-only
// on the server" (the top level's attributes), and for a 'U' that none of
// them explains, that the server refused the command. target is the path a
// change lands on when it is not normalized (the target of cp).
Status explain_failure(Session& s, const std::string& normalized, Status st, const std::string& target = "");

} // namespace client
