// The protocol library: the header codec against the tests' own bitwise CRC,
// the command table's look-ups, dates and the listing line both sides share.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/protocol.h"
#include "tests/support/proto_block.h"
#include "wire/crc.h"
#include "wire/dostime.h"
#include "wire/protocol.h"

namespace {

TEST(WireHeader, EncodesWhatThePeerBuildsAndDecodesItBack)
{
    // The sequence number reaches the type byte only for command 'b'; 'S' is given 9 and still
    // expects 'H'. The length field counts the 8 header bytes, the body and its 2 CRC bytes, so
    // 300 body bytes give 310, and 65000 give 65010, which still fits 16 bits.
    const struct { uint8_t command; size_t length; uint8_t seq; uint8_t type; } cases[] = {
        {'L', 0, 0, 'H'}, {'G', 1, 0, 'H'}, {'s', 12, 0, 'H'}, {'e', 0, 0, 'H'},
        {'b', 300, 7, 7}, {'b', wire::kMaxBody, 255, 255}, {'S', 65000, 9, 'H'},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> body(c.length, 0xA5);
        // The expected block comes from the tests' own builder, so a mistake in the library's
        // encoder cannot cancel itself out in its decoder.
        proto::Bytes peer = proto::block(c.command, body, c.type);
        uint8_t h[wire::kHeaderSize];
        wire::encode_header(h, c.command, c.length, c.seq);
        EXPECT_EQ(proto::Bytes(h, h + 8), proto::Bytes(peer.begin(), peer.begin() + 8)) << c.command << c.length;
        wire::Header d = wire::decode_header(h);
        EXPECT_TRUE(d.good());
        EXPECT_EQ(d.command, c.command);
        EXPECT_EQ(d.type, c.type);
        EXPECT_EQ(d.body_length(), c.length);
        // A block without a body ends with its header, so there is no body CRC to read behind it.
        if (c.length) {
            uint16_t crc = wire::body_crc(body.data(), body.size());
            EXPECT_EQ(wire::get_be16(peer.data() + 8 + c.length), crc);
        }
    }
}

TEST(WireHeader, DecodeSaysWhatIsWrong)
{
    uint8_t good[8];
    wire::encode_header(good, 'D', 5);
    struct Damage { const char* what; int at; uint8_t value; bool marks, kind, crc; };
    // Each case changes one byte of a good header and lists the flags expected afterwards. The
    // header CRC covers bytes 0 to 5, so damage to a mark or the type also clears crc, while a
    // changed byte 7 clears crc alone.
    const Damage cases[] = {
        {"first mark", 0, 'X', false, true, false},
        {"second mark", 1, 'X', false, true, false},
        {"type", 2, 'Q', true, false, false},
        {"header CRC", 7, uint8_t(good[7] ^ 1), true, true, false},
    };
    for (const auto& c : cases) {
        uint8_t h[8];
        memcpy(h, good, 8);
        h[c.at] = c.value;
        wire::Header d = wire::decode_header(h);
        EXPECT_EQ(d.marks, c.marks) << c.what;
        EXPECT_EQ(d.kind, c.kind) << c.what;
        EXPECT_EQ(d.crc, c.crc) << c.what;
        EXPECT_FALSE(d.good()) << c.what;
    }
    // A length below 8 is bad even with a right CRC; 8 to 10 carry no body.
    for (uint16_t length : {0, 7, 8, 9, 10, 11}) {
        uint8_t h[8] = {'F', 'T', 'H', 'C'};
        wire::put_be16(h + 4, length);
        // The CRC is taken after the length is in place because it covers those bytes; this leaves
        // the length as the only thing that can make good() false.
        wire::put_be16(h + 6, proto::crc16(h, 6));
        wire::Header d = wire::decode_header(h);
        EXPECT_EQ(d.good(), length >= 8) << length;
        EXPECT_EQ(d.body_length(), length > 10 ? length - 10u : 0u) << length;
    }
}

TEST(WireHeader, FindsAStartOnlyWithinTheBytesGiven)
{
    // A start needs 'F' and 'T' side by side, then either type 'H' or command 'b' two bytes after
    // the 'T'. In "FTFTHxxx" position 0 has type 'F' and command 'T', so the search goes on to 2.
    // The first case has length 0, which decode_header rejects, yet it is found: the search does
    // not judge length or CRC.
    const struct { const char* bytes; size_t count; int at; } cases[] = {
        {"FTHC\0\0\0\0", 8, 0},
        {"xxFTHCab", 8, 2},
        {"xxxxxFTb", 8, -1},   // the command 'b' would lie past the eighth byte
        {"xxxxFTxb", 8, 4},    // 'b' as the command: a body block
        {"xxFTHCab", 4, -1},   // the type lies past what came
        {"FTFTHxxx", 8, 2},
        {"xxxxxxFT", 8, -1},   // past position 5
        {"FxTHxxxx", 8, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wire::find_header(reinterpret_cast<const uint8_t*>(c.bytes), c.count), c.at) << c.bytes;
}

TEST(WireCrc, SixteenBitsOverAnyLengthAgreeWithTheBitwiseOne)
{
    std::vector<uint8_t> data(200000);
    // Adding i >> 9 keeps the data from repeating every 256 bytes, as i * 7 alone would.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 7 + (i >> 9));
    // The lengths lie on both sides of a run of eight, and the last, 200000, would be cut short by
    // a 16-bit count.
    for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(65535), data.size()})
        EXPECT_EQ(wire::crc16(data.data(), n), proto::crc16(data.data(), n)) << n;
    // Continued in two pieces, as a body after its header is.
    EXPECT_EQ(wire::crc16(data.data() + 13, 1000, wire::crc16(data.data(), 13)), proto::crc16(data.data(), 1013));
}

TEST(WireCommands, LookupsByCodeAndName)
{
    EXPECT_STREQ(wire::find_command('K')->name, "CHECKSUM");
    EXPECT_EQ(wire::find_command('Z'), nullptr);
    EXPECT_EQ(wire::find_command(0), nullptr);
    const struct { const char* name; int code; } names[] = {
        {"list", 'L'}, {"GetSize", 'Q'}, {"ABORT", '1'}, {"renfr", 'F'},
        {"LIS", -1}, {"LISTS", -1}, {"", -1}, {"UNKNOWN", -1},
    };
    // Names match in either case but only over their full length, so "LIS" and "LISTS" both miss
    // LIST. A miss is a null pointer, turned into -1 here.
    for (const auto& n : names) {
        const wire::Command* c = wire::command_named(n.name, strlen(n.name));
        EXPECT_EQ(c ? int(c->code) : -1, n.code) << n.name;
    }
    // RENTO changes both its own drive and its source's; RENFR alone neither.
    EXPECT_TRUE(wire::has_fact('T', wire::ChangesDrive | wire::ChangesFrom));
    EXPECT_FALSE(wire::has_fact('F', wire::ChangesDrive));
    // An unknown code gives false even when no fact is asked for.
    EXPECT_FALSE(wire::has_fact('Z', 0));
    // Each code has one entry.
    for (const wire::Command& c : wire::kCommands)
        EXPECT_EQ(wire::find_command(c.code), &c) << c.name;
}

TEST(WireDates, FormatAndParse)
{
    wire::DosTime t{};
    // Years count from 1980 and seconds are kept in twos: 45 stands for 2025 and 29 for 58
    // seconds.
    t.year = 45;
    t.month = 12;
    t.day = 31;
    t.hour = 23;
    t.min = 59;
    t.tsec = 29;
    char out[15];
    wire::format_date(t, out);
    EXPECT_STREQ(out, "20251231235958");
    wire::DosTime back = wire::parse_date(out);
    // Comparing the raw bytes works because t was zeroed before its fields were set; parse_date
    // must leave no stray bits either.
    EXPECT_EQ(memcmp(&back, &t, sizeof t), 0);

    // Only what the text holds is read; a field is read as atol reads it.
    const struct { const char* text; unsigned year, month, day, hour, min, tsec; } cases[] = {
        {"1980", 0, 0, 0, 0, 0, 0},
        {"199907", 19, 7, 0, 0, 0, 0},
        {"", 0, 0, 0, 0, 0, 0},
        {"20000101 1-1xx", 20, 1, 1, 1, uint16_t(-1) & 0x3F, 0},
        {"2000019912345", 20, 1, 99 & 0x1F, 12, 34, 2},
    };
    // In "20000101 1-1xx" the hour " 1" gives 1, the minute "-1" keeps its low six bits, 63, and
    // "xx" gives 0. In "2000019912345" day 99 is cut to 3 and the lone last digit 5 halves to 2.
    // Empty text gives year 0, not a wrapped 0 - 1980.
    for (const auto& c : cases) {
        wire::DosTime d = wire::parse_date(c.text);
        EXPECT_EQ(d.year, c.year) << c.text;
        EXPECT_EQ(d.month, c.month) << c.text;
        EXPECT_EQ(d.day, c.day) << c.text;
        EXPECT_EQ(d.hour, c.hour) << c.text;
        EXPECT_EQ(d.min, c.min) << c.text;
        EXPECT_EQ(d.tsec, c.tsec) << c.text;
    }
}

TEST(WireListing, TheClientReadsBackWhatTheServerWrites)
{
    // The size is the largest 32-bit value, which a signed conversion would spoil. Attributes are
    // written in decimal, so 0x21 becomes 33.
    std::string file = wire::listing_line("READ.ME", false, 4294967295ul, "20240229120000", 0x21);
    EXPECT_EQ(file, "READ.ME\t4294967295\t20240229120000\t33\r\n");
    // A directory is marked only by the backslash after its name; the parser takes it off again
    // and sets the directory flag.
    std::string dir = wire::listing_line("SUB", true, 0, "19800101000000", 0x10);
    EXPECT_EQ(dir, "SUB\\\t0\t19800101000000\t16\r\n");

    auto entries = client::parse_listing(file + dir, false);
    // An assertion that ends the test, since the lines below index both entries.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "READ.ME");
    EXPECT_EQ(entries[0].size, 4294967295u);
    EXPECT_EQ(entries[0].date, "20240229120000");
    EXPECT_EQ(entries[0].attributes, 0x21u);
    EXPECT_FALSE(entries[0].directory);
    EXPECT_EQ(entries[1].name, "SUB");
    EXPECT_TRUE(entries[1].directory);
}

} // namespace
