// UTILS: the CRC of the block framing and the whole-file CRC-32 of CHECKSUM,
// the date strings of listings and size blocks, and the small string
// routines of the transfer code. Pure: calls nothing but the C library and
// zlib's CRC-32, so the client links it as it stands. (The
// millisecond clock of this module lives in utils_clock.cpp, which needs the
// BIOS.)
//
// Divisions: CRCs, date strings, string routines.
#include "utils.h"
#include <array>
#include <cctype>
#include <cstring>
#include <zlib.h>

// ---- CRC ---------------------------------------------------------------------

namespace {

// CRC-16 with the polynomial 0x1021, most significant bit first, no
// reflection. Eight bytes at a time: table k, entry i is the register after
// shifting the byte i and then k zero bytes through it, so that each byte of
// a run of eight adds its share independently of the others.
using CrcTables = std::array<std::array<uint16_t, 256>, 8>;

constexpr CrcTables make_crc_tables()
{
    CrcTables t{};
    for (unsigned i = 0; i < 256; i++) {
        uint16_t r = uint16_t(i << 8);
        for (int bit = 0; bit < 8; bit++)
            r = (r & 0x8000) ? uint16_t((r << 1) ^ 0x1021) : uint16_t(r << 1);
        t[0][i] = r;
    }
    for (unsigned k = 1; k < 8; k++)
        for (unsigned i = 0; i < 256; i++)
            t[k][i] = uint16_t((t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 8]);
    return t;
}

constexpr CrcTables crc_tables = make_crc_tables();
constexpr const std::array<uint16_t, 256>& crc_table = crc_tables[0];
static_assert(crc_table[1] == 0x1021 && crc_table[2] == 0x2042 && crc_table[3] == 0x3063,
              "the standard table of the CCITT polynomial");

} // namespace

uint16_t Crc16CalcBlock(const uint8_t* data, uint16_t count, uint16_t crc)
{
    const auto& t = crc_tables;
    uint16_t i = 0;
    // The register's two bytes go into the first two of each run.
    for (; count - i >= 8; i += 8) {
        const uint8_t* d = data + i;
        crc = uint16_t(t[7][d[0] ^ (crc >> 8)] ^ t[6][d[1] ^ (crc & 0xFF)] ^ t[5][d[2]] ^ t[4][d[3]] ^
                       t[3][d[4]] ^ t[2][d[5]] ^ t[1][d[6]] ^ t[0][d[7]]);
    }
    for (; i < count; i++)
        crc = uint16_t((crc << 8) ^ crc_table[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

uint32_t Crc32CalcBlock(const uint8_t* data, size_t count, uint32_t crc)
{
    // zlib takes at most a uInt at a time.
    while (count > 0) {
        uInt n = count > 0x40000000u ? 0x40000000u : uInt(count);
        crc = uint32_t(crc32(crc, data, n));
        data += n;
        count -= n;
    }
    return crc;
}

// ---- date strings ----------------------------------------------------------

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
    unsigned year = ft->ft_year + 1980u;   // 1980..2107: always four digits
    out[0] = char('0' + year / 1000);
    out[1] = char('0' + year / 100 % 10);
    out[2] = char('0' + year / 10 % 10);
    out[3] = char('0' + year % 10);
    Conv2Chars(out + 4, int(ft->ft_month));
    Conv2Chars(out + 6, int(ft->ft_day));
    Conv2Chars(out + 8, int(ft->ft_hour));
    Conv2Chars(out + 10, int(ft->ft_min));
    Conv2Chars(out + 12, int(ft->ft_tsec) * 2);
    out[14] = 0;
    return true;
}

bool ConvertIsoDateToDateTime(const char* text, ftime* ft)
{
    // Only what the string holds is read: a field that starts beyond its end
    // is 0 (the year too, rather than 0 - 1980 cut to 7 bits).
    size_t len = strnlen(text, 14);
    auto field = [&](size_t pos) { return pos < len ? conv2bytes(text + pos) : 0; };

    ftime r{};
    r.ft_tsec = unsigned(field(12) / 2) & 0x1F;
    r.ft_min = unsigned(field(10)) & 0x3F;
    r.ft_hour = unsigned(field(8)) & 0x1F;
    r.ft_day = unsigned(field(6)) & 0x1F;
    r.ft_month = unsigned(field(4)) & 0x0F;
    if (len > 0) {
        char four[5];
        utils::strlcpy(four, text, 4);
        r.ft_year = unsigned(utils::atoi(four) - 1980) & 0x7F;
    }
    *ft = r;
    return true;
}

// ---- string routines -------------------------------------------------------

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
