// charset: names on the wire in a code page, converted with iconv.
//
// Divisions: names and UTF-8, conversion.
#include "wire/charset.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <iconv.h>
#include <strings.h>
#include <wctype.h>

namespace wire {

// ---- names and UTF-8 --------------------------------------------------------

const char* const kCharsets[] = {"UTF-8", "CP437", "CP850", "CP852", "CP855", "CP857", "CP860", "CP861",
                                 "CP863", "CP865", "CP866", "CP869", "CP1252", nullptr};

std::string charset_name(std::string_view name)
{
    for (const char* const* c = kCharsets; *c; ++c)
        if (name.size() == strlen(*c) && strncasecmp(name.data(), *c, name.size()) == 0)
            return *c;
    if (name.size() == 4 && strncasecmp(name.data(), "UTF8", 4) == 0)
        return "UTF-8";
    return "";
}

size_t utf8_decode(std::string_view s, size_t i, char32_t* cp)
{
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    size_t n;
    char32_t v, min;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, v = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, v = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, v = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        unsigned char t = static_cast<unsigned char>(s[i + k]);
        if ((t & 0xC0) != 0x80)
            return 0;
        v = v << 6 | (t & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    *cp = v;
    return n;
}

void utf8_encode(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// ---- conversion -------------------------------------------------------------

namespace {

// Converts the whole of in; false when any character does not convert.
// A name is short, so one output buffer of four bytes per input byte (UTF-8
// at most takes three for a character of one byte) always has room.
bool convert(void* cd, std::string_view in, std::string* out)
{
    iconv_t c = static_cast<iconv_t>(cd);
    iconv(c, nullptr, nullptr, nullptr, nullptr);   // a fresh shift state for every name
    out->assign(in.size() * 4 + 8, '\0');
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    char* dst = out->data();
    size_t room = out->size();
    // glibc's iconv gives up at a character the target cannot hold (EILSEQ)
    // and counts a replaced one in its result; both are failures here.
    size_t r = iconv(c, &src, &left, &dst, &room);
    if (r == size_t(-1) || r != 0 || left != 0)
        return false;
    if (iconv(c, nullptr, nullptr, &dst, &room) == size_t(-1))
        return false;
    out->resize(out->size() - room);
    return true;
}

void* open_cd(const std::string& to, const std::string& from)
{
    iconv_t c = iconv_open(to.c_str(), from.c_str());
    return c == iconv_t(-1) ? nullptr : static_cast<void*>(c);
}

} // namespace

Charset::~Charset() { close(); }

void Charset::close()
{
    if (to_local_)
        iconv_close(static_cast<iconv_t>(to_local_));
    if (to_wire_)
        iconv_close(static_cast<iconv_t>(to_wire_));
    to_local_ = to_wire_ = nullptr;
    upper_.clear();
    name_ = "UTF-8";
}

bool Charset::open(std::string_view wire_name, const std::string& local_name, std::string* error)
{
    std::string name = charset_name(wire_name);
    if (name.empty()) {
        std::string known;
        for (const char* const* c = kCharsets; *c; ++c)
            known += std::string(known.empty() ? "" : ", ") + *c;
        *error = "unknown character set " + std::string(wire_name) + " (" + known + ")";
        return false;
    }
    bool local_utf8 = strcasecmp(local_name.c_str(), "UTF-8") == 0 || strcasecmp(local_name.c_str(), "UTF8") == 0;
    if (name == "UTF-8" && local_utf8) {
        close();
        return true;
    }
    void* in = open_cd(local_name, name);
    void* out = open_cd(name, local_name);
    void* to_utf8 = open_cd("UTF-8", name);
    void* from_utf8 = open_cd(name, "UTF-8");
    if (!in || !out || !to_utf8 || !from_utf8) {
        for (void* c : {in, out, to_utf8, from_utf8})
            if (c)
                iconv_close(static_cast<iconv_t>(c));
        *error = "the C library cannot convert between " + name + " and " + local_name;
        return false;
    }
    close();
    name_ = name;
    to_local_ = in;
    to_wire_ = out;
    // The code page's own upper-case table, as DOS's country information
    // gives it: a letter maps to its capital where the code page has one.
    if (name != "UTF-8") {
        locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
        for (int b = 0x80; loc && b < 0x100; ++b) {
            std::string one(1, char(b)), u, back;
            char32_t lower = 0, upper = 0;
            if (!convert(to_utf8, one, &u) || utf8_decode(u, 0, &lower) != u.size())
                continue;
            upper = char32_t(towupper_l(wint_t(lower), loc));
            std::string up;
            utf8_encode(up, upper);
            if (upper != lower && convert(from_utf8, up, &back))
                upper_.push_back({lower, upper});
        }
        if (loc)
            freelocale(loc);
        std::sort(upper_.begin(), upper_.end());
    }
    iconv_close(static_cast<iconv_t>(to_utf8));
    iconv_close(static_cast<iconv_t>(from_utf8));
    return true;
}

namespace {

bool well_formed(std::string_view s)
{
    char32_t c;
    for (size_t i = 0, n; i < s.size(); i += n)
        if ((n = utf8_decode(s, i, &c)) == 0)
            return false;
    return true;
}

} // namespace

bool Charset::to_local(std::string_view wire, std::string* out)
{
    if (!to_local_) {
        out->assign(wire);
        return !strict_ || well_formed(wire);
    }
    return convert(to_local_, wire, out);
}

bool Charset::to_wire(std::string_view local, std::string* out)
{
    if (!to_wire_) {
        out->assign(local);
        return !strict_ || well_formed(local);
    }
    return convert(to_wire_, local, out);
}

std::u32string Charset::fold(std::string_view s) const
{
    std::u32string out;
    out.reserve(s.size());
    bool code_page = name_ != "UTF-8";
    for (size_t i = 0; i < s.size();) {
        char32_t c;
        size_t n = code_page ? utf8_decode(s, i, &c) : 0;
        if (n == 0) {
            // Byte by byte: ASCII letters fold, every other byte is itself.
            unsigned char b = static_cast<unsigned char>(s[i++]);
            out += char32_t(b >= 'a' && b <= 'z' ? b - 'a' + 'A' : b);
            continue;
        }
        i += n;
        if (c >= 'a' && c <= 'z') {
            out += char32_t(c - 'a' + 'A');
        } else if (c == U'\u00DF') {
            out += U"SS";   // its capital is two letters
        } else {
            auto it = std::lower_bound(upper_.begin(), upper_.end(), std::make_pair(c, char32_t(0)));
            out += it != upper_.end() && it->first == c ? it->second : c;
        }
    }
    return out;
}

} // namespace wire
