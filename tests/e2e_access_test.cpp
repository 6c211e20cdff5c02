// The [Access] rules, end to end over a pseudo-terminal, speaking the wire:
// - every spelling of a path on a read-only drive (the current drive and
//   another) against every command that changes a drive: answered 'U' with a
//   level 2 line that names the drive, and nothing changed on disk; a RENFR
//   alone, a copy out of the drive, reading and listing it still work, and
//   the root listing marks it read-only;
// - drives that share a directory, nest, or are reached through a symlink:
//   a write through a writable drive into a read-only drive's directory is
//   refused;
// - disabled commands, and the other commands' side doors to what they do
//   (an upload's date with SETTIME disabled, replacing or writing over a
//   file with DELETE disabled);
// - the server's own files (configuration, dump file, line and lock) are
//   neither listed nor served, under any name, through a hard link, or made
//   anew;
// - a RESTART past a file's end before SEND is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/e2e_server.h"

namespace fs = std::filesystem;

namespace {

constexpr int ESC = 27;

// Every file and directory under root, with its contents, mode and date.
std::map<std::string, std::string> Snapshot(const std::string& root)
{
    std::map<std::string, std::string> files;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = e.path().string().substr(root.size());
        struct stat st;
        if (lstat(e.path().c_str(), &st) != 0)
            continue;
        std::string what = S_ISDIR(st.st_mode) ? "<dir>" : S_ISLNK(st.st_mode) ? "<link>" : "";
        if (S_ISREG(st.st_mode))
            what = e2e::read_file(e.path());
        files[rel] = what + " mode " + std::to_string(st.st_mode) + " time " + std::to_string(st.st_mtim.tv_sec) +
                     "." + std::to_string(st.st_mtim.tv_nsec);
    }
    return files;
}

// The log shows a TAB of an argument as a blank.
std::string Shown(std::string text)
{
    for (char& c : text)
        if (c == '\t')
            c = ' ';
    return text;
}

class Access : public ::testing::Test {
protected:
    // Starts the server with drives C: (its fixture's) and D:, each with
    // F.TXT, the empty directory SUB, and more [Drives] lines and [Access].
    void start(const std::string& access, const std::string& drives = "", const std::string& settings = "")
    {
        std::string d = server.dir() + "/d";
        fs::create_directory(d);
        for (const std::string& drive : {server.drive(), d}) {
            std::ofstream(drive + "/F.TXT") << "hello\r\n";
            fs::create_directory(drive + "/SUB");
        }
        e2e::ServerOptions opt;
        opt.debug = 2;
        opt.settings = settings;
        // The fixture's [Drives] section has C=; these lines go on in it.
        opt.extra_sections = "D=" + d + "\n" + drives + "[Access]\n" + access + "\n";
        ASSERT_TRUE(server.start(opt)) << server.error();
    }

    struct Case {
        uint8_t cmd;
        std::string arg;
        std::string rename_from;        // sent (and taken) first when not empty
        std::string why;                // the end of the level 2 line
        std::string before = "";        // the argument of before_cmd
        uint8_t before_cmd = 0;         // RESTART or OVERWRITE sent first (0: none)
    };

    void expect_refused(const Case& c)
    {
        SCOPED_TRACE(std::string(1, char(c.cmd)) + " " + c.arg);
        if (!c.rename_from.empty()) {
            ASSERT_EQ(server.command('F', c.rename_from), ESC);
        }
        if (c.before_cmd) {
            ASSERT_EQ(server.command(c.before_cmd, c.before), ESC);
        }
        auto before = Snapshot(server.dir());
        // A stream or a second byte after the 'U' would be taken as the next
        // command's answer, so each case checks the one before it.
        EXPECT_EQ(server.command(c.cmd, c.arg), 'U');
        EXPECT_TRUE(server.wait_line(c.why, 5000, false) || server.wait_log(c.why, 1)) << c.why;
        EXPECT_EQ(Snapshot(server.dir()), before);
    }

    // A download of a file or listing: the start byte, then ESC to each block
    // until the end-of-file block; what arrived.
    std::string fetch()
    {
        std::string got;
        uint8_t b = 'w';
        server.write_bytes(&b, 1);
        for (int round = 0; round < 10; ++round) {
            auto part = server.read_until_quiet(300);
            if (part.empty())
                break;
            got.append(part.begin(), part.end());
            b = ESC;
            server.write_bytes(&b, 1);
            if (got.find("FTe") != std::string::npos)
                break;
        }
        return got;
    }

    // An accepted SEND's stream: the start byte from the server, then the
    // size block, the body (when any) and the end of file, each answered ESC.
    void upload(const std::string& size_text, const std::string& body)
    {
        ASSERT_EQ(server.read_byte(), 'w');
        server.write_bytes(proto::size_block(size_text));
        ASSERT_EQ(server.read_byte(), ESC);
        if (!body.empty()) {
            server.write_bytes(proto::body_block(0, proto::bytes(body)));
            ASSERT_EQ(server.read_byte(), ESC);
        }
        server.write_bytes(proto::eof_block());
        ASSERT_EQ(server.read_byte(), ESC);
    }

    e2e::Server server;
};

// Every spelling the client may send for a file on drive X: that already
// exists (F.TXT) or not (N.TXT), or for its empty directory SUB. The local
// path starts at the argument's second byte, whatever the first is; '/'
// separates as '\' does; ".." stops at the drive's root; names and letters
// match without regard to case.
std::vector<std::string> PathForms(char x)
{
    std::string X(1, x), l(1, char(x - 'A' + 'a'));
    return {
        "\\" + X + ":\\F.TXT",      "x" + X + ":\\F.TXT",        "/" + X + ":/F.TXT",
        " " + X + ":\\F.TXT",       "/" + X + ":\\N.TXT",        "0" + l + ":/N.TXT",
        "\\" + l + ":\\f.txt",      "\\" + X + ":/SUB\\..\\F.TXT", "\\" + X + ":\\..\\..\\F.TXT",
        "\\" + X + ":\\.\\SUB\\\\N.TXT", "\\" + X + ":F.TXT",     "\\" + X + ":\\SUB",
        "\\" + X + ":\\sub\\",
    };
}

TEST_F(Access, NoSpellingOfAReadOnlyDrivesPathChangesIt)
{
    // C: is the current drive; D: is not.
    fs::create_directory(server.dir() + "/e");
    std::ofstream(server.dir() + "/e/W.TXT") << "writable\r\n";
    ASSERT_NO_FATAL_FAILURE(start("ReadOnly=C D", "E=" + server.dir() + "/e\n"));
    for (char x : {'C', 'D'}) {
        std::string ro = std::string(" refused: drive ") + x + ": is read-only";
        for (const std::string& p : PathForms(x)) {
            const Case cases[] = {
                {'S', p, "", "02: SEND " + p + ro},
                {'S', p, "", "02: SEND " + p + ro, "", 'W'},
                {'S', p, "", "02: SEND " + p + ro, "2", 'R'},
                {'D', p, "", "02: DELETE " + p + ro},
                {'M', p, "", "02: MKDIR " + p + ro},
                {'T', p, "\\E:\\W.TXT", "02: RENTO " + p + ro},
                {'O', p, "\\E:\\W.TXT", "02: COPYTO " + p + ro},
                {'A', p + "\t1", "", "02: SETATTR " + Shown(p + "\t1") + ro},
                {'I', p + "\t19850101000000", "", "02: SETTIME " + Shown(p + "\t19850101000000") + ro},
            };
            for (const Case& c : cases)
                expect_refused(c);
            // A rename takes its source away from the read-only drive (RENFR
            // takes only a "\X:\" path).
            if (p[0] == '\\' && p[3] == '\\')
                expect_refused({'T', "\\E:\\MOVED.TXT", p, "02: RENTO \\E:\\MOVED.TXT" + ro});
        }
    }
    EXPECT_EQ(server.read_byte(300), -1);   // nothing followed the last answer

    // What does not change the drive is served: reading, listing, a RENFR
    // alone, and a copy out of it.
    EXPECT_EQ(server.command('G', "/D:/F.TXT"), ESC);
    EXPECT_NE(fetch().find("hello"), std::string::npos);
    EXPECT_EQ(server.command('L', "\\C:\\"), ESC);
    EXPECT_NE(fetch().find("F.TXT\t"), std::string::npos);
    EXPECT_EQ(server.command('F', "\\D:\\F.TXT"), ESC);
    EXPECT_EQ(server.command('O', "\\E:\\COPY.TXT"), '<');
    EXPECT_EQ(server.read_byte(), ESC);
    EXPECT_EQ(e2e::read_file(server.dir() + "/e/COPY.TXT"), "hello\r\n");
    // The writable drive takes every command, in any spelling.
    EXPECT_EQ(server.command('M', "\\e:/NEW"), ESC);
    EXPECT_EQ(server.command('D', "xE:\\W.TXT"), ESC);
    EXPECT_TRUE(fs::is_directory(server.dir() + "/e/NEW"));
    EXPECT_FALSE(fs::exists(server.dir() + "/e/W.TXT"));

    // The root listing marks the read-only drives with the read-only
    // attribute beside the directory bit (17); a writable drive's line is the
    // plain one.
    EXPECT_EQ(server.command('L', "\\"), ESC);
    std::string root = fetch();
    EXPECT_NE(root.find("C:\\\t0\t"), std::string::npos) << root;
    EXPECT_NE(root.find("\t17\r\nD:\\\t0\t"), std::string::npos) << root;
    EXPECT_NE(root.find("\t17\r\nE:\\\r\n"), std::string::npos) << root;
}

TEST_F(Access, AWritableDriveCannotReachIntoAReadOnlyDrivesDirectory)
{
    // N: lies inside C:, G: is H:'s directory through a symlink, and C:\TOD
    // is a symlink into N:. Only N: and G: are read-only.
    std::string c = server.drive();
    fs::create_directory(server.dir() + "/h");
    fs::create_directory_symlink(server.dir() + "/h", server.dir() + "/g");
    fs::create_directory(c + "/inner");
    std::ofstream(c + "/inner/I.TXT") << "inside\r\n";
    fs::create_directory_symlink("inner", c + "/TOD");
    std::ofstream(server.dir() + "/h/H.TXT") << "shared\r\n";
    ASSERT_NO_FATAL_FAILURE(start("ReadOnly=N G", "N=" + c + "/inner\nG=" + server.dir() + "/g\nH=" + server.dir() + "/h\n"));
    const std::string d = " refused: drive N: is read-only", g = " refused: drive G: is read-only";
    const Case cases[] = {
        {'S', "\\C:\\INNER\\N.TXT", "", "02: SEND \\C:\\INNER\\N.TXT" + d},
        {'D', "\\C:\\INNER\\I.TXT", "", "02: DELETE \\C:\\INNER\\I.TXT" + d},
        {'D', "\\C:\\inner", "", "02: DELETE \\C:\\inner" + d},
        {'S', "\\C:\\TOD\\N.TXT", "", "02: SEND \\C:\\TOD\\N.TXT" + d},
        {'A', "\\C:\\TOD\t1", "", "02: SETATTR \\C:\\TOD 1" + d},
        {'T', "\\C:\\INNER\\F.TXT", "\\C:\\F.TXT", "02: RENTO \\C:\\INNER\\F.TXT" + d},
        {'T', "\\C:\\OUT.TXT", "\\C:\\INNER\\I.TXT", "02: RENTO \\C:\\OUT.TXT" + d},
        {'M', "\\H:\\NEW", "", "02: MKDIR \\H:\\NEW" + g},
        {'S', "\\H:\\H.TXT", "", "02: SEND \\H:\\H.TXT" + g, "", 'W'},
    };
    for (const Case& cs : cases)
        expect_refused(cs);
    // C: itself stays writable.
    EXPECT_EQ(server.command('M', "\\C:\\NEW"), ESC);
    EXPECT_TRUE(fs::is_directory(c + "/NEW"));
}

TEST_F(Access, DisabledCommandsAreRefusedAndTheOthersServe)
{
    ASSERT_NO_FATAL_FAILURE(start("Disable=SEND, DELETE MKDIR,RENFR RENTO COPYTO SETATTR SETTIME GETSIZE ABORT"));
    const std::string off = " refused: the command is disabled on this server";
    const Case cases[] = {
        {'S', "\\D:\\NEW.TXT", "", "02: SEND \\D:\\NEW.TXT" + off},
        {'D', "\\D:\\F.TXT", "", "02: DELETE \\D:\\F.TXT" + off},
        {'M', "\\D:\\NEW", "", "02: MKDIR \\D:\\NEW" + off},
        {'F', "\\D:\\F.TXT", "", "02: RENFR \\D:\\F.TXT" + off},
        {'T', "\\D:\\B.TXT", "", "02: RENTO \\D:\\B.TXT" + off},
        {'O', "\\D:\\B.TXT", "", "02: COPYTO \\D:\\B.TXT" + off},
        {'A', "\\D:\\F.TXT\t1", "", "02: SETATTR \\D:\\F.TXT 1" + off},
        {'I', "\\D:\\F.TXT\t20200102030405", "", "02: SETTIME \\D:\\F.TXT 20200102030405" + off},
        {'Q', "\\D:\\F.TXT", "", "02: GETSIZE \\D:\\F.TXT" + off},
        {'1', "", "", "02: ABORT" + off},
    };
    for (const Case& c : cases)
        expect_refused(c);

    // The server still runs and serves what is allowed.
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.command('C'), ESC);
    EXPECT_EQ(server.command('G', "\\D:\\F.TXT"), ESC);
    EXPECT_NE(fetch().find("hello"), std::string::npos);
    EXPECT_EQ(server.command('L', "\\"), ESC);
    EXPECT_NE(fetch().find("D:\\"), std::string::npos);
}

TEST_F(Access, WithDeleteDisabledAnUploadOnlyAddsToFiles)
{
    ASSERT_NO_FATAL_FAILURE(start("Disable=DELETE"));
    const std::string why = " needs DELETE, which is disabled on this server";
    const Case cases[] = {
        {'S', "\\D:\\F.TXT", "", "02: SEND \\D:\\F.TXT refused: replacing a file" + why, "", 'W'},
        {'S', "\\D:\\F.TXT", "", "02: SEND \\D:\\F.TXT refused: writing over a file's bytes" + why, "2", 'R'},
    };
    for (const Case& c : cases)
        expect_refused(c);
    // A new file, and more at an existing file's end, are taken.
    EXPECT_EQ(server.command('S', "\\D:\\NEW.TXT"), ESC);
    upload("3", "new");
    EXPECT_EQ(server.command('R', "7"), ESC);
    EXPECT_EQ(server.command('S', "\\D:\\F.TXT"), ESC);
    upload("4", "more");
    EXPECT_EQ(e2e::read_file(server.dir() + "/d/NEW.TXT"), "new");
    EXPECT_EQ(e2e::read_file(server.dir() + "/d/F.TXT"), "hello\r\nmore");
}

TEST_F(Access, WithSetTimeDisabledAnUploadKeepsTheHostsDate)
{
    ASSERT_NO_FATAL_FAILURE(start("Disable=SETTIME"));
    std::string f = server.dir() + "/d/F.TXT";
    struct stat before;
    ASSERT_EQ(stat(f.c_str(), &before), 0);
    // Continued at its end with nothing: the size block's date is all it brings.
    EXPECT_EQ(server.command('R', "7"), ESC);
    EXPECT_EQ(server.command('S', "\\D:\\F.TXT"), ESC);
    upload("0\t19850101000000", "");
    EXPECT_EQ(server.command('S', "\\D:\\NEW.TXT"), ESC);
    upload("3\t19850101000000", "new");
    struct stat after, made;
    ASSERT_EQ(stat(f.c_str(), &after), 0);
    ASSERT_EQ(stat((server.dir() + "/d/NEW.TXT").c_str(), &made), 0);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
    EXPECT_GT(made.st_mtime, 500000000);    // 1985 would be below
}

TEST_F(Access, ARestartPastTheEndIsRefusedBeforeAnythingIsWritten)
{
    ASSERT_NO_FATAL_FAILURE(start(""));
    const Case cases[] = {
        {'S', "\\D:\\F.TXT", "", "02: PUT: restart at 8 is past the end of \\D:\\F.TXT (7 bytes)", "8", 'R'},
        {'S', "\\D:\\F.TXT", "", "02: PUT: restart at 100 is past the end of \\D:\\F.TXT (7 bytes)", "100", 'R'},
    };
    for (const Case& c : cases)
        expect_refused(c);
    // At the very end it continues.
    EXPECT_EQ(server.command('R', "7"), ESC);
    EXPECT_EQ(server.command('S', "\\D:\\F.TXT"), ESC);
    upload("1", "!");
    EXPECT_EQ(e2e::read_file(server.dir() + "/d/F.TXT"), "hello\r\n!");
}

TEST_F(Access, TheServersOwnFilesAreNeitherListedNorServed)
{
    // S: is the server's directory, as C: is the working directory without
    // [Drives]: it holds server.ini, the dump file, the line and its lock.
    std::string dir = server.dir();
    ASSERT_NO_FATAL_FAILURE(start("", "S=" + dir + "\n", "DumpFile=" + dir + "/dump.bin"));
    ASSERT_TRUE(fs::exists(dir + "/line.lock"));
    ASSERT_EQ(link((dir + "/server.ini").c_str(), (server.drive() + "/HL.INI").c_str()), 0);
    EXPECT_EQ(server.command('L', "\\S:\\"), ESC);
    std::string listing = fetch();
    EXPECT_NE(listing.find("c\\\t"), std::string::npos) << listing;   // the rest is listed
    for (const char* name : {"server.ini", "dump.bin", "line\t", "line.lock"})
        EXPECT_EQ(listing.find(name), std::string::npos) << name;
    EXPECT_EQ(server.command('L', "\\C:\\"), ESC);
    EXPECT_EQ(fetch().find("HL.INI"), std::string::npos);
    for (const char* path : {"\\S:\\SERVER.INI", "\\S:\\dump.bin", "\\S:\\LINE.LOCK", "\\C:\\HL.INI",
                             "\\S:\\C\\..\\server.ini"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(server.command('G', path), 'U');
        EXPECT_EQ(server.command('Q', path), 'U');
    }

    // A file made anew under such a name is refused as well.
    fs::remove(dir + "/dump.bin");
    auto before = Snapshot(dir);
    const struct { uint8_t before; const char* arg; uint8_t cmd; const char* path; } changes[] = {
        {'W', "", 'S', "\\S:\\SERVER.INI"},    {0, "", 'S', "\\S:\\DUMP.BIN"},
        {0, "", 'D', "\\S:\\LINE.LOCK"},       {0, "", 'D', "\\C:\\HL.INI"},
        {0, "", 'M', "\\S:\\dump.bin"},        {'W', "", 'S', "\\C:\\HL.INI"},
        {0, "", 'I', "\\S:\\server.ini\t19850101000000"}, {0, "", 'A', "\\C:\\HL.INI\t1"},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.path);
        if (c.before) {
            ASSERT_EQ(server.command(c.before, c.arg), ESC);
        }
        EXPECT_EQ(server.command(c.cmd, c.path), c.cmd == 'A' || c.cmd == 'I' ? 'I' : 'U');
    }
    // Neither moved away nor taken as a new name.
    const struct { const char* from; const char* to; } renames[] = {
        {"\\S:\\line.lock", "\\S:\\MOVED"}, {"\\S:\\c\\F.TXT", "\\S:\\Dump.Bin"},
    };
    for (const auto& r : renames) {
        SCOPED_TRACE(r.to);
        EXPECT_EQ(server.command('F', r.from), ESC);
        EXPECT_EQ(server.command('T', r.to), '<');
        EXPECT_EQ(server.read_byte(), 'I');
    }
    EXPECT_EQ(Snapshot(dir), before);
}

} // namespace
