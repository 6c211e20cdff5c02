// Names of other character sets: the wire conversion and matching without
// regard to letter case.
//   Charset: every supported name opens, an unknown one is refused; names
//            convert to and from each code page or fail as it decides; a
//            passthrough takes any bytes unless strict.
//   Fold:    the code page's capitals, ß as SS; UTF-8 folds ASCII only.
//   Dosfs:   lookup and masks follow the wire's code page.
#include <gtest/gtest.h>

#include <fstream>
#include <cstring>
#include <string>

#include "pc/dosfs.h"
#include "pc/nls.h"
#include "tests/support/proto_link.h"
#include "wire/charset.h"

namespace {

TEST(Charset, EverySupportedNameOpensAndAnUnknownOneIsRefused)
{
    for (const char* const* c = wire::kCharsets; *c; ++c) {
        wire::Charset cs;
        std::string why;
        EXPECT_TRUE(cs.open(*c, "UTF-8", &why)) << *c << ": " << why;
        EXPECT_EQ(cs.name(), *c);
    }
    wire::Charset cs;
    std::string why;
    EXPECT_TRUE(cs.open("cp850", "UTF-8", &why));
    EXPECT_EQ(cs.name(), "CP850");
    EXPECT_FALSE(cs.open("CP999", "UTF-8", &why));
    EXPECT_NE(why.find("unknown character set CP999"), std::string::npos) << why;
    EXPECT_EQ(cs.name(), "CP850");   // a failed open changes nothing
}

TEST(Charset, NamesConvertAsTheCodePageHoldsThem)
{
    struct Case {
        const char* charset;
        const char* local;
        const char* wire;    // nullptr: the code page cannot hold it
    } cases[] = {
        {"CP437", "Größe.txt", "Gr\x94\xE1" "e.txt"},
        {"CP850", "Größe.txt", "Gr\x94\xE1" "e.txt"},
        {"CP850", "Ärger.TXT", "\x8Erger.TXT"},
        {"CP850", "Œuvre.txt", nullptr},
        {"CP1252", "Œuvre.txt", "\x8Cuvre.txt"},
        {"CP866", "Москва.txt", "\x8C\xAE\xE1\xAA\xA2\xA0.txt"},
        {"CP866", "café.doc", nullptr},
        {"CP852", "Łódź", "\x9D\xA2" "d\xAB"},
        {"CP869", "日本.txt", nullptr},
        {"UTF-8", "日本.txt", "日本.txt"},
    };
    for (const Case& c : cases) {
        wire::Charset cs;
        std::string why, wire, back;
        ASSERT_TRUE(cs.open(c.charset, "UTF-8", &why)) << why;
        EXPECT_EQ(cs.to_wire(c.local, &wire), c.wire != nullptr) << c.charset << " " << c.local;
        if (!c.wire)
            continue;
        EXPECT_EQ(wire, c.wire) << c.charset << " " << c.local;
        EXPECT_TRUE(cs.to_local(wire, &back));
        EXPECT_EQ(back, c.local);
    }
    // 0x81 is no character of 1252: a wire name with it does not convert.
    wire::Charset cs;
    std::string why, out;
    ASSERT_TRUE(cs.open("CP1252", "UTF-8", &why));
    EXPECT_FALSE(cs.to_local("a\x81", &out));
    // UTF-8 on both sides passes any bytes on, unless it must be UTF-8.
    wire::Charset pass;
    EXPECT_TRUE(pass.passthrough());
    EXPECT_TRUE(pass.to_local("Gr\x94\xE1" "e", &out));
    pass.set_strict(true);
    EXPECT_FALSE(pass.to_local("Gr\x94\xE1" "e", &out));
    EXPECT_TRUE(pass.to_local("Größe", &out));
}

TEST(Charset, FoldFollowsTheCodePagesCapitals)
{
    struct Case {
        const char* charset;
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"CP850", "GRÖSSE.TXT", "größe.txt", true},
        {"CP850", "ärger.txt", "ÄRGER.TXT", true},
        {"CP437", "café", "CAFÉ", true},          // É is 0x90 in 437
        {"CP437", "naïve", "NAÏVE", false},       // 437 has no Ï: ï stays itself
        {"CP866", "москва", "МОСКВА", true},
        {"CP1252", "œuvre", "ŒUVRE", true},
        {"UTF-8", "größe", "GRÖSSE", false},       // ASCII letters only, as before
        {"UTF-8", "ReadMe", "README", true},
        {"CP850", "Gr\xFF", "GR\xFF", true},       // bytes that are not UTF-8 stay
    };
    for (const Case& c : cases) {
        wire::Charset cs;
        std::string why;
        ASSERT_TRUE(cs.open(c.charset, "UTF-8", &why)) << why;
        EXPECT_EQ(cs.fold(c.a) == cs.fold(c.b), c.same) << c.charset << " " << c.a << " " << c.b;
    }
}

class DosfsCharset : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(pc::dosfs_map_drive('C', drive.dir(), &why)) << why;
        std::ofstream(drive.path("größe.txt")) << "x";
        std::ofstream(drive.path("Москва.txt")) << "y";
    }
    void TearDown() override
    {
        std::string why;
        pc::nls_select("UTF-8", &why);
        pc::dosfs_unmap_all();
    }
    proto::TempDrive drive;
};

TEST_F(DosfsCharset, LookupAndMasksFollowTheWiresCodePage)
{
    struct Case {
        const char* charset;
        const char* path;
        bool found;
    } cases[] = {
        {"CP850", "C:\\GRÖSSE.TXT", true},
        {"CP850", "C:\\GRÖ*.TXT", true},
        {"CP850", "C:\\GR??SE.TXT", true},
        {"CP866", "C:\\МОСКВА.TXT", true},
        {"CP866", "C:\\моск*", true},
        {"UTF-8", "C:\\GRÖSSE.TXT", false},
        {"UTF-8", "C:\\GRö*.TXT", true},
    };
    for (const Case& c : cases) {
        std::string why;
        ASSERT_TRUE(pc::nls_select(c.charset, &why)) << why;
        ffblk f;
        int r = dos_findfirst(c.path, &f, 0);
        EXPECT_EQ(r == 0, c.found) << c.charset << " " << c.path;
        if (r == 0)
            dos_findclose(&f);
        EXPECT_EQ(dos_access(c.path) == 0, c.found && !strpbrk(c.path, "*?")) << c.charset << " " << c.path;
    }
}

} // namespace
