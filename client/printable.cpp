// printable: control characters of server texts escaped for the terminal.
#include "client/printable.h"
#include "wire/charset.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace client {

namespace {

void octal(std::string& out, unsigned char c)
{
    // Eight bytes hold the backslash, three digits and the NUL. The digits are padded to three, so
    // a digit that follows in the text cannot be read as part of the escape: 0x1B gives \033.
    char buf[8];
    snprintf(buf, sizeof buf, "\\%03o", c);
    out += buf;
}

bool is_c1(unsigned char c) { return c >= 0x80 && c <= 0x9F; }

bool environment_is_utf8()
{
    const char* value = nullptr;
    // The first variable that is set and not empty decides, even if it names no UTF-8: LC_ALL=C
    // wins over LANG=en_US.UTF-8.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        value = getenv(name);
        if (value && *value)
            break;
    }
    if (!value)
        return false;
    std::string_view v(value);
    // The form is looked for at every position and in either case, so en_US.UTF-8 and
    // de_DE.utf8@euro both count.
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
            char32_t cp = 0;
            size_t n = wire::utf8_decode(text, i, &cp);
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
                // Without utf8 the bytes are judged one by one: C3 80 comes out as C3 and then
                // \200, while C3 A9 passes unchanged.
                if (control || (!utf8 && is_c1(b)))
                    octal(out, b);
                else
                    out += static_cast<char>(b);
            }
            // The loop's own ++i steps over the last byte of the character.
            i += n - 1;
        }
    }
    return out;
}

std::string printable_bytes(std::string_view text)
{
    std::string out;
    // Bytes below 0x80 go through printable one at a time; they never reach its multi-byte branch,
    // so the utf8 argument makes no difference here.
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
    // The environment is read once, at the first call; a later change to it has no effect.
    static const bool utf8 = environment_is_utf8();
    return printable(text, utf8);
}

} // namespace client
