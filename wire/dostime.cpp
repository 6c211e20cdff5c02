// dostime: date strings to and from DOS dates.
#include "wire/dostime.h"
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace wire {

namespace {

// Two characters always: the fields never exceed 63; a wider number is cut
// to its last two digits.
void two_digits(char* out, int value)
{
    if (value < 0 || value > 99)
        value = ((value % 100) + 100) % 100;
    out[0] = char('0' + value / 10);
    out[1] = char('0' + value % 10);
}

// The first n characters of text as atol reads them, in 16 bits.
int read_number(const char* text, size_t n)
{
    size_t i = 0;
    while (i < n && text[i] && isspace(uint8_t(text[i])))
        i++;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    uint32_t v = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9')
        v = v * 10u + uint32_t(text[i++] - '0');
    if (negative)
        v = 0u - v;
    return int16_t(uint16_t(v & 0xFFFF));
}

} // namespace

void format_date(const DosTime& t, char* out)
{
    unsigned year = t.year + 1980u;   // 1980..2107: always four digits
    out[0] = char('0' + year / 1000);
    out[1] = char('0' + year / 100 % 10);
    out[2] = char('0' + year / 10 % 10);
    out[3] = char('0' + year % 10);
    two_digits(out + 4, int(t.month));
    two_digits(out + 6, int(t.day));
    two_digits(out + 8, int(t.hour));
    two_digits(out + 10, int(t.min));
    two_digits(out + 12, int(t.tsec) * 2);
    out[14] = 0;
}

DosTime parse_date(const char* text)
{
    // A field that starts beyond the end is 0 (the year too, rather than
    // 0 - 1980 cut to 7 bits).
    size_t len = strnlen(text, 14);
    auto field = [&](size_t pos) { return pos < len ? read_number(text + pos, 2) : 0; };
    DosTime r{};
    r.tsec = unsigned(field(12) / 2) & 0x1F;
    r.min = unsigned(field(10)) & 0x3F;
    r.hour = unsigned(field(8)) & 0x1F;
    r.day = unsigned(field(6)) & 0x1F;
    r.month = unsigned(field(4)) & 0x0F;
    if (len > 0)
        r.year = unsigned(read_number(text, 4) - 1980) & 0x7F;
    return r;
}

} // namespace wire
