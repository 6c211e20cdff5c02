// charset: the character set of file names on the wire, and its conversion
// to and from the local one (UTF-8 on the server's host, the locale's on a
// client). Names on the wire are 8-bit text in the code page a DOS-side
// program reads them in; UTF-8 on the wire passes names through unchanged.
// Conversion is the C library's iconv. Includes nothing of either program.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

// The names a charset may be given by, as a setting or an option spells
// them: "UTF-8" and the code pages below (case does not matter).
extern const char* const kCharsets[];   // null-ended
// The canonical spelling of name ("cp850" -> "CP850"), or "" when it is none of them.
std::string charset_name(std::string_view name);

class Charset {
public:
    Charset() = default;                  // UTF-8 on both sides: no conversion
    ~Charset();
    Charset(const Charset&) = delete;
    Charset& operator=(const Charset&) = delete;

    // Names on the wire in wire_name, local ones in local_name (an iconv
    // name such as "UTF-8"). False with *error when either is unknown or
    // iconv cannot convert between them; the charset then stays as it was.
    bool open(std::string_view wire_name, const std::string& local_name, std::string* error);
    const std::string& name() const { return name_; }
    // Wire and local names are the same bytes.
    bool passthrough() const { return to_local_ == nullptr; }
    // Whether the same bytes must also be well-formed UTF-8 to convert, as
    // a client that shows and stores names wants (a server passes them on).
    void set_strict(bool strict) { strict_ = strict; }

    // The local name of a wire name, and the wire name of a local one.
    // False when a character does not convert (or the bytes are not text
    // of that character set); *out is then unspecified.
    bool to_local(std::string_view wire, std::string* out);
    bool to_wire(std::string_view local, std::string* out);

    // A local UTF-8 name in the form in which names are compared without
    // regard to letter case: each character as its upper case where the
    // code page holds it (and so does DOS's country table), "ß" as "SS";
    // with UTF-8 on the wire only ASCII letters change. Bytes that are not
    // UTF-8 stay as they are. One element per character.
    std::u32string fold(std::string_view local_utf8) const;

private:
    void close();
    std::string name_ = "UTF-8";
    bool strict_ = false;                  // passthrough checks UTF-8
    void* to_local_ = nullptr;             // iconv_t wire -> local; null: passthrough
    void* to_wire_ = nullptr;              // iconv_t local -> wire
    std::vector<std::pair<char32_t, char32_t>> upper_;   // lower -> upper of the code page, sorted
};

// One character of UTF-8 text at s[i]: its length (1 to 4) and code point;
// 0 when the bytes there are not a well-formed character.
size_t utf8_decode(std::string_view s, size_t i, char32_t* cp);
void utf8_encode(std::string& out, char32_t cp);

} // namespace wire
