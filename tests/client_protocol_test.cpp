// The client's pure protocol parts.
//   Blocks:   the wire bytes of a block, header checks, resynchronisation.
//   Size:     size block texts of downloads and listings, good and bad.
//   Listing:  listing lines of directories and of the root, and whole bodies.
//   Dates:    host time to date strings and back, clamping.
//   Paths:    the user's DOS paths to the normalised and wire forms.
//   Attrib:   +r -h style changes.
//   Masks:    DOS masks against names.
#include <gtest/gtest.h>

#include <cstring>

#include "client/commands.h"
#include "client/protocol.h"

using namespace client;

namespace {

TEST(ClientBlocks, EndOfFileBlockHasTheServersBytes)
{
    // The length field 0x0008 counts the header alone, because a block without a body carries no
    // body CRC either. The last two bytes, 0x6109, are the header's own CRC, high byte first.
    auto b = build_block(cmd::Eof, nullptr, 0);
    std::vector<uint8_t> want = {0x46, 0x54, 0x48, 0x65, 0x00, 0x08, 0x61, 0x09};
    EXPECT_EQ(b, want);
}

TEST(ClientBlocks, BodyBlockCarriesSequenceAndCrc)
{
    // The body ends in the two mark bytes on purpose: its extent comes from the length field, so
    // marks inside the data must not matter.
    const uint8_t body[] = {1, 2, 3, 'F', 'T'};
    auto b = build_block(cmd::Body, body, sizeof body, 0x48);
    ASSERT_EQ(b.size(), 8u + 5 + 2);
    EXPECT_EQ(b[2], 0x48);   // the sequence number, even when it looks like 'H'
    EXPECT_EQ(b[3], 'b');
    // The length on the wire covers the whole block: 8 header bytes, 5 body bytes and 2 CRC bytes
    // make 15. parse_header takes the 10 off again, which gives the body_length of 5 below.
    EXPECT_EQ(b[4] << 8 | b[5], 15);
    auto h = parse_header(b.data());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->body_length, 5u);
    EXPECT_EQ(h->type, 0x48);
    uint16_t crc = static_cast<uint16_t>(b[13] << 8 | b[14]);
    EXPECT_EQ(crc, body_crc(body, sizeof body));
}

TEST(ClientBlocks, HeaderChecks)
{
    auto good = build_block(cmd::Size, argument("-1"));
    struct Case {
        const char* what;
        size_t at;
        // A value of 0 does not mean "store 0" but "invert the byte", for places where the test
        // needs only some other value.
        uint8_t value;
    } cases[] = {
        {"first mark", 0, 'X'},
        {"second mark", 1, 'X'},
        {"type of a block that is not a body", 2, 0},
        {"header CRC", 7, 0},
    };
    for (const auto& c : cases) {
        auto b = good;
        // With a value v, x ^= v ^ x leaves v itself, so 'F' becomes 'X'. With 0 the byte is XORed
        // with 0xFF, which always changes it: the type 0x48 becomes 0xB7.
        b[c.at] ^= c.value ? c.value ^ b[c.at] : 0xFF;
        EXPECT_FALSE(parse_header(b.data())) << c.what;
    }
    EXPECT_TRUE(parse_header(good.data()));
    // Lengths 8 to 10 all mean no body.
    for (uint16_t len : {8, 9, 10}) {
        // Taking the 10 bytes of overhead from these lengths would give -2, -1 and 0, so the
        // parser has to hold the body length at 0. The header CRC is computed here over the first
        // six bytes, since a wrong one would have the header refused whatever its length.
        uint8_t h[8] = {'F', 'T', 'H', 'e', 0, static_cast<uint8_t>(len), 0, 0};
        uint16_t crc = body_crc(h, 6);
        h[6] = static_cast<uint8_t>(crc >> 8);
        h[7] = static_cast<uint8_t>(crc);
        auto p = parse_header(h);
        ASSERT_TRUE(p) << len;
        EXPECT_EQ(p->body_length, 0u);
    }
}

TEST(ClientBlocks, FindsAHeaderBehindStrayBytes)
{
    auto b = build_block(cmd::Eof, nullptr, 0);
    std::vector<uint8_t> line = {0x00, 0x7F};
    line.insert(line.end(), b.begin(), b.end());
    // Only eight bytes are searched: the two stray ones and the first six of the block. The result
    // is the index of the 'F', and two more bytes are needed to complete that header.
    EXPECT_EQ(find_header_start(line.data(), 8), 2);
    // "FT" does occur at index 3, but the bytes after it are 'Z' and 'Z', neither 'H' in the
    // type's place nor 'b' in the one after it, so the marks alone are not enough.
    const uint8_t noise[8] = {'F', 'X', 'T', 'F', 'T', 'Z', 'Z', 'Z'};
    EXPECT_EQ(find_header_start(noise, 8), -1);
    const uint8_t body_at_5[8] = {0, 0, 0, 0, 0, 'F', 'T', 7};   // type unknown yet, no 'b' seen
    EXPECT_EQ(find_header_start(body_at_5, 8), -1);
}

TEST(ClientSize, SizeBlockTexts)
{
    struct Case {
        // The explicit counts in the table keep the closing NUL, which a plain literal would lose:
        // 4 digits, a tab, 14 date digits and the NUL make 20. Changing a text means changing its
        // count.
        std::string body;
        bool ok;
        int64_t size;
        std::string date;
    } cases[] = {
        {std::string("1234\t20010305070806\0", 20), true, 1234, "20010305070806"},
        {std::string("0\t19991231235958\0", 17), true, 0, "19991231235958"},
        {std::string("-1\0", 3), true, -1, ""},
        {"4294967295", true, 4294967295LL, ""},              // no NUL and no date
        {std::string("77\tgarbage\0", 11), true, 77, ""},    // an unreadable date is left out
        {"4294967296", false, 0, ""},
        {"", false, 0, ""},
        {"12a", false, 0, ""},
        {"-2", false, 0, ""},
    };
    // The cases fix both ends of the range: 2^32 - 1 is taken and 2^32 refused, and -1, the size
    // sent ahead of listings, is taken while -2 is refused.
    for (const auto& c : cases) {
        auto si = parse_size_block(reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size());
        ASSERT_EQ(static_cast<bool>(si), c.ok) << c.body;
        if (!si)
            continue;
        EXPECT_EQ(si->size, c.size) << c.body;
        EXPECT_EQ(si->date, c.date) << c.body;
        // mtime stays 0 when no date could be read, so 0 stands for "no date" and not for a moment
        // in 1970.
        EXPECT_EQ(si->mtime != 0, !c.date.empty()) << c.body;
    }
    EXPECT_EQ(format_size_block(1234, "20010305070806"), std::string("1234\t20010305070806\0", 20));
    // Without a date the tab is left out as well, so only the digit and the NUL remain.
    EXPECT_EQ(format_size_block(0, ""), std::string("0\0", 2));
}

TEST(ClientListing, DirectoryLines)
{
    auto f = parse_listing_line("README.TXT\t1234\t20010305070806\t32", false);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->name, "README.TXT");
    EXPECT_FALSE(f->directory);
    EXPECT_EQ(f->size, 1234u);
    EXPECT_EQ(f->date, "20010305070806");
    EXPECT_EQ(f->attributes, 32u);

    // The closing backslash is what marks a directory, and it is cut from the name. A line end
    // still attached to the line is accepted.
    auto d = parse_listing_line("DATA\\\t0\t19991231235958\t16\r\n", false);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->name, "DATA");
    EXPECT_TRUE(d->directory);

    // A name with blanks and a size beyond 32 bits still reads.
    auto big = parse_listing_line("My File.bin\t5000000000\t20200101000000\t0", false);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->name, "My File.bin");
    EXPECT_EQ(big->size, 5000000000ull);

    // In order: nothing at all, one field, three fields, an empty name, a size that is no number,
    // attributes of 999, a fifth field, and a name that is empty once its directory backslash is
    // gone.
    for (const char* bad : {"", "NAME", "A\t1\t2", "\t1\t20010305070806\t32", "A\tx\t20010305070806\t32",
                            "A\t1\t20010305070806\t999", "A\t1\t20010305070806\t3\t4", "\\\t0\t20010305070806\t16"}) {
        EXPECT_FALSE(parse_listing_line(bad, false)) << bad;
    }
}

TEST(ClientListing, RootLinesAndWholeBodies)
{
    std::string body = "A:\\\r\nc:\\\r\nD:\\\r\nDATA\\\r\nTOOLS\\\r\n";
    // Starting from 9 shows that parse_listing sets the count and does not add to it.
    size_t bad = 9;
    // In a root listing a name with a colon is a drive and its letter is raised, so "c:" reads as
    // "C:"; the other names are services.
    auto e = parse_listing(body, true, &bad);
    EXPECT_EQ(bad, 0u);
    ASSERT_EQ(e.size(), 5u);
    EXPECT_TRUE(e[0].drive);
    EXPECT_EQ(e[1].name, "C:");
    EXPECT_TRUE(e[3].service);
    EXPECT_EQ(e[3].name, "DATA");
    EXPECT_TRUE(e[4].directory);

    // Lines from several body blocks, a broken one in between.
    std::string text = "A.TXT\t1\t20010305070806\t32\r\nbroken line\r\n\r\nB\\\t0\t20010305070806\t16\r\n";
    // Four lines go in: two entries, one broken line and one empty line. The broken one is counted
    // and skipped without ending the parse; the empty one is not counted.
    auto l = parse_listing(text, false, &bad);
    EXPECT_EQ(bad, 1u);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[1].name, "B");
    EXPECT_TRUE(l[1].directory);
}

// A read-only drive's top-level line carries the fields of a file line for
// its attributes; the parser takes text in any pieces and stops at its limits.
TEST(ClientListing, DriveAttributesAndPiecesAndLimits)
{
    // 17 is 16 + 1, directory and read-only. The bare "D:\" line has no fields and gets the
    // directory bit alone, and DOCS remains a service although it has them.
    auto e = parse_listing("C:\\\t0\t19800101000000\t17\r\nD:\\\r\nDOCS\\\t0\t19800101000000\t16\r\n", true);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_TRUE(e[0].drive);
    EXPECT_EQ(e[0].name, "C:");
    EXPECT_EQ(e[0].attributes, attr::Directory | attr::ReadOnly);
    EXPECT_EQ(e[1].attributes, attr::Directory);
    EXPECT_TRUE(e[2].service);

    std::string text = "A.TXT\t1\t20010305070806\t32\r\nB.TXT\t2\t20010305070806\t32";
    ListingParser p(false);
    std::string error;
    // Single bytes force the parser to keep an unfinished line between calls, even when CR and LF
    // come apart.
    for (char c : text)
        ASSERT_TRUE(p.feed(std::string_view(&c, 1), &error)) << error;
    // The last line has no line end, so feed cannot tell that it is complete; finish has to take
    // it as an entry.
    ASSERT_TRUE(p.finish(&error));
    ASSERT_EQ(p.entries().size(), 2u);
    EXPECT_EQ(p.entries()[1].size, 2u);

    ListingParser line(false);
    // A line of exactly the limit is still accepted. The next byte is refused at once, without
    // waiting for a line end, which bounds what an endless line can make the parser hold.
    EXPECT_TRUE(line.feed(std::string(kMaxListingLine, 'x'), &error));
    EXPECT_FALSE(line.feed("x", &error));
    EXPECT_NE(error.find("longer than 1024 bytes"), std::string::npos);

    ListingParser many(false);
    std::string one = "F\t1\t20010305070806\t32\r\n";
    // ASSERT rather than EXPECT stops at the first refusal instead of reporting up to 100000 of
    // them.
    for (size_t i = 0; i < kMaxListingEntries; ++i)
        ASSERT_TRUE(many.feed(one, &error));
    EXPECT_FALSE(many.feed(one, &error));
    EXPECT_NE(error.find("more than 100000 entries"), std::string::npos);
}

TEST(ClientDates, RoundTripsAndClamps)
{
    // mktime reads these fields as local time, so the date strings are local too. Months count
    // from 0, which makes 2 March, and tm_isdst of -1 lets the library decide on summer time.
    tm t{};
    t.tm_year = 2001 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 7;   // odd seconds go down to the even step
    t.tm_isdst = -1;
    time_t when = mktime(&t);
    EXPECT_EQ(date_from_time(when), "20010305070806");
    // Second 7 was written as 06, so the way back lands one second before the start.
    EXPECT_EQ(time_from_date("20010305070806"), when - 1);

    tm old{};
    old.tm_year = 70;
    // The second of January keeps the time positive in zones ahead of UTC, where local midnight on
    // the first lies before the epoch. Anything before 1980 is raised to the first DOS date.
    old.tm_mday = 2;
    old.tm_isdst = -1;
    EXPECT_EQ(date_from_time(mktime(&old)), "19800101000000");

    // These are no text, 13 digits, 15 digits, a year before 1980, a letter, month 0 and day 0.
    // Each gives 0, the value for failure.
    for (const char* bad : {"", "2001030507080", "200103050708061", "19790305070806", "2001x305070806",
                            "20010005070806", "20010300070806"}) {
        EXPECT_EQ(time_from_date(bad), 0) << bad;
    }
    // DOS keeps the year as seven bits counted from 1980, so 1980 + 127 = 2107 is the last one.
    EXPECT_TRUE(valid_date("21071231235958"));
    EXPECT_FALSE(valid_date("21081231235958"));
}

TEST(ClientPaths, NormalisesTheUsersForms)
{
    struct Case {
        const char* path;
        const char* cwd;
        // An empty string is a valid result, the root above the drives, so refusal needs nullptr.
        // "C:\.." reaches that root and a second ".." would leave it, hence the refusal. A path
        // with its own drive ignores cwd: "d:sub" in "C:\X" gives "D:\sub".
        const char* want;   // nullptr: refused
    } cases[] = {
        {"C:\\DOC\\A.TXT", "", "C:\\DOC\\A.TXT"},
        {"c:/doc/a.txt", "", "C:\\doc\\a.txt"},
        {"\\C:\\DOC\\", "", "C:\\DOC"},
        {"C:", "", "C:\\"},
        {"c:\\", "", "C:\\"},
        {"", "", ""},
        {"\\", "C:\\DOC", ""},
        {"/", "", ""},
        {"A.TXT", "C:\\DOC", "C:\\DOC\\A.TXT"},
        {"..\\B", "C:\\DOC", "C:\\B"},
        {"..", "C:\\", ""},
        {"./x//y", "C:\\", "C:\\x\\y"},
        {"DATA\\SUB", "", "DATA\\SUB"},
        {"d:sub", "C:\\X", "D:\\sub"},
        {"..", "", nullptr},
        {"C:\\..\\..", "", nullptr},
        {"C:\\A\\D:\\B", "", nullptr},
    };
    for (const auto& c : cases) {
        auto n = normalize_remote(c.path, c.cwd);
        if (!c.want) {
            EXPECT_FALSE(n) << c.path;
            continue;
        }
        ASSERT_TRUE(n) << c.path;
        EXPECT_EQ(*n, c.want) << c.path << " in " << c.cwd;
    }
    EXPECT_EQ(wire_path("C:\\DOC"), "\\C:\\DOC");
    EXPECT_EQ(wire_path(""), "\\");
    EXPECT_EQ(remote_parent("C:\\A\\B"), "C:\\A");
    // A drive keeps its backslash as a parent, the same form normalize_remote gives it, while one
    // level further up is the empty root.
    EXPECT_EQ(remote_parent("C:\\A"), "C:\\");
    EXPECT_EQ(remote_parent("C:\\"), "");
    EXPECT_EQ(remote_parent("DATA"), "");
    // The backslash already there is not doubled. Joining to the root adds none at all, so "C:"
    // comes out bare.
    EXPECT_EQ(remote_join("C:\\", "X"), "C:\\X");
    EXPECT_EQ(remote_join("C:\\A", "X"), "C:\\A\\X");
    EXPECT_EQ(remote_join("", "C:"), "C:");
    EXPECT_EQ(remote_basename("C:\\A\\B.TXT"), "B.TXT");
    EXPECT_TRUE(has_drive("C:\\A"));
    // The drive alone does not count: has_drive wants something below it.
    EXPECT_FALSE(has_drive("C:\\"));
    EXPECT_FALSE(has_drive("DATA\\A"));
    // What the server can change: an entry below a drive or a service.
    EXPECT_TRUE(names_entry("C:\\A"));
    EXPECT_TRUE(names_entry("DATA\\A"));
    EXPECT_FALSE(names_entry("DATA"));
    EXPECT_FALSE(names_entry("C:\\"));
    EXPECT_FALSE(names_entry(""));
}

TEST(ClientAttrib, Changes)
{
    unsigned a = 0;
    // One change may carry several letters, in either case. Archive is cleared, read-only and
    // hidden are set, and the directory bit of the starting value is dropped from the result.
    ASSERT_TRUE(apply_attribute_changes(attr::Archive | attr::Directory, {"+rh", "-a"}, &a));
    EXPECT_EQ(a, attr::ReadOnly | attr::Hidden);   // the directory bit is not the client's to set
    ASSERT_TRUE(apply_attribute_changes(attr::ReadOnly, {"-R", "+S"}, &a));
    EXPECT_EQ(a, attr::System);
    // Refused are a missing sign, a sign without letters, an unknown letter and a sign other than
    // + or -.
    for (const char* bad : {"r", "+", "+x", "=r"})
        EXPECT_FALSE(apply_attribute_changes(0, {bad}, &a)) << bad;
    // Each attribute has a fixed place, with a dash where it is not set.
    EXPECT_EQ(attribute_letters(attr::ReadOnly | attr::Archive), "r--a");
}

TEST(ClientMasks, MatchAsDosDoes)
{
    struct Case {
        const char* mask;
        const char* name;
        bool match;
    } cases[] = {
        {"*.TXT", "README.TXT", true},   {"*.txt", "ReadMe.Txt", true},   {"*.TXT", "README.TXT.BAK", false},
        {"*.*", "NOEXT", true},          {"*.", "NOEXT", true},           {"*.", "A.B", false},
        {"?.C", "A.C", true},            {"?.C", "AB.C", false},          {"A*B*C", "AxxBxxBxC", true},
        {"A*B*C", "AxxBxxBx", false},    {"*", "", true},                 {"F??E*", "FILE", true},
        {"F??E*", "FIE", false},         {"*A", "BANANA", true},          {"", "X", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mask_match(c.mask, c.name), c.match) << c.mask << " " << c.name;
    EXPECT_TRUE(is_mask("*.TXT"));
    EXPECT_TRUE(is_mask("A?"));
    EXPECT_FALSE(is_mask("PLAIN.TXT"));
}

} // namespace
