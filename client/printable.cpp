// printable: control characters of server texts escaped for the terminal.
#include "client/printable.h"

#include <cstdio>

namespace client {

namespace {

void octal(std::string& out, unsigned char c)
{
    char buf[8];
    snprintf(buf, sizeof buf, "\\%03o", c);
    out += buf;
}

} // namespace

std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c < 0x20 || c == 0x7F)
            octal(out, c);
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080..U+009F: a terminal may take U+009B as the start of a control sequence.
            octal(out, c);
            octal(out, static_cast<unsigned char>(text[++i]));
        } else
            out += static_cast<char>(c);
    }
    return out;
}

} // namespace client
