// The INI reader. Groups: one table of lookups against small INI fixtures
// (values, quoting, limits, section rules, the enumerating form); calls that
// must leave the destination untouched; the result count.
#include <gtest/gtest.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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
    {"only the first section of a name is read", "[S]\nW=1\n[T]\n[S]\nV=2\n", "S", "V", "dflt", 80, {"dflt"}},
    {"a twice-given key yields both values", "[S]\nV=one\nV=two\n", "S", "V", "", 80, {"one", "two"}},
    {"PortX and Port X are other keys", "[S]\nPortX=1\nPort X=2\nPort=3\n", "S", "Port", "", 80, {"3"}},
    {"a tab before = makes another key", "[S]\nPort\t=1\n", "S", "Port", "d", 80, {"d"}},
    {"a blank at line start makes another key", "[S]\n Port=1\n", "S", "Port", "d", 80, {"d"}},
    {"a tab in a value is kept, blanks trimmed", "[S]\nV= \ta b\t \n", "S", "V", "", 80, {"\ta b\t"}},
    {"lower-case section header matches", "[settings]\nV=1\n", "Settings", "V", "d", 80, {"1"}},
    {"blanks after the header are fine", "[Settings]   \nV=1\n", "Settings", "V", "d", 80, {"1"}},
    {"a blank before the bracket: no header", " [Settings]\nV=1\n", "Settings", "V", "d", 80, {"d"}},
    {"a comment behind the header: no header", "[Settings] ; main\nV=1\n", "Settings", "V", "d", 80, {"d"}},
    {"comment lines are skipped", "[S]\n;V=1\nV=2\n", "S", "V", "d", 80, {"2"}},
    {"CR LF line ends", "[S]\r\nV=abc\r\nW=x\r\n", "S", "V", "d", 80, {"abc"}},
    {"Ctrl-Z ends the file", "[S]\nW=1\n\x1AV=2\n", "S", "V", "d", 80, {"d"}},
    // Size 6 leaves room for 4 characters: the last two bytes stay zero.
    {"size 6 cuts COM10 to COM1", "[S]\nPort=COM10\n", "S", "Port", "", 6, {"COM1"}},
    {"size 10 cuts 12 characters to 8", "[S]\nV=123456789012\n", "S", "V", "", 10, {"12345678"}},
    {"a value exactly at the limit", "[S]\nV=1234\n", "S", "V", "", 6, {"1234"}},
    // A line is read in pieces of 199 characters, each classified by itself.
    {"a piece past 199 characters counts as a line",
     "[S]\n" + kLong199 + "V=2\n", "S", "V", "d", 80, {"2"}},
    {"enumeration: names with their blanks; no = no name",
     "[S]\nA=1\n;c=3\n\nLONGNAME = x\nnoequals\n", "S", "", "", 512, {"A", "LONGNAME "}},
    {"enumeration: a line starting with = has no name", "[S]\n=1\nB=2\n", "S", "", "", 512, {"B"}},
    {"enumeration: blanks at line start belong to the name", "[S]\n  B=2\n", "S", "", "", 512, {"  B"}},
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

// No lookup: a bad call leaves the destination as it was; a file that cannot
// be read empties it (an earlier lookup's bytes must not pass for this one's)
// and says why in IniReadError.
TEST(GetIniStr, NoLookupLeavesTheDestinationAsItWasOrEmpty) {
    TempDir dir;
    std::string file = dir.write("a.ini", "[S]\nV=1\n");
    struct {
        const char* what;
        const char* section;
        const char* file;
        int size;
        const char* after;
        int error;
    } cases[] = {
        {"missing file", "S", "/nonexistent/x.ini", 10, "", ENOENT},
        {"a directory", "S", dir.path().c_str(), 10, "", EISDIR},
        {"empty section name", "", file.c_str(), 10, "before", 0},
        {"empty file name", "S", "", 10, "before", 0},
        {"size 0", "S", file.c_str(), 0, "before", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char dest[10] = "before";
        IniReadError = 0;
        EXPECT_EQ(GetIniStr(c.section, "V", "dflt", dest, int16_t(c.size), c.file), 1);
        EXPECT_STREQ(dest, c.after);
        EXPECT_EQ(IniReadError, c.error);
    }
    IniReadError = 0;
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
