// protocol: the pure parts of the wire protocol as the client sees them:
// command letters and answer bytes, building and checking blocks, parsing
// size blocks and listing lines, date conversion to and from host time, and
// the writing of remote DOS paths in their wire form.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/protocol.h"

namespace client {

// Command letters, block letters and answer bytes: the protocol's.
namespace cmd = wire::cmd;
namespace ans = wire::ans;

using wire::kHeaderSize;
using wire::kMaxBody;
using wire::kTypeHeader;
constexpr size_t kMaxArgument = 259;     // the server's argument buffer, NUL included
constexpr size_t kOldRenameFrom = 79;    // the rename source a server for a real PC kept at most; ours takes any argument

// Builds a whole block: header, and when body is not empty, the body and its CRC.
std::vector<uint8_t> build_block(uint8_t command, const uint8_t* body, size_t length, uint8_t seq = 0);
std::vector<uint8_t> build_block(uint8_t command, std::string_view text_with_nul);

// A checked header.
struct Header {
    uint8_t type = 0;
    uint8_t command = 0;
    size_t body_length = 0;   // 0 for block lengths 8 to 10
};
// Checks 8 header bytes: the marks, the type rule (type 'H', or command 'b'),
// the CRC and the block length. Nothing when the header is bad.
std::optional<Header> parse_header(const uint8_t* h);
// Position 0 to 5 where a header seems to start ("F" "T", then an 'H' type
// or a 'b' command), or -1. Used to resynchronise after stray bytes.
int find_header_start(const uint8_t* h, size_t count);
// The CRC of a body as it must follow the body on the wire.
uint16_t body_crc(const uint8_t* body, size_t length);

// The command text of a command: the argument and its terminating NUL.
std::string argument(std::string_view text);

// The size block: "size" or "size TAB YYYYMMDDhhmmss", with its NUL.
struct SizeInfo {
    int64_t size = -1;           // -1 for a listing
    std::string date;            // the 14 digits, empty when none came
    time_t mtime = 0;            // the date as host time (local time), 0 when none
};
std::optional<SizeInfo> parse_size_block(const uint8_t* body, size_t length);
std::string format_size_block(uint64_t size, const std::string& date);

// CHECKSUM: the argument is the wire path and its NUL, then the range's
// length in decimal digits and a NUL when one is given (UINT64_MAX: none, to
// the end of the file). The answer block: "crc TAB length TAB size TAB date",
// the CRC-32 in 8 hexadecimal digits, the range's real length, the file's
// size and date.
std::string checksum_argument(const std::string& wire, uint64_t length);
struct ChecksumInfo {
    uint32_t crc = 0;
    uint64_t length = 0;         // of the range, cut at the file's end
    uint64_t size = 0;           // the whole file
    std::string date;            // 14 digits, empty when none came
};
std::optional<ChecksumInfo> parse_checksum_block(const uint8_t* body, size_t length);
// The CRC-32 of zlib over a buffer, continuing crc (0 to start).
uint32_t crc32_of(const uint8_t* data, size_t count, uint32_t crc = 0);

// One entry of a listing.
struct Entry {
    std::string name;            // without the trailing "\" of a directory
    bool directory = false;
    uint64_t size = 0;
    std::string date;            // 14 digits as sent
    time_t mtime = 0;            // the date as host time
    unsigned attributes = 0;     // DOS attribute byte
    bool drive = false;          // a root listing line "C:\"
    bool service = false;        // a root listing line "NAME\"
    bool unconverted = false;    // name holds the server's bytes: they are not text of the local
                                 // character set (a session with the wrong --charset)
};
// The size a listing line gives a file too large for the protocol's 32-bit
// sizes (4 GiB or more): the server cannot say more.
constexpr uint64_t kTooLarge = 0xFFFFFFFFull;
// What a listing may hold: a line (a name fits a 259-byte command argument,
// so a real one stays far below) and entries (a FAT directory holds 65535).
constexpr size_t kMaxListingLine = 1024;
constexpr size_t kMaxListingEntries = 100000;

// Parses one listing line (without CR LF). Nothing for a line that does not
// have the form; root listing lines give drives and services (a drive line
// may carry the fields of a file line, for its attributes).
std::optional<Entry> parse_listing_line(std::string_view line, bool root);

// Takes listing text as it arrives, in pieces of any length, and parses it
// line by line; bad lines are skipped and counted. It stops with an error
// once a line grows past kMaxListingLine or the entries past
// kMaxListingEntries, so an endless listing costs bounded memory.
class ListingParser {
public:
    explicit ListingParser(bool root) : root_(root) {}
    // False (with *error) when the limits are passed; nothing more is taken then.
    bool feed(std::string_view text, std::string* error);
    // The last line, which may come without CR LF.
    bool finish(std::string* error);
    std::vector<Entry>& entries() { return entries_; }
    size_t bad() const { return bad_; }

private:
    bool take_line(std::string_view line, std::string* error);
    bool root_;
    std::string partial_;   // a line not ended yet
    std::vector<Entry> entries_;
    size_t bad_ = 0;
};

// The entry of that name: an exact match, else the first whose name differs
// in letter case only (as DOS matches names); null when none.
const Entry* entry_named(const std::vector<Entry>& entries, std::string_view name);

// Splits listing text into lines and parses them; bad lines are skipped and
// counted in *bad when given. Text past the limits is left out.
std::vector<Entry> parse_listing(std::string_view text, bool root, size_t* bad = nullptr);

// Date strings and host time. The server's dates are local time in steps of
// two seconds.
std::string date_from_time(time_t t);
// 0 when the text is not 14 digits of a date from 1980 on.
time_t time_from_date(const std::string& date);
// True when text is 14 digits that name a date the protocol can carry.
bool valid_date(std::string_view text);

// Remote paths. Users write DOS paths with "\" or "/" (C:\DOC\A.TXT,
// c:/doc/a.txt, C:, a service name); the wire form puts a backslash in front
// of the path: \C:\DOC\A.TXT. Relative paths are taken from cwd, which is
// itself a normalised path ("\" for the root, "C:\DIR" otherwise).
// normalize() gives the user form without the leading backslash: "" for the
// root, "C:\" for a drive root, "C:\DOC\A.TXT", "NAME" or "NAME\SUB" for a
// service. Nothing for a path that climbs above the root.
std::optional<std::string> normalize_remote(std::string_view path, std::string_view cwd = "");
std::string wire_path(const std::string& normalized);        // "\" + normalized
std::string remote_join(const std::string& dir, const std::string& name);
std::string remote_parent(const std::string& normalized);
std::string remote_basename(const std::string& normalized);
// True for "C:\DOC", false for "", "C:\" and services.
bool has_drive(const std::string& normalized);
// True for an entry below a drive or a service ("C:\DOC", "DOCS\A.TXT"),
// which the server can change; false for "", "C:\" and "DOCS" itself.
bool names_entry(const std::string& normalized);

// DOS masks: "*" any run of characters, "?" any one, letter case ignored;
// "*.*" matches every name and a mask ending in "." names without a dot.
bool is_mask(std::string_view name);
bool mask_match(std::string_view mask, std::string_view name);

// Attribute bits and their letters (r h s a).
namespace attr {
constexpr unsigned ReadOnly = 0x01, Hidden = 0x02, System = 0x04, Label = 0x08, Directory = 0x10,
                   Archive = 0x20;
}
std::string attribute_letters(unsigned attributes);   // "r-s-" style: "rhsa" with '-' for unset

} // namespace client
