// protocol: blocks, size blocks, listing lines, dates and remote paths.
// The block layout, the CRCs and the date strings are the protocol library's,
// as the server's are.
//
// Divisions: blocks, size blocks, listings, dates, remote paths.
#include "client/protocol.h"

#include <cctype>
#include <cstring>
#include <strings.h>

#include "wire/crc.h"
#include "wire/dostime.h"

namespace client {

namespace {

bool all_digits(std::string_view s)
{
    // An empty field is not a number, and a sign or a space is refused like a letter.
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool parse_u64(std::string_view s, uint64_t* out)
{
    // Nineteen digits are at most 9999999999999999999, which is below 2^64, so the sum below
    // cannot overflow. On failure *out is left untouched.
    if (!all_digits(s) || s.size() > 19)
        return false;
    uint64_t v = 0;
    for (char c : s)
        v = v * 10 + static_cast<uint64_t>(c - '0');
    *out = v;
    return true;
}

bool is_drive_component(std::string_view c)
{
    return c.size() == 2 && c[1] == ':' && std::isalpha(static_cast<unsigned char>(c[0]));
}

} // namespace

// ---- blocks -----------------------------------------------------------------

uint16_t body_crc(const uint8_t* body, size_t length)
{
    return wire::body_crc(body, length);
}

std::vector<uint8_t> build_block(uint8_t command, const uint8_t* body, size_t length, uint8_t seq)
{
    // A body that is too long is cut without a word to the caller; the header's length and the CRC
    // are then those of the cut body.
    if (length > kMaxBody)
        length = kMaxBody;
    // The two extra bytes are the body's CRC. A block without a body is the header alone and
    // carries none.
    std::vector<uint8_t> b(kHeaderSize + (length ? length + 2 : 0));
    wire::encode_header(b.data(), command, length, seq);
    if (length) {
        memcpy(b.data() + kHeaderSize, body, length);
        wire::put_be16(b.data() + kHeaderSize + length, body_crc(body, length));
    }
    return b;
}

// The text goes out at its full size, so it must already hold its closing NUL, as argument() and
// format_size_block() leave it.
std::vector<uint8_t> build_block(uint8_t command, std::string_view text_with_nul)
{
    return build_block(command, reinterpret_cast<const uint8_t*>(text_with_nul.data()), text_with_nul.size());
}

std::optional<Header> parse_header(const uint8_t* h)
{
    wire::Header w = wire::decode_header(h);
    // Nothing is taken from a header that fails its check, so a caller never sees a body length
    // read from a damaged one.
    if (!w.good())
        return std::nullopt;
    Header hd;
    hd.type = w.type;
    hd.command = w.command;
    hd.body_length = w.body_length();
    return hd;
}

int find_header_start(const uint8_t* h, size_t count)
{
    return wire::find_header(h, count);
}

// The NUL counts in the string's size, so arguments can be put one after another, as
// checksum_argument does, and build_block sends the NULs too.
std::string argument(std::string_view text)
{
    std::string s(text);
    s.push_back('\0');
    return s;
}

// ---- size blocks ------------------------------------------------------------

// A block's text: its body up to the first NUL.
std::string_view block_text(const uint8_t* body, size_t length)
{
    std::string_view text(reinterpret_cast<const char*>(body), length);
    // Without a NUL find gives npos, and substr then keeps the whole body.
    return text.substr(0, text.find('\0'));
}

std::optional<SizeInfo> parse_size_block(const uint8_t* body, size_t length)
{
    std::string_view text = block_text(body, length);
    SizeInfo info;
    size_t tab = text.find('\t');
    // Without a tab the whole text is the size, and the date stays empty.
    std::string_view num = text.substr(0, tab);
    // This has to be tested before parse_u64, which takes digits only and would refuse the sign.
    if (num == "-1") {
        info.size = -1;
    } else {
        uint64_t v;
        // Sizes stop at 4294967295, the largest 32-bit value; a larger one makes the whole block
        // invalid.
        if (!parse_u64(num, &v) || v > 0xFFFFFFFFull)
            return std::nullopt;
        info.size = static_cast<int64_t>(v);
    }
    if (tab != std::string_view::npos) {
        std::string_view date = text.substr(tab + 1);
        // A date that is not valid is dropped, and the size still counts.
        if (valid_date(date)) {
            info.date = std::string(date);
            info.mtime = time_from_date(info.date);
        }
    }
    return info;
}

std::string format_size_block(uint64_t size, const std::string& date)
{
    std::string s = std::to_string(size);
    if (!date.empty()) {
        s.push_back('\t');
        s += date;
    }
    s.push_back('\0');
    return s;
}

std::string checksum_argument(const std::string& wire, uint64_t length)
{
    std::string a = argument(wire);
    // UINT64_MAX stands for no length, and the argument is then left out. A length of 100 adds
    // "100" and a NUL after the path's own NUL.
    if (length != UINT64_MAX) {
        a += std::to_string(length);
        a.push_back('\0');
    }
    return a;
}

std::optional<ChecksumInfo> parse_checksum_block(const uint8_t* body, size_t length)
{
    std::string_view text = block_text(body, length);
    std::string_view f[4];
    for (int i = 0; i < 4; ++i) {
        // The first three fields must each end in a tab, or the block is refused. The fourth takes
        // all that is left, further tabs included.
        size_t tab = i < 3 ? text.find('\t') : text.size();
        if (tab == std::string_view::npos)
            return std::nullopt;
        f[i] = text.substr(0, tab);
        // For the last field tab is text.size(), so tab + 1 would be past the end and substr would
        // throw; min keeps it at the end.
        text = text.substr(std::min(tab + 1, text.size()));
    }
    ChecksumInfo info;
    // With exactly eight hex digits stoul below cannot throw, and its result fits in 32 bits.
    if (f[0].size() != 8 || f[0].find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
        return std::nullopt;
    info.crc = static_cast<uint32_t>(std::stoul(std::string(f[0]), nullptr, 16));
    // The checksum cannot cover more bytes than the file has, so a length above the size marks the
    // block as bad.
    if (!parse_u64(f[1], &info.length) || !parse_u64(f[2], &info.size) || info.size > 0xFFFFFFFFull ||
        info.length > info.size)
        return std::nullopt;
    if (valid_date(f[3]))
        info.date = std::string(f[3]);
    return info;
}

uint32_t crc32_of(const uint8_t* data, size_t count, uint32_t crc)
{
    return wire::crc32(data, count, crc);
}

// ---- listings ---------------------------------------------------------------

namespace {

// A root listing line names a drive ("C:\") or a service ("NAME\"); the
// attributes, where the line carries fields, are its last one.
std::optional<Entry> root_entry(std::string_view name, std::string_view attributes)
{
    // At least one character must stand before the backslash, so "\" alone is no entry.
    if (name.size() < 2 || name.back() != '\\')
        return std::nullopt;
    name.remove_suffix(1);
    Entry e;
    e.directory = true;
    e.attributes = attr::Directory;
    if (!attributes.empty()) {
        uint64_t a;
        if (!parse_u64(attributes, &a) || a > 255)
            return std::nullopt;
        // The bits are added to Directory, so a root entry remains a directory whatever the line
        // says.
        e.attributes |= static_cast<unsigned>(a);
    }
    if (is_drive_component(name)) {
        e.drive = true;
        // The letter is made a capital as in normalize_remote, so a drive listed as "c:\" gets the
        // name "C:" that the paths use.
        e.name = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])))) + ":";
    } else {
        e.service = true;
        e.name = std::string(name);
    }
    return e;
}

} // namespace

std::optional<Entry> parse_listing_line(std::string_view line, bool root)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    if (line.empty())
        return std::nullopt;
    if (root) {
        size_t tab = line.find('\t');
        if (tab == std::string_view::npos)
            return root_entry(line, "");
        // The name ends at the first tab and the attributes start after the last one; fields
        // between them are not looked at.
        return root_entry(line.substr(0, tab), line.substr(line.rfind('\t') + 1));
    }
    Entry e;
    std::string_view f[4];
    // The fields are name, size, date and attributes, in that order. The first three must each end
    // in a tab.
    for (int i = 0; i < 3; ++i) {
        size_t tab = line.find('\t');
        if (tab == std::string_view::npos)
            return std::nullopt;
        f[i] = line.substr(0, tab);
        line.remove_prefix(tab + 1);
    }
    f[3] = line;
    // A tab in the last field means a fifth field, and the line is refused.
    if (f[0].empty() || f[3].find('\t') != std::string_view::npos)
        return std::nullopt;
    uint64_t size, attributes;
    if (!parse_u64(f[1], &size) || !parse_u64(f[3], &attributes) || attributes > 255)
        return std::nullopt;
    e.name = std::string(f[0]);
    e.size = size;
    e.attributes = static_cast<unsigned>(attributes);
    // A closing backslash marks a directory and is not part of the name. A name of "\" alone
    // becomes empty here and is refused below.
    if (e.name.back() == '\\') {
        e.name.pop_back();
        e.directory = true;
    }
    // Either sign is enough: the backslash or the attribute bit. An entry known by its backslash
    // alone does not get the bit added.
    if (e.attributes & attr::Directory)
        e.directory = true;
    if (e.name.empty())
        return std::nullopt;
    // An entry with a bad date is kept, without the date.
    if (valid_date(f[2])) {
        e.date = std::string(f[2]);
        e.mtime = time_from_date(e.date);
    }
    return e;
}

// Only a listing over the entry limit returns false. A line that cannot be parsed is counted in
// bad_ and the listing goes on; an empty one is not counted.
bool ListingParser::take_line(std::string_view line, std::string* error)
{
    while (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (line.empty())
        return true;
    auto e = parse_listing_line(line, root_);
    if (!e) {
        ++bad_;
        return true;
    }
    // The limit is tested only when a good entry is about to be added, so exactly
    // kMaxListingEntries are accepted.
    if (entries_.size() >= kMaxListingEntries) {
        *error = "the listing has more than " + std::to_string(kMaxListingEntries) + " entries";
        return false;
    }
    entries_.push_back(std::move(*e));
    return true;
}

// The text may be cut anywhere, even inside a line: the unfinished end waits in partial_ for the
// next call. "AB" and then "C\n" give the one line "ABC". After the last piece finish() must be
// called.
bool ListingParser::feed(std::string_view text, std::string* error)
{
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view piece = text.substr(0, nl);
        // Tested before anything is appended, so partial_ cannot grow past kMaxListingLine even if
        // no newline ever comes.
        if (partial_.size() + piece.size() > kMaxListingLine) {
            *error = "a listing line is longer than " + std::to_string(kMaxListingLine) + " bytes";
            return false;
        }
        if (nl == std::string_view::npos) {
            partial_.append(piece);
            return true;
        }
        text.remove_prefix(nl + 1);
        bool ok;
        // A line that lies whole in this piece is parsed where it is, without a copy.
        if (partial_.empty()) {
            ok = take_line(piece, error);
        } else {
            partial_.append(piece);
            ok = take_line(partial_, error);
            partial_.clear();
        }
        if (!ok)
            return false;
    }
    return true;
}

// Takes a last line that had no newline. The swap empties partial_, so a second call finds nothing
// and returns true.
bool ListingParser::finish(std::string* error)
{
    std::string last;
    last.swap(partial_);
    return take_line(last, error);
}

// An exact match wins wherever it stands; otherwise the first one that differs only in case is
// returned. With "readme" before "README", asking for "README" gives the second and "ReadMe" the
// first. The pointer leads into the caller's vector and lasts only while that is unchanged.
const Entry* entry_named(const std::vector<Entry>& entries, std::string_view name)
{
    const Entry* found = nullptr;
    for (const Entry& e : entries) {
        if (e.name == name)
            return &e;
        if (!found && e.name.size() == name.size() && strncasecmp(e.name.c_str(), name.data(), name.size()) == 0)
            found = &e;
    }
    return found;
}

std::vector<Entry> parse_listing(std::string_view text, bool root, size_t* bad)
{
    ListingParser p(root);
    std::string error;
    // After an error the entries read so far are still returned and the error text is dropped; a
    // caller that must know uses ListingParser itself.
    if (p.feed(text, &error))
        p.finish(&error);
    if (bad)
        *bad = p.bad();
    return std::move(p.entries());
}

// ---- dates ------------------------------------------------------------------

bool valid_date(std::string_view text)
{
    // Fourteen digits make the stoi below sure to succeed. Only the year's range is checked here:
    // a month of 13 passes, and time_from_date turns it away.
    if (text.size() != 14 || !all_digits(text))
        return false;
    int year = std::stoi(std::string(text.substr(0, 4)));
    return year >= 1980 && year <= 2107;
}

std::string date_from_time(time_t t)
{
    tm lt{};
    localtime_r(&t, &lt);
    int year = lt.tm_year + 1900;
    wire::DosTime ft{};
    // Years outside 1980 to 2107 go to the nearest end: an earlier time becomes 1 January 1980,
    // 00:00:00, the time fields being zero already, and a later one 31 December 2107, 23:59:58.
    if (year < 1980) {
        ft.year = 0;
        ft.month = 1;
        ft.day = 1;
    } else if (year > 2107) {
        ft.year = 127;
        ft.month = 12;
        ft.day = 31;
        ft.hour = 23;
        ft.min = 59;
        ft.tsec = 29;
    } else {
        ft.year = static_cast<unsigned>(year - 1980);
        ft.month = static_cast<unsigned>(lt.tm_mon + 1);
        ft.day = static_cast<unsigned>(lt.tm_mday);
        ft.hour = static_cast<unsigned>(lt.tm_hour);
        ft.min = static_cast<unsigned>(lt.tm_min);
        // Seconds are kept in steps of two: 43 is stored as 21 and read back as 42. A leap second,
        // 60, would give 30, so it is held at 29.
        ft.tsec = static_cast<unsigned>(lt.tm_sec > 59 ? 29 : lt.tm_sec / 2);
    }
    char buf[16] = {};
    wire::format_date(ft, buf);
    return std::string(buf, 14);
}

time_t time_from_date(const std::string& date)
{
    if (!valid_date(date))
        return 0;
    wire::DosTime ft = wire::parse_date(date.c_str());
    // mktime would not refuse these but roll them over, month 0 into December of the year before.
    if (ft.month < 1 || ft.month > 12 || ft.day < 1)
        return 0;
    tm lt{};
    // ft.year counts from 1980 and tm_year from 1900, hence the 80.
    lt.tm_year = static_cast<int>(ft.year) + 80;
    lt.tm_mon = static_cast<int>(ft.month) - 1;
    lt.tm_mday = static_cast<int>(ft.day);
    lt.tm_hour = static_cast<int>(ft.hour);
    lt.tm_min = static_cast<int>(ft.min);
    lt.tm_sec = static_cast<int>(ft.tsec) * 2;
    // With -1 mktime works out for itself whether summer time held on that date.
    lt.tm_isdst = -1;
    time_t t = mktime(&lt);
    // Both a failed mktime, which gives -1, and a time before 1970 become 0, the value that also
    // stands for no date.
    return t < 0 ? 0 : t;
}

// ---- remote paths -----------------------------------------------------------

std::optional<std::string> normalize_remote(std::string_view path, std::string_view cwd)
{
    std::string p(path);
    for (char& c : p)
        if (c == '/')
            c = '\\';
    std::vector<std::string> parts;
    auto split_into = [&parts](std::string_view s) -> bool {
        size_t i = 0;
        // i ends at s.size() + 1, since j is s.size() for the last part. Empty parts are skipped,
        // so doubled or closing backslashes do no harm.
        while (i <= s.size()) {
            size_t j = s.find('\\', i);
            if (j == std::string_view::npos)
                j = s.size();
            std::string_view c = s.substr(i, j - i);
            i = j + 1;
            if (c.empty() || c == ".")
                continue;
            if (c == "..") {
                // Going above the root fails. A drive is a part like the others, so "C:\.." gives
                // the root and "C:\..\.." fails.
                if (parts.empty())
                    return false;
                parts.pop_back();
                continue;
            }
            parts.emplace_back(c);
        }
        return true;
    };
    bool absolute = !p.empty() && p[0] == '\\';
    bool drive = p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]));
    // A path with a drive letter ignores cwd, with or without a backslash after the colon: "c:foo"
    // is "C:\foo".
    if (drive) {
        parts.push_back(std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])))) + ":");
        if (!split_into(std::string_view(p).substr(2)))
            return std::nullopt;
    } else {
        if (!absolute && !split_into(cwd))
            return std::nullopt;
        if (!split_into(p))
            return std::nullopt;
        if (!parts.empty() && is_drive_component(parts[0]))
            parts[0][0] = static_cast<char>(std::toupper(static_cast<unsigned char>(parts[0][0])));
    }
    // A drive letter may only stand first.
    for (size_t i = 1; i < parts.size(); ++i)
        if (parts[i].find(':') != std::string::npos && is_drive_component(parts[i]))
            return std::nullopt;
    // The root is the empty string, which remote_parent and remote_join rely on.
    if (parts.empty())
        return std::string();
    std::string out = parts[0];
    // A drive alone keeps its backslash, "C:\", while a service alone has none, "NAME". The loop
    // below therefore adds one only where it is absent.
    if (is_drive_component(parts[0]))
        out.push_back('\\');
    for (size_t i = 1; i < parts.size(); ++i) {
        if (out.back() != '\\')
            out.push_back('\\');
        out += parts[i];
    }
    return out;
}

std::string wire_path(const std::string& normalized)
{
    // The root, an empty string, becomes "\".
    return "\\" + normalized;
}

std::string remote_join(const std::string& dir, const std::string& name)
{
    if (dir.empty())
        return name;
    if (dir.back() == '\\')
        return dir + name;
    return dir + "\\" + name;
}

std::string remote_parent(const std::string& normalized)
{
    if (normalized.empty())
        return "";
    std::string s = normalized;
    // A drive's own root has the list of drives and services as its parent.
    if (s.size() == 3 && s[1] == ':' && s[2] == '\\')
        return "";
    size_t k = s.rfind('\\');
    if (k == std::string::npos)
        return "";
    // The backslash after the colon belongs to the drive: the parent of "C:\A" is "C:\", not "C:".
    if (k == 2 && s[1] == ':')
        return s.substr(0, 3);
    return s.substr(0, k);
}

std::string remote_basename(const std::string& normalized)
{
    std::string s = normalized;
    // Without this "C:\" would have an empty name; it gives "C:".
    if (!s.empty() && s.back() == '\\')
        s.pop_back();
    size_t k = s.rfind('\\');
    return k == std::string::npos ? s : s.substr(k + 1);
}

bool has_drive(const std::string& normalized)
{
    // More than three characters are needed, so this holds for "C:\A" but not for the drive's root
    // "C:\".
    return normalized.size() > 3 && normalized[1] == ':' && normalized[2] == '\\';
}

bool names_entry(const std::string& normalized)
{
    size_t k = normalized.find('\\');
    // Something must stand on both sides of the first backslash: "C:\A" and "NAME\x" pass; "C:\",
    // "NAME" and the root do not.
    return k != std::string::npos && k > 0 && k + 1 < normalized.size();
}

std::string attribute_letters(unsigned a)
{
    std::string s = "----";
    if (a & attr::ReadOnly)
        s[0] = 'r';
    if (a & attr::Hidden)
        s[1] = 'h';
    if (a & attr::System)
        s[2] = 's';
    if (a & attr::Archive)
        s[3] = 'a';
    return s;
}

bool is_mask(std::string_view name)
{
    return name.find_first_of("*?") != std::string_view::npos;
}

bool mask_match(std::string_view mask, std::string_view name)
{
    // As in DOS, this mask takes names without a point too.
    if (mask == "*.*")
        return true;
    // A closing point asks for a name without an extension: "README." matches "README" but not
    // "README.TXT".
    if (!mask.empty() && mask.back() == '.' && name.find('.') == std::string_view::npos)
        mask.remove_suffix(1);
    // Glob matching with one point to back up to: the last "*" seen.
    size_t m = 0, n = 0, star = std::string_view::npos, resume = 0;
    auto same = [](char a, char b) {
        return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
    };
    while (n < name.size()) {
        // A "*" in the mask is kept out of the plain comparison, or it would be used up as an
        // ordinary character by a "*" in the name.
        if (m < mask.size() && (mask[m] == '?' || (mask[m] != '*' && same(mask[m], name[n])))) {
            ++m;
            ++n;
        } else if (m < mask.size() && mask[m] == '*') {
            // The star first takes nothing; resume remembers where in the name its share ends.
            star = m++;
            resume = n;
        } else if (star != std::string_view::npos) {
            // On a mismatch the star takes one more character and the rest of the mask starts
            // again. For "*AB" and "AAB", B fails against the second A, so the match restarts at
            // that A and succeeds.
            m = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // The name is used up; stars left in the mask match nothing, and any other character left
    // makes the match fail.
    while (m < mask.size() && mask[m] == '*')
        ++m;
    return m == mask.size();
}

} // namespace client
