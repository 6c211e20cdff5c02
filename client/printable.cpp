// printable: control characters of server texts escaped for the terminal.
#include "client/printable.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace client {

namespace {

void octal(std::string& out, unsigned char c)
{
    char buf[8];
    snprintf(buf, sizeof buf, "\\%03o", c);
    out += buf;
}

bool is_c1(unsigned char c) { return c >= 0x80 && c <= 0x9F; }

// The length of the well-formed UTF-8 character at text[i] (2 to 4), and its
// code point; 0 when the bytes there are not one.
size_t utf8_char(std::string_view text, size_t i, unsigned* cp)
{
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n;
    unsigned v, min;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, v = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, v = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, v = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > text.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        unsigned char t = static_cast<unsigned char>(text[i + k]);
        if ((t & 0xC0) != 0x80)
            return 0;
        v = v << 6 | (t & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    *cp = v;
    return n;
}

bool environment_is_utf8()
{
    const char* value = nullptr;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        value = getenv(name);
        if (value && *value)
            break;
    }
    if (!value)
        return false;
    std::string_view v(value);
    for (const char* form : {"utf-8", "utf8"})
        for (size_t k = 0; k + strlen(form) <= v.size(); ++k)
            if (strncasecmp(v.data() + k, form, strlen(form)) == 0)
                return true;
    return false;
}

} // namespace

std::string printable(std::string_view text, bool utf8)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            octal(out, c);
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            unsigned cp = 0;
            size_t n = utf8_char(text, i, &cp);
            if (n == 0) {
                // A byte of no UTF-8 character: a C1 control as it stands.
                if (is_c1(c))
                    octal(out, c);
                else
                    out += static_cast<char>(c);
                continue;
            }
            // U+0080..U+009F in UTF-8: a terminal may take U+009B as the
            // start of a control sequence.
            bool control = cp <= 0x9F;
            for (size_t k = 0; k < n; ++k) {
                unsigned char b = static_cast<unsigned char>(text[i + k]);
                if (control || (!utf8 && is_c1(b)))
                    octal(out, b);
                else
                    out += static_cast<char>(b);
            }
            i += n - 1;
        }
    }
    return out;
}

std::string printable_bytes(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            octal(out, static_cast<unsigned char>(c));
        else
            out += printable(std::string_view(&c, 1), false);
    }
    return out;
}

std::string printable(std::string_view text)
{
    static const bool utf8 = environment_is_utf8();
    return printable(text, utf8);
}

} // namespace client
