// UTILS, the pure routines.
//   Crc: the catalogue check value, continuation of the register, the zero
//        residue of a message followed by its CRC, the bitwise register at
//        every length, the end-of-file header.
//   DateString: ftime <-> 14 digits both ways, field widths, short strings.
//   Strings: atoi as atol cut to 16 bits, strlcpy, strcatbackslash, Conv2Chars.
//
// Divisions: CRC, date strings, string routines.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "src/utils.h"

namespace {

const uint8_t* bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

ftime make_ftime(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned min,
                 unsigned sec)
{
    ftime ft{};
    ft.ft_year = year - 1980;
    ft.ft_month = month;
    ft.ft_day = day;
    ft.ft_hour = hour;
    ft.ft_min = min;
    ft.ft_tsec = sec / 2;
    return ft;
}

bool same(const ftime& a, const ftime& b)
{
    return a.ft_year == b.ft_year && a.ft_month == b.ft_month && a.ft_day == b.ft_day
        && a.ft_hour == b.ft_hour && a.ft_min == b.ft_min && a.ft_tsec == b.ft_tsec;
}

std::string date_of(const ftime& ft)
{
    char out[15];
    memset(out, 'x', sizeof out);
    EXPECT_TRUE(CreateIsoDateString(&ft, out));
    return std::string(out, strnlen(out, sizeof out));
}

} // namespace

// ---- CRC --------------------------------------------------------------------

TEST(Crc, CheckValueOfTheCatalogue)
{
    // CRC-16/XMODEM: check = 0x31C3 over "123456789".
    EXPECT_EQ(Crc16CalcBlock(bytes("123456789"), 9, 0), 0x31C3);
}

TEST(Crc, ContinuesTheRegisterAndLeavesZeroAfterItsOwnValue)
{
    const char* msg = "The body CRC continues the header register";
    uint16_t n = uint16_t(strlen(msg));
    uint16_t whole = Crc16CalcBlock(bytes(msg), n, 0);
    uint16_t split = Crc16CalcBlock(bytes(msg) + 10, uint16_t(n - 10), Crc16CalcBlock(bytes(msg), 10, 0));
    EXPECT_EQ(split, whole);
    EXPECT_EQ(Crc16CalcBlock(bytes(msg), 0, 0xBEEF), 0xBEEF);   // nothing to add

    // A message followed by its CRC, high byte first, leaves the register at 0:
    // the rule that makes the body CRC equal the CRC of the body alone.
    uint8_t tail[2] = {uint8_t(whole >> 8), uint8_t(whole)};
    EXPECT_EQ(Crc16CalcBlock(tail, 2, whole), 0);
}

TEST(Crc, AgreesWithTheBitwiseRegisterAtEveryLengthAndStart)
{
    // Runs of eight and the bytes after them: every length up to three runs
    // and a tail, from several registers, against the polynomial shifted bit by bit.
    auto bitwise = [](const uint8_t* d, size_t n, uint16_t crc) {
        for (size_t i = 0; i < n; i++) {
            crc = uint16_t(crc ^ (d[i] << 8));
            for (int b = 0; b < 8; b++)
                crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
        }
        return crc;
    };
    uint8_t data[31];
    for (size_t i = 0; i < sizeof data; i++)
        data[i] = uint8_t(i * 167 + 13);
    for (uint16_t start : {0x0000, 0xFFFF, 0x8001, 0x1234})
        for (uint16_t n = 0; n <= sizeof data; n++)
            EXPECT_EQ(Crc16CalcBlock(data, n, start), bitwise(data, n, start)) << "length " << n << " from " << start;
}

TEST(Crc, EndOfFileHeader)
{
    // 46 54 48 65 00 08 | 61 09
    const uint8_t hdr[6] = {0x46, 0x54, 0x48, 0x65, 0x00, 0x08};
    EXPECT_EQ(Crc16CalcBlock(hdr, 6, 0), 0x6109);
}

// ---- date strings -----------------------------------------------------------

TEST(DateString, WritesAndReadsBack)
{
    struct Case { ftime ft; const char* text; } cases[] = {
        {ftime{}, "19800000000000"},
        {make_ftime(2107, 12, 31, 23, 59, 58), "21071231235958"},
        {make_ftime(2001, 3, 5, 7, 8, 6), "20010305070806"},
        {make_ftime(1999, 12, 31, 23, 59, 58), "19991231235958"},
        {make_ftime(2026, 10, 1, 10, 10, 10), "20261001101010"},   // every field from 10 on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(date_of(c.ft), c.text);
        ftime back;
        memset(&back, 0xFF, sizeof back);
        EXPECT_TRUE(ConvertIsoDateToDateTime(c.text, &back));
        EXPECT_TRUE(same(back, c.ft));
    }
}

TEST(DateString, PassesFieldsThroughWithoutTheCalendar)
{
    // The bit widths allow month 15, hour 31, minute 63, seconds 62.
    ftime ft{};
    ft.ft_year = 127; ft.ft_month = 15; ft.ft_day = 31; ft.ft_hour = 31; ft.ft_min = 63; ft.ft_tsec = 31;
    EXPECT_EQ(date_of(ft), "21071531316362");
}

TEST(DateString, ReadingCutsEachFieldToItsWidth)
{
    struct Case { const char* text; ftime want; const char* why; } cases[] = {
        {"20010305070807", make_ftime(2001, 3, 5, 7, 8, 6), "odd seconds round down"},
        {"20011705070806", make_ftime(2001, 1, 5, 7, 8, 6), "month 17 keeps its low 4 bits"},
        {"19790101000000", make_ftime(2107, 1, 1, 0, 0, 0), "1979 - 1980 wraps to 127"},
        {"2001AB05070806", make_ftime(2001, 0, 5, 7, 8, 6), "letters read as 0"},
        {"2001", make_ftime(2001, 0, 0, 0, 0, 0), "missing fields are 0"},
        {"200103050708", make_ftime(2001, 3, 5, 7, 8, 0), "no seconds"},
        {"2001030507080", make_ftime(2001, 3, 5, 7, 8, 0), "one digit of seconds: 0 / 2"},
        {"", ftime{}, "empty: everything 0, the year too"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ftime got;
        memset(&got, 0xFF, sizeof got);
        EXPECT_TRUE(ConvertIsoDateToDateTime(c.text, &got));
        EXPECT_TRUE(same(got, c.want)) << date_of(got);
    }
}

TEST(DateString, ReadsNothingBeyondAShortBuffer)
{
    // Exactly the bytes of "20010305", no terminator room beyond them except
    // its NUL: under ASan a read past the array would be caught.
    char* text = new char[9];
    memcpy(text, "20010305", 9);
    ftime got;
    ConvertIsoDateToDateTime(text, &got);
    EXPECT_TRUE(same(got, make_ftime(2001, 3, 5, 0, 0, 0)));
    delete[] text;
}

// ---- string routines --------------------------------------------------------

TEST(Strings, AtoiReadsAsAtolAndKeepsTheLow16Bits)
{
    struct Case { const char* text; int16_t want; } cases[] = {
        {"123", 123}, {"  \t\n42", 42}, {"-5", -5}, {"+7", 7}, {"12abc", 12},
        {"abc", 0}, {"", 0}, {"-", 0}, {" - 3", 0},
        {"32767", 32767}, {"32768", -32768}, {"65535", -1}, {"65536", 0},
        {"289", 289},
        {"4294967297", 1},          // the 32-bit value wraps first: 2^32 + 1 -> 1
        {"-65537", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utils::atoi(c.text), c.want) << '"' << c.text << '"';
}

TEST(Strings, StrlcpyCopiesAtMostNAndTerminates)
{
    struct Case { const char* src; size_t n; const char* want; } cases[] = {
        {"ab", 4, "ab"},            // shorter: whole, with its terminator
        {"abcd", 4, "abcd"},        // exactly n: n characters, terminator at n
        {"abcdef", 4, "abcd"},      // longer: cut at n
        {"abc", 0, ""},
    };
    for (const Case& c : cases) {
        char dst[8];
        memset(dst, 'x', sizeof dst);
        EXPECT_EQ(utils::strlcpy(dst, c.src, c.n), dst);
        EXPECT_STREQ(dst, c.want);
        EXPECT_EQ(dst[c.n + 1], 'x') << "wrote beyond n + 1 bytes";
    }
}

TEST(Strings, StrcatbackslashAppendsOnlyWhereMissing)
{
    struct Case { const char* path; const char* want; } cases[] = {
        {"", ""}, {"C:\\", "C:\\"}, {"C:\\DIR", "C:\\DIR\\"}, {"DIR\\SUB\\", "DIR\\SUB\\"},
    };
    for (const Case& c : cases) {
        char buf[16];
        strcpy(buf, c.path);
        EXPECT_EQ(strcatbackslash(buf), buf);
        EXPECT_STREQ(buf, c.want);
    }
}

TEST(Strings, Conv2CharsAndConv2bytes)
{
    char out[4] = {'x', 'x', 'x', 'x'};
    Conv2Chars(out, 7);
    EXPECT_EQ(std::string(out, 4), "07xx");   // below 10: no terminator
    Conv2Chars(out, 42);
    EXPECT_STREQ(out, "42");
    EXPECT_EQ(conv2bytes("0759"), 7);
    EXPECT_EQ(conv2bytes("5"), 5);
    EXPECT_EQ(conv2bytes(""), 0);
}
