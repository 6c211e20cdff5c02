// UTILS: the CRC of the block framing and the whole-file CRC-32 of CHECKSUM,
// the date strings of listings and size blocks (all three on the protocol
// library), and the small string routines of the transfer code. (The
// millisecond clock of this module lives in utils_clock.cpp, which needs the
// BIOS.)
//
// Divisions: CRCs, date strings, string routines.
#include "utils.h"
#include <cctype>
#include <cstring>
#include "wire/crc.h"
#include "wire/dostime.h"

// ---- CRCs -------------------------------------------------------------------

uint16_t Crc16CalcBlock(const uint8_t* data, uint16_t count, uint16_t crc)
{
    return wire::crc16(data, count, crc);
}

uint32_t Crc32CalcBlock(const uint8_t* data, size_t count, uint32_t crc)
{
    return wire::crc32(data, count, crc);
}

// ---- date strings -----------------------------------------------------------

void Conv2Chars(char* out, int value)
{
    // Two characters always: the fields of an ftime never exceed 63, and a
    // wider number would run past the next field of the date string.
    if (value < 0 || value > 99)
        value = ((value % 100) + 100) % 100;
    if (value < 10) {
        out[0] = '0';
        out[1] = char('0' + value);
    } else {
        out[0] = char('0' + value / 10);
        out[1] = char('0' + value % 10);
        out[2] = 0;
    }
}

int conv2bytes(const char* text)
{
    char two[3];
    utils::strlcpy(two, text, 2);
    return utils::atoi(two);
}

bool CreateIsoDateString(const ftime* ft, char* out)
{
    wire::DosTime t{};
    t.tsec = ft->ft_tsec;
    t.min = ft->ft_min;
    t.hour = ft->ft_hour;
    t.day = ft->ft_day;
    t.month = ft->ft_month;
    t.year = ft->ft_year;
    wire::format_date(t, out);
    return true;
}

bool ConvertIsoDateToDateTime(const char* text, ftime* ft)
{
    wire::DosTime t = wire::parse_date(text);
    ftime r{};
    r.ft_tsec = t.tsec;
    r.ft_min = t.min;
    r.ft_hour = t.hour;
    r.ft_day = t.day;
    r.ft_month = t.month;
    r.ft_year = t.year;
    *ft = r;
    return true;
}

// ---- string routines --------------------------------------------------------

char* strcatbackslash(char* path)
{
    size_t n = strlen(path);
    if (n > 0 && path[n - 1] != '\\') {
        path[n] = '\\';
        path[n + 1] = 0;
    }
    return path;
}

namespace utils {

int16_t atoi(const char* text)
{
    // As atol: blanks, a sign, digits up to the first other character. The
    // arithmetic is unsigned so that a long number wraps instead of overflowing.
    while (isspace(uint8_t(*text)))
        text++;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    uint32_t v = 0;
    while (*text >= '0' && *text <= '9')
        v = v * 10u + uint32_t(*text++ - '0');
    if (negative)
        v = 0u - v;
    return int16_t(uint16_t(v & 0xFFFF));
}

char* strlcpy(char* dst, const char* src, size_t n)
{
    size_t len = strnlen(src, n);
    memcpy(dst, src, len);
    dst[len] = 0;
    return dst;
}

} // namespace utils
