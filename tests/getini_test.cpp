// The INI reader. Groups: one table of lookups against small INI fixtures
// (values, quoting, limits, section rules, the enumerating form); the lines
// the file is read into, with their numbers; files that are not read (and
// must not make the reader wait); the result count.
#include <gtest/gtest.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "src/getini.h"
#include "tests/support/fixtures.h"

namespace {

struct TempDir : fixtures::TempDir {
    TempDir() : fixtures::TempDir("getini_test") {}
};

// The destination as the strings it holds, up to the empty string that ends them.
std::vector<std::string> Strings(const char* dest, int size) {
    std::vector<std::string> out;
    int i = 0;
    while (i < size && dest[i]) {
        out.emplace_back(dest + i);
        i += int(out.back().size()) + 1;
    }
    return out;
}

struct Case {
    const char* what;
    std::string ini;
    const char* section;
    const char* key;
    const char* def;
    int size;
    std::vector<std::string> want;
};

const std::string kLong199(199, 'x');

const Case kCases[] = {
    {"lower-case key, blanks around =, comment behind",
     "[Settings]\nbaudrate = 57600 ; fast\n", "Settings", "Baudrate", "115200", 10, {"57600"}},
    {"double-quoted value keeps its blank", "[S]\nDir=\"C:\\MY DIR\"\n", "S", "Dir", "", 80, {"C:\\MY DIR"}},
    {"single-quoted value keeps its blank", "[S]\nDir = 'C:\\MY DIR'  \n", "S", "Dir", "", 80, {"C:\\MY DIR"}},
    {"text after the closing quote: not quoted", "[S]\nV=\"a\" b\n", "S", "V", "", 80, {"\"a\" b"}},
    {"a lone quote is not quoted", "[S]\nV= \" \n", "S", "V", "", 80, {"\""}},
    {"quotes with blanks inside", "[S]\nV=\"  x  \"\n", "S", "V", "", 80, {"  x  "}},
    {"semicolon cuts inside quotes too", "[S]\nV=\"a;b\"\n", "S", "V", "", 80, {"\"a"}},
    // An empty value is a value: the default is not used.
    {"two quotes give an empty value", "[S]\nV=\"\"\n", "S", "V", "dflt", 80, {}},
    {"nothing after = is an empty value", "[S]\nV=\n", "S", "V", "dflt", 80, {}},
    {"the key alone is an empty value", "[S]\nV\n", "S", "V", "dflt", 80, {}},
    {"absent key gives the default", "[S]\nW=1\n", "S", "V", "dflt", 80, {"dflt"}},
    {"absent section gives the default", "[T]\nV=1\n", "S", "V", "dflt", 80, {"dflt"}},
    {"key lines before any section are not keys", "V=1\n[S]\n", "S", "V", "dflt", 80, {"dflt"}},
    {"a later section is not looked at", "[S]\n[T]\nV=1\n", "S", "V", "dflt", 80, {"dflt"}},
    {"every section of a name is read, in file order", "[S]\nV=1\n[T]\nV=x\n[s]\nV=2\n", "S", "V", "dflt", 80,
     {"1", "2"}},
    {"a twice-given key yields both values", "[S]\nV=one\nV=two\n", "S", "V", "", 80, {"one", "two"}},
    {"PortX and Port X are other keys", "[S]\nPortX=1\nPort X=2\nPort=3\n", "S", "Port", "", 80, {"3"}},
    {"a tab before = is a blank", "[S]\nPort\t=1\n", "S", "Port", "d", 80, {"1"}},
    {"blanks and tabs before a key are ignored", "[S]\n Port=1\n\t Port=2\n", "S", "Port", "d", 80, {"1", "2"}},
    {"a tab in a value is kept, blanks trimmed", "[S]\nV= \ta b\t \n", "S", "V", "", 80, {"\ta b\t"}},
    {"lower-case section header matches", "[settings]\nV=1\n", "Settings", "V", "d", 80, {"1"}},
    {"blanks after the header are fine", "[Settings]   \nV=1\n", "Settings", "V", "d", 80, {"1"}},
    {"blanks before and inside the brackets are ignored", " \t[ Settings\t]\nV=1\n", "Settings", "V", "d", 80,
     {"1"}},
    {"a comment behind the header is fine", "[Settings] ; main\nV=1\n", "Settings", "V", "d", 80, {"1"}},
    {"text behind the header: no header, and the section ends",
     "[S]\nV=1\n[S] x\nV=2\n", "S", "V", "d", 80, {"1"}},
    {"a bracket never closed: no header", "[S\nV=1\n", "S", "V", "d", 80, {"d"}},
    // A byte-order mark is no part of the first line.
    {"a UTF-8 byte-order mark before the first header", "\xEF\xBB\xBF[S]\nV=1\n", "S", "V", "d", 80, {"1"}},
    {"a byte-order mark elsewhere is text", "[S]\n\xEF\xBB\xBFV=1\n", "S", "V", "d", 80, {"d"}},
    {"comment lines are skipped", "[S]\n;V=1\nV=2\n", "S", "V", "d", 80, {"2"}},
    {"CR LF line ends", "[S]\r\nV=abc\r\nW=x\r\n", "S", "V", "d", 80, {"abc"}},
    {"Ctrl-Z ends the file", "[S]\nW=1\n\x1AV=2\n", "S", "V", "d", 80, {"d"}},
    // Size 6 leaves room for 4 characters: the last two bytes stay zero.
    {"size 6 cuts COM10 to COM1", "[S]\nPort=COM10\n", "S", "Port", "", 6, {"COM1"}},
    {"size 10 cuts 12 characters to 8", "[S]\nV=123456789012\n", "S", "V", "", 10, {"12345678"}},
    {"a value exactly at the limit", "[S]\nV=1234\n", "S", "V", "", 6, {"1234"}},
    // A line is read whole, however long: no piece of it is taken for a line.
    {"a long line is one line", "[S]\n" + kLong199 + "V=2\n", "S", "V", "d", 80, {"d"}},
    {"a long value is whole", "[S]\nV=" + kLong199 + kLong199 + "\n", "S", "V", "", 512, {kLong199 + kLong199}},
    {"enumeration: names with their blanks; no = no name",
     "[S]\nA=1\n;c=3\n\nLONGNAME = x\nnoequals\n", "S", "", "", 512, {"A", "LONGNAME "}},
    {"enumeration: a line starting with = has no name", "[S]\n=1\nB=2\n", "S", "", "", 512, {"B"}},
    {"enumeration: blanks at line start are no part of the name", "[S]\n  B=2\n", "S", "", "", 512, {"B"}},
    {"enumeration: a name given by its blank-ended form", "[S]\nSP =x\n", "S", "SP ", "", 80, {"x"}},
    {"enumeration of an absent section gives the default", "[T]\nA=1\n", "S", "", "", 512, {}},
    // A default too long for the destination is cut like a value, keeping the
    // two zero bytes that end a list.
    {"a default that does not fit is cut", "[T]\n", "S", "", "abcdef", 6, {"abcd"}},
    {"a default filling all but one byte is cut too", "", "S", "V", "d", 2, {}},
    // 10 bytes: "AAA" uses 4, "BBBBBB" needs 8 of the 6 left and is cut to 4
    // characters, taking all the space; "C" is dropped.
    {"enumeration: the name that does not fit is cut, later ones dropped",
     "[S]\nAAA=1\nBBBBBB=2\nC=3\n", "S", "", "", 10, {"AAA", "BBBB"}},
};

TEST(GetIniStr, LookupTable) {
    TempDir dir;
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        std::string file = dir.write("t" + std::to_string(n++) + ".ini", c.ini);
        std::vector<char> dest(c.size + 8, '#');
        GetIniStr(c.section, c.key, c.def, dest.data(), int16_t(c.size), file.c_str());
        EXPECT_EQ(Strings(dest.data(), c.size), c.want);
        // The whole destination is zero-filled first; the last two bytes stay zero.
        EXPECT_EQ(dest[c.size - 1], 0);
        EXPECT_EQ(dest[c.size - 2], 0);
        EXPECT_EQ(dest[c.size], '#') << "wrote past the destination";
    }
}

TEST(GetIniStr, EnumerationFillsA512ByteListToItsEnd) {
    TempDir dir;
    std::string ini = "[Services]\n";
    for (int i = 0; i < 60; i++) ini += "NAME" + std::to_string(100 + i) + "=x\n";  // 7 characters each
    std::string file = dir.write("s.ini", ini);
    char dest[512];
    GetIniStr("Services", "", "", dest, sizeof dest, file.c_str());
    std::vector<std::string> names = Strings(dest, sizeof dest);
    // 60 names of 8 bytes each take 480 of the 512 bytes.
    ASSERT_EQ(names.size(), 60u);
    EXPECT_EQ(names.front(), "NAME100");
    EXPECT_EQ(names.back(), "NAME159");

    ini = "[Services]\n";
    for (int i = 0; i < 70; i++) ini += "NAME" + std::to_string(100 + i) + "=x\n";
    file = dir.write("s2.ini", ini);
    GetIniStr("Services", "", "", dest, sizeof dest, file.c_str());
    names = Strings(dest, sizeof dest);
    // 63 names use 504 bytes; the 64th meets 8 bytes left, which is not more
    // than 7 + 2, so it is cut to 6 characters and the rest are dropped.
    ASSERT_EQ(names.size(), 64u);
    EXPECT_EQ(names[62], "NAME162");
    EXPECT_EQ(names[63], "NAME16");
}

// The lines as start-up checks them: their numbers count every line of the
// file (CR LF ends, comments and empty lines included), a byte-order mark is
// no text, and Ctrl-Z ends the file.
TEST(IniLoad, ItemsCarryTheirLineNumbersAndSections) {
    TempDir dir;
    std::string file = dir.write(
        "a.ini", "\xEF\xBB\xBF; top\r\nLoose=1\r\n[ Settings ] ; main\r\n\r\n\tPort = COM2 ; c\r\nKeyAlone\r\n"
                 "[Bad x\r\nA = 'q'\r\n\x1A[Never]\n");
    std::string why;
    ASSERT_TRUE(IniLoad(file.c_str(), &why)) << why;
    struct Want {
        int line;
        const char* section;
        const char* name;
        const char* key;
        const char* value;
        bool header, bad_header, has_equals;
    } want[] = {
        {2, "", "Loose", "Loose", "1", false, false, true},
        {3, "Settings", "", "", "", true, false, false},
        {5, "Settings", "Port ", "Port", "COM2", false, false, true},
        {6, "Settings", "KeyAlone", "KeyAlone", "", false, false, false},
        {7, "[Bad x", "", "", "", false, true, false},
        {8, "[Bad x", "A ", "A", "q", false, false, true},
    };
    const std::vector<IniItem>& items = IniItems();
    ASSERT_EQ(items.size(), std::size(want));
    for (size_t i = 0; i < items.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i].line, want[i].line);
        EXPECT_EQ(items[i].section, want[i].section);
        EXPECT_EQ(items[i].name, want[i].name);
        EXPECT_EQ(items[i].key, want[i].key);
        EXPECT_EQ(items[i].value, want[i].value);
        EXPECT_EQ(items[i].header, want[i].header);
        EXPECT_EQ(items[i].bad_header, want[i].bad_header);
        EXPECT_EQ(items[i].has_equals, want[i].has_equals);
    }
}

// Only a regular file within the size limit is read, and nothing makes the
// reader wait: a FIFO no one writes would block an open without O_NONBLOCK,
// /dev/zero a read to its end. A lookup in a file that is not read empties
// the destination (an earlier lookup's bytes must not pass for this one's).
TEST(IniLoad, OnlyARegularFileWithinTheLimitIsRead) {
    TempDir dir;
    std::string fifo = dir.path() + "/fifo.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string big = dir.write("big.ini", "[S]\n" + std::string(INI_SIZE_LIMIT, ';'));
    std::string limit = dir.write("limit.ini", "[S]\nV=1\n" + std::string(INI_SIZE_LIMIT - 8, '\n'));
    struct {
        const char* what;
        std::string file;
        const char* why;        // null: read
    } cases[] = {
        {"missing file", "/nonexistent/x.ini", "No such file or directory"},
        {"a directory", dir.path(), "Is a directory"},
        {"a FIFO", fifo, "not a regular file"},
        {"a device", "/dev/zero", "not a regular file"},
        {"one byte past the limit", big, "larger than 1048576 bytes"},
        {"exactly at the limit", limit, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        EXPECT_EQ(IniLoad(c.file.c_str(), &why), c.why == nullptr);
        EXPECT_EQ(why, c.why ? c.why : "");
        char dest[10] = "before";
        IniLoad("/nonexistent/other.ini", nullptr);     // the lookup reads c.file itself
        int16_t r = GetIniStr("S", "V", "dflt", dest, sizeof dest, c.file.c_str());
        EXPECT_STREQ(dest, c.why ? "" : "1");
        EXPECT_EQ(r == 1, c.why != nullptr);
    }
}

// A bad call leaves the destination as it was.
TEST(GetIniStr, BadCallLeavesTheDestinationAsItWas) {
    TempDir dir;
    std::string file = dir.write("a.ini", "[S]\nV=1\n");
    struct {
        const char* what;
        const char* section;
        const char* file;
        int size;
    } cases[] = {
        {"empty section name", "", file.c_str(), 10},
        {"empty file name", "S", "", 10},
        {"size 0", "S", file.c_str(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char dest[10] = "before";
        EXPECT_EQ(GetIniStr(c.section, "V", "dflt", dest, int16_t(c.size), c.file), 1);
        EXPECT_STREQ(dest, "before");
    }
    EXPECT_EQ(GetIniStr("S", "V", "d", nullptr, 10, file.c_str()), 1);
}

TEST(GetIniStr, ResultCountsWhatWasFound) {
    TempDir dir;
    std::string file = dir.write("a.ini", "[S]\nV=57600\nV=\nL=123456789012\nA=1\nBB=2\n");
    char dest[512];
    EXPECT_EQ(GetIniStr("S", "V", "d", dest, 80, file.c_str()), 1 + 6 + 1);     // "57600" and ""
    EXPECT_EQ(GetIniStr("S", "X", "abc", dest, 80, file.c_str()), 3 + 2);       // the default
    EXPECT_EQ(GetIniStr("S", "L", "", dest, 10, file.c_str()), 1 + 13);         // full length, though cut
    EXPECT_EQ(GetIniStr("S", "", "", dest, 512, file.c_str()), 1 + 2 + 2 + 2 + 2 + 3);  // V V L A BB
}

} // namespace
