// crc: CRC-16 by eight-byte tables, CRC-32 through zlib.
//
// Divisions: CRC-16, CRC-32.
#include "wire/crc.h"
#include <array>
#include <zlib.h>

namespace wire {

// ---- CRC-16 -----------------------------------------------------------------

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

uint16_t crc16(const uint8_t* data, size_t count, uint16_t crc)
{
    const auto& t = crc_tables;
    size_t i = 0;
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

// ---- CRC-32 -----------------------------------------------------------------

uint32_t crc32(const uint8_t* data, size_t count, uint32_t crc)
{
    // zlib takes at most a uInt at a time.
    while (count > 0) {
        uInt n = count > 0x40000000u ? 0x40000000u : uInt(count);
        crc = uint32_t(::crc32(crc, data, n));
        data += n;
        count -= n;
    }
    return crc;
}

} // namespace wire
