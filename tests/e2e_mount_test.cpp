// comdrive mount against the real server over a pseudo-terminal, with the
// ordinary tools on the mounted drives.
//   Listing:  ls -l shows the server's sizes, dates (to two seconds) and
//             read-only modes; the top level holds drives and services.
//   Trees:    cp -r in and out and rsync -a in give the files byte for byte.
//   Keeping:  listings (LISTs counted in the server's log) stay valid
//             through the mount's own changes and for longer when they
//             cost the line more; an unchanged directory is revisited by
//             its parent's date; new files go without OVERWRITE.
//   Changes:  mv within a drive and across drives, rm -r, touch -d, chmod,
//             user.DOSATTRIB, each checked on the server's own disk; a
//             failed upload is the error of close, and its data is kept.
//   Reading:  tail -c 100 of a 4 MiB file moves little on the line (counted
//             by the line simulator); a read-only mount refuses every change.
//   Trouble:  a cable pulled in the middle of a read ends in the right bytes
//             or EIO, never a hang; unmount works with a file open.
// Every mount is detached in teardown, also when a test fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/e2e_mount.h"
#include "tests/support/e2e_process.h"
#include "tests/support/e2e_server.h"

#ifndef LINESIM_PATH
#define LINESIM_PATH "linesim"
#endif

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

using e2e::wait_for;

pid_t spawn(const std::vector<std::string>& args, const std::string& out_path, const std::string& err_path)
{
    return e2e::spawn(args, "", out_path, err_path);
}

using e2e::fuse_missing;
using e2e::in_mount_table;
using e2e::random_bytes;
using e2e::write_file;

struct Shell {
    int status = -1;
    std::string out, err;
};

// The line simulator between the server's line and a new pty for the mount;
// its byte counters come out when it ends.
class Sim {
public:
    Sim(const std::string& server_line, const std::string& link, const std::string& log,
        const std::vector<std::string>& args)
        : link_(link), log_(log)
    {
        std::vector<std::string> argv = {LINESIM_PATH, "--a", "open:" + server_line, "--b", "pty:" + link};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = spawn(argv, "/dev/null", log);
        for (int i = 0; i < 500 && access(link.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Sim() { stop(); }
    // Ends it; the bytes it carried from the server to the mount.
    long stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            wait_for(pid_, 10000);
            pid_ = -1;
        }
        std::string s = e2e::read_file(log_);
        size_t k = s.find("a->b bytes=");
        return k == std::string::npos ? -1 : atol(s.c_str() + k + 11);
    }

private:
    std::string link_, log_;
    pid_t pid_ = -1;
};

class MountE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why = fuse_missing();
        if (!why.empty())
            GTEST_SKIP() << "comdrive mount is not tested here: " << why;
        d_drive_ = server_.dir() + "/d";
        fs::create_directories(d_drive_);
        fs::create_directories(server_.drive() + "/DOCS");
        mnt_ = server_.dir() + "/mnt";
        fs::create_directories(mnt_);
        local_ = server_.dir() + "/local";
        fs::create_directories(local_);
    }

    void TearDown() override
    {
        if (!mnt_.empty()) {
            pid_t p = spawn({"/bin/sh", "-c", "fusermount3 -u -z '" + mnt_ + "'"}, "/dev/null", "/dev/null");
            if (p > 0)
                wait_for(p, 30000);
        }
        if (mount_pid_ > 0) {
            kill(mount_pid_, SIGTERM);
            wait_for(mount_pid_, 30000);
        }
    }

    // Starts the server; its line is line_spec, or a pty the mount opens.
    void start_server(const std::string& line_spec = "", long file_size_limit = 0)
    {
        e2e::ServerOptions opt;
        opt.debug = 4;
        opt.line_spec = line_spec;
        opt.open_line = false;   // the mount is the one that speaks on it
        // A full disk: the server, as nobody, may write no file beyond the limit.
        opt.file_size_limit = file_size_limit;
        opt.unprivileged = file_size_limit > 0;
        // These lines continue the [Drives] section, then add services.
        opt.extra_sections = "D=" + d_drive_ + "\n[Services]\nDOCS=C:\\DOCS\n";
        opt.settings = settings_;
        ASSERT_TRUE(server_.start(opt)) << server_.error();
    }

    // Mounts in the foreground with the given options; waits until mounted.
    void mount(const std::string& line, std::vector<std::string> options = {})
    {
        std::vector<std::string> args = {COMDRIVE_PATH, "mount", "-l", line, "-f"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(mnt_);
        mount_pid_ = spawn(args, server_.dir() + "/mount.out", server_.dir() + "/mount.err");
        ASSERT_GT(mount_pid_, 0);
        auto end = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < end && !in_mount_table(mnt_)) {
            int status;
            if (waitpid(mount_pid_, &status, WNOHANG) == mount_pid_) {
                mount_pid_ = -1;
                FAIL() << "comdrive mount ended: " << e2e::read_file(server_.dir() + "/mount.err");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(in_mount_table(mnt_)) << e2e::read_file(server_.dir() + "/mount.err");
    }

    // A shell command with generous time; C and D stand for the mounted drives.
    Shell sh(const std::string& cmd, int ms = 300000)
    {
        Shell r;
        std::string script = "cd '" + server_.dir() + "' && C=mnt/C && D=mnt/D && " + cmd;
        pid_t p = spawn({"/bin/sh", "-c", script}, server_.dir() + "/sh.out", server_.dir() + "/sh.err");
        if (p <= 0)
            return r;
        r.status = wait_for(p, ms);
        r.out = e2e::read_file(server_.dir() + "/sh.out");
        r.err = e2e::read_file(server_.dir() + "/sh.err");
        return r;
    }

    // The LIST commands the server has carried out so far; those of the
    // argument arg alone when it is given (as the server logs it: "\\C:\\T").
    size_t lists(const std::string& arg = "")
    {
        return logged(arg.empty() ? "List >" : "List > " + arg, !arg.empty());
    }
    // The server's log lines that hold text, or that end with it.
    size_t logged(const std::string& text, bool at_end = false)
    {
        size_t n = 0;
        for (const auto& l : server_.log()) {
            size_t k = l.find(text);
            n += k != std::string::npos && (!at_end || k + text.size() == l.size());
        }
        return n;
    }

    // A tree of mixed files: empty, small, a few larger, in nested directories.
    void make_tree(const fs::path& top, int files)
    {
        std::mt19937 rng(1234);
        for (int i = 0; i < files; ++i) {
            size_t size = i % 10 == 0 ? 0 : i % 37 == 0 ? 70000 + rng() % 40000 : rng() % 3000;
            fs::path dir = top / ("D" + std::to_string(i % 7)) / (i % 3 ? "SUB" : "");
            write_file(dir / ("F" + std::to_string(i) + ".DAT"), random_bytes(rng, size));
        }
    }

    e2e::Server server_;
    std::string settings_;   // [Settings] lines for the server
    std::string d_drive_, mnt_, local_;
    pid_t mount_pid_ = -1;
};

TEST_F(MountE2E, LsShowsTheServersSizesDatesAndReadOnlyModes)
{
    start_server();
    write_file(server_.drive() + "/A.TXT", "hello\n");
    write_file(server_.drive() + "/RO.TXT", std::string(1234, 'x'));
    write_file(server_.drive() + "/SUB/B.BIN", std::string(70000, 'b'));
    chmod((server_.drive() + "/RO.TXT").c_str(), 0444);
    timespec t[2] = {{1000000000, 0}, {1000000000, 0}};   // 2001-09-09, an even second
    utimensat(AT_FDCWD, (server_.drive() + "/A.TXT").c_str(), t, 0);
    mount(server_.line_path());

    Shell top = sh("ls mnt");
    EXPECT_EQ(top.out, "C\nD\nDOCS\n") << top.err;
    // The drives and services are dated by the mount's start, not 1970.
    for (const char* name : {"/C", "/DOCS"}) {
        struct stat top_st;
        ASSERT_EQ(stat((mnt_ + name).c_str(), &top_st), 0) << name;
        EXPECT_GT(top_st.st_mtime, 1000000000) << name;
    }
    Shell r = sh("stat -c '%n %s %Y %A' $C/A.TXT $C/RO.TXT $C/SUB/B.BIN && stat -c '%n %A' $C/SUB");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("mnt/C/A.TXT 6 1000000000 -rw-r--r--"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("mnt/C/RO.TXT 1234 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" -r--r--r--"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("mnt/C/SUB/B.BIN 70000 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("mnt/C/SUB drwxr-xr-x"), std::string::npos) << r.out;
    struct stat host, mounted;
    ASSERT_EQ(stat((server_.drive() + "/SUB/B.BIN").c_str(), &host), 0);
    ASSERT_EQ(stat((mnt_ + "/C/SUB/B.BIN").c_str(), &mounted), 0);
    EXPECT_LE(std::abs(host.st_mtime - mounted.st_mtime), 2);
    // Even root may not write a read-only file: the server could not either.
    r = sh("echo more >> $C/RO.TXT");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    EXPECT_EQ(fs::file_size(server_.drive() + "/RO.TXT"), 1234u);
    EXPECT_EQ(sh("cat $C/A.TXT").out, "hello\n");
}

// Names in the locale's characters; one the mount's charset cannot read is
// not listed, and said once however often it is listed.
TEST_F(MountE2E, NamesAreTheLocalesAndThoseThatDoNotConvertAreLeftOut)
{
    settings_ = "Charset=CP850";
    start_server();
    write_file(server_.drive() + "/Größe.txt", "umlaut\n");
    write_file(server_.drive() + "/plain.txt", "plain\n");
    mount(server_.line_path(), {"--charset", "CP850"});
    Shell r = sh("ls $C && cat $C/Größe.txt");
    EXPECT_EQ(r.out, "DOCS\nGröße.txt\nplain.txt\numlaut\n") << r.err;
    TearDown();

    mount(server_.line_path());   // UTF-8: the CP850 name does not convert
    EXPECT_EQ(sh("ls $C").out, "DOCS\nplain.txt\n");
    EXPECT_EQ(sh("ls $C && ls -a $C/.").out, "DOCS\nplain.txt\n.\n..\nDOCS\nplain.txt\n");
    std::string err = e2e::read_file(server_.dir() + "/mount.err");
    size_t at = err.find("not listed: C:\\Gr\\224\\341e.txt");
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find("not listed", at + 1), std::string::npos) << err;
}

TEST_F(MountE2E, TreesGoInAndOutByteForByteAndRsyncLandsWhole)
{
    start_server();
    make_tree(local_ + "/T", 300);
    mount(server_.line_path());

    Shell r = sh("cp -r local/T $C/T && diff -r local/T c/T && diff -r local/T $C/T");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    r = sh("cp -r $C/T local/BACK && diff -r local/T local/BACK");
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    // rsync writes a temporary name and renames it; nothing else may stay.
    r = sh("rsync -a local/T/ $D/R/ && diff -r local/T d/R && find d/R -name '.*' | wc -l");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "0\n");
    // rsync kept the dates, to the server's two seconds.
    struct stat a, b;
    ASSERT_EQ(stat((local_ + "/T/D1/SUB/F1.DAT").c_str(), &a), 0);
    ASSERT_EQ(stat((d_drive_ + "/R/D1/SUB/F1.DAT").c_str(), &b), 0);
    EXPECT_LE(std::abs(a.st_mtime - b.st_mtime), 2);
    // A second run finds everything up to date and moves nothing, given
    // the second that DOS dates may be off by.
    r = sh("rsync -a --modify-window=1 --itemize-changes local/T/ $D/R/ | grep -c '^>f' || true");
    EXPECT_EQ(r.out, "0\n") << r.err;
}

TEST_F(MountE2E, TheMountsOwnChangesKeepItsListingAndNewFilesGoWithoutOverwrite)
{
    start_server();
    write_file(server_.drive() + "/OLD.TXT", "old");
    write_file(local_ + "/A.TXT", "a");
    mount(server_.line_path());
    // Past the three seconds a cheap listing is trusted for: the mount's
    // own changes keep what it knows of V, made by itself, valid.
    Shell r = sh("mkdir $C/V && cp local/A.TXT $C/V/A.TXT && sleep 4 && cp local/A.TXT $C/V/B.TXT && ls $C/V && "
                 "cp local/A.TXT $C/OLD.TXT");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "A.TXT\nB.TXT\n");
    EXPECT_EQ(e2e::read_file(server_.drive() + "/V/B.TXT"), "a");
    EXPECT_EQ(e2e::read_file(server_.drive() + "/OLD.TXT"), "a");
    ASSERT_TRUE(server_.wait_log("Overwrite enabled", 10000));
    EXPECT_EQ(lists("\\C:\\V"), 0u) << "the mount made V and knows it";
    EXPECT_EQ(logged("Overwrite enabled"), 1u) << "only the file that was on the server is overwritten";
}

TEST_F(MountE2E, AListingThatTakesTheLineLongIsKeptLonger)
{
    for (int i = 0; i < 60; ++i)
        write_file(server_.drive() + "/M/FILE" + std::to_string(i) + ".TXT", "m");
    start_server("pty:" + server_.line_path());
    std::string cli = server_.dir() + "/cli";
    // At 9600 baud the listing of 60 entries takes two seconds on the line.
    Sim sim(server_.line_path(), cli, server_.dir() + "/sim.log", {"--baud", "9600"});
    mount(cli);
    Shell r = sh("ls $C/M | wc -l && sleep 4 && ls $C/M | wc -l");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "60\n60\n");
    ASSERT_TRUE(server_.wait_log("List > \\C:\\M"));
    EXPECT_EQ(lists("\\C:\\M"), 1u);
}

TEST_F(MountE2E, RevisitsOfAnUnchangedDirectoryAreCheapAndChangesShowWithinTheBound)
{
    write_file(server_.drive() + "/S/A.TXT", "s");
    start_server();
    mount(server_.line_path(), {"-o", "cache=30"});
    // Visits four seconds apart, each after the listing ran out: the first
    // lists S, the second may (the date S had was seen only just before),
    // the others find its date unchanged in C:'s listing.
    for (int i = 0; i < 4; ++i) {
        Shell r = sh("ls $C/S");
        EXPECT_EQ(r.out, "A.TXT\n");
        if (i < 3)
            std::this_thread::sleep_for(std::chrono::seconds(4));
    }
    EXPECT_LE(lists("\\C:\\S"), 2u);
    EXPECT_GE(lists("\\C:\\"), 3u) << "the parent is what was asked";
    // Someone else adds a file: it shows within the bound at the latest.
    write_file(server_.drive() + "/S/B.TXT", "b");
    std::string seen;
    for (int i = 0; i < 40 && seen != "A.TXT\nB.TXT\n"; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        seen = sh("ls $C/S").out;
    }
    EXPECT_EQ(seen, "A.TXT\nB.TXT\n");
}

TEST_F(MountE2E, ChangesReachTheServersDisk)
{
    start_server();
    write_file(server_.drive() + "/A.TXT", "aaa");
    write_file(server_.drive() + "/B.TXT", "bbb");
    write_file(server_.drive() + "/OLD/X/Y.TXT", "yyy");
    write_file(server_.drive() + "/OVER.TXT", "old");
    write_file(server_.drive() + "/NEW.TXT", "new");
    mount(server_.line_path());

    // mv within a drive renames on the server; across drives mv copies.
    Shell r = sh("mkdir $C/DIR && mv $C/A.TXT $C/DIR/A2.TXT && mv $C/B.TXT $D/B.TXT && mv $C/NEW.TXT $C/OVER.TXT");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::read_file(server_.drive() + "/DIR/A2.TXT"), "aaa");
    EXPECT_FALSE(fs::exists(server_.drive() + "/A.TXT"));
    EXPECT_EQ(e2e::read_file(d_drive_ + "/B.TXT"), "bbb");
    EXPECT_FALSE(fs::exists(server_.drive() + "/B.TXT"));
    EXPECT_EQ(e2e::read_file(server_.drive() + "/OVER.TXT"), "new");

    // Appending, cutting and writing in the middle, each seen on the server.
    r = sh("printf 12345 >> $C/DIR/A2.TXT && truncate -s 4 $C/OVER.TXT && printf Z | dd of=$C/DIR/A2.TXT bs=1 seek=1 conv=notrunc status=none");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::read_file(server_.drive() + "/DIR/A2.TXT"), "aZa12345");
    EXPECT_EQ(e2e::read_file(server_.drive() + "/OVER.TXT"), std::string("new\0", 4));

    r = sh("rm -r $C/OLD");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(server_.drive() + "/OLD"));

    r = sh("touch -d '2003-04-05 06:07:09' $C/DIR/A2.TXT && stat -c %Y $C/DIR/A2.TXT");
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat((server_.drive() + "/DIR/A2.TXT").c_str(), &st), 0);
    time_t want = st.st_mtime;
    EXPECT_LE(std::abs(atol(r.out.c_str()) - want), 2);
    tm lt{};
    localtime_r(&want, &lt);
    EXPECT_EQ(lt.tm_year, 103);
    EXPECT_EQ(lt.tm_min, 7);

    // chmod a-w is the server's read-only attribute; u+w clears it again.
    r = sh("chmod a-w $C/DIR/A2.TXT");
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(stat((server_.drive() + "/DIR/A2.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);
    r = sh("getfattr --only-values -n user.DOSATTRIB $C/DIR/A2.TXT");
    EXPECT_EQ(r.out, "0x21") << r.err;
    r = sh("chmod u+w $C/DIR/A2.TXT && setfattr -n user.DOSATTRIB -v '\"0x22\"' $C/DIR/A2.TXT && "
           "getfattr --only-values -n user.DOSATTRIB $C/DIR/A2.TXT");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0x22");
    char value[32] = {};
    ssize_t n = getxattr((server_.drive() + "/DIR/A2.TXT").c_str(), "user.DOSATTRIB", value, sizeof value - 1);
    EXPECT_EQ(std::string(value, n > 0 ? size_t(n) : 0), "0x22");
    ASSERT_EQ(stat((server_.drive() + "/DIR/A2.TXT").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0200, 0u);
    r = sh("setfattr -n user.DOSATTRIB -v '\"junk\"' $C/DIR/A2.TXT");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Invalid argument"), std::string::npos) << r.err;
    // Nothing of the top level can change.
    r = sh("mkdir mnt/NEWTOP");
    EXPECT_NE(r.status, 0);
}

// A file open for appending here while the server's copy is cut or
// replaced: the append is not laid onto the wrong copy. Without the old
// bytes in the cache, close() fails and the server's file stays as it is;
// with them (the file was read), the file goes whole.
TEST_F(MountE2E, AppendingToAFileChangedOnTheServerNeverMixesTheTwo)
{
    start_server();
    std::string old_text(100, 'o');
    struct {
        const char* what;
        std::string changed;   // the server's copy while the file is open here
        bool read_first;
        bool close_ok;
        std::string result;
    } cases[] = {
        {"cut to 50", std::string(50, 'c'), false, false, std::string(50, 'c')},
        {"replaced by 300", std::string(300, 'r'), false, false, std::string(300, 'r')},
        {"cut to 50, the old copy read", std::string(50, 'c'), true, true, old_text + "appended\n"},
        {"unchanged", old_text, false, true, old_text + "appended\n"},
        // Rewritten with its size and date kept: only the checksum tells.
        {"rewritten in place", std::string(100, 'w'), false, false, std::string(100, 'w')},
        {"rewritten in place, the old copy read", std::string(100, 'w'), true, true, old_text + "appended\n"},
    };
    timespec t[2] = {{1000000000, 0}, {1000000000, 0}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string host = server_.drive() + "/AP" + std::to_string(i) + ".TXT";
        write_file(host, old_text);
        utimensat(AT_FDCWD, host.c_str(), t, 0);
    }
    mount(server_.line_path());
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "AP" + std::to_string(n++) + ".TXT";
        std::string host = server_.drive() + "/" + name;
        std::string path = mnt_ + "/C/" + name;
        if (c.read_first) {
            EXPECT_EQ(sh("cat $C/" + name).out, old_text);
        }
        int fd = open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ(write(fd, "appended\n", 9), 9);
        if (c.changed != old_text) {
            write_file(host, c.changed);
            bool in_place = c.changed.size() == old_text.size();
            timespec later[2] = {{1000000100, 0}, {1000000100, 0}};
            utimensat(AT_FDCWD, host.c_str(), in_place ? t : later, 0);
        }
        int closed = close(fd);
        EXPECT_EQ(closed == 0, c.close_ok) << strerror(errno);
        EXPECT_EQ(e2e::read_file(host), c.result);
    }
    EXPECT_NE(e2e::read_file(server_.dir() + "/mount.err").find("changed on the server while it was open here"),
              std::string::npos);
}

// With -o verify a cached copy whose size and date the server still lists
// is checked on open, and fetched again when its bytes changed there.
TEST_F(MountE2E, VerifyOnOpenFetchesACopyRewrittenInPlace)
{
    start_server();
    std::string host = server_.drive() + "/V.TXT";
    timespec t[2] = {{1000000000, 0}, {1000000000, 0}};
    write_file(host, std::string(5000, 'o'));
    utimensat(AT_FDCWD, host.c_str(), t, 0);
    mount(server_.line_path(), {"-o", "verify,cache=0"});
    EXPECT_EQ(sh("cat $C/V.TXT").out, std::string(5000, 'o'));
    write_file(host, std::string(5000, 'n'));
    utimensat(AT_FDCWD, host.c_str(), t, 0);
    EXPECT_EQ(sh("cat $C/V.TXT").out, std::string(5000, 'n'));
    EXPECT_TRUE(server_.wait_log("CHECKSUM \\C:\\V.TXT"));
}

TEST_F(MountE2E, AFailedUploadIsReportedByCloseAndItsDataKept)
{
    start_server("", 64 * 1024);
    std::string cache = server_.dir() + "/cache";
    fs::create_directories(cache);
    setenv("TMPDIR", cache.c_str(), 1);
    mount(server_.line_path());
    unsetenv("TMPDIR");
    std::mt19937 rng(5);
    std::string big = random_bytes(rng, 1 << 20);
    write_file(local_ + "/big.bin", big);
    Shell r = sh("cp local/big.bin $C/BIG.BIN");
    EXPECT_NE(r.status, 0) << "cp must see the failed upload";
    EXPECT_NE(r.err.find("BIG.BIN"), std::string::npos) << r.err;
    EXPECT_NE(e2e::read_file(server_.dir() + "/mount.err").find("until it reaches the server"), std::string::npos);
    bool kept = false;
    for (const auto& e : fs::recursive_directory_iterator(cache))
        kept = kept || (e.is_regular_file() && e.file_size() == big.size() && e2e::read_file(e.path()) == big);
    EXPECT_TRUE(kept) << "the data stays in the cache directory";
    // The mount goes on serving.
    r = sh("ls $C");
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(MountE2E, ReadOnlyMountRefusesEveryChange)
{
    start_server();
    write_file(server_.drive() + "/A.TXT", "aaa");
    fs::create_directories(server_.drive() + "/DIR");
    mount(server_.line_path(), {"-o", "ro"});
    const char* changes[] = {
        "echo x > $C/NEW.TXT", "echo x >> $C/A.TXT",      "rm $C/A.TXT",
        "mkdir $C/NEWDIR",     "rmdir $C/DIR",            "mv $C/A.TXT $C/B.TXT",
        "touch $C/A.TXT",      "chmod a-w $C/A.TXT",      "truncate -s 0 $C/A.TXT",
        "setfattr -n user.DOSATTRIB -v '\"0x22\"' $C/A.TXT",
    };
    for (const char* c : changes) {
        Shell r = sh(c);
        EXPECT_NE(r.status, 0) << c;
        EXPECT_NE(r.err.find("Read-only file system"), std::string::npos) << c << ": " << r.err;
    }
    EXPECT_EQ(sh("cat $C/A.TXT").out, "aaa");
    EXPECT_EQ(e2e::read_file(server_.drive() + "/A.TXT"), "aaa");
    EXPECT_TRUE(fs::exists(server_.drive() + "/DIR"));
    EXPECT_FALSE(fs::exists(server_.drive() + "/NEW.TXT"));
}

TEST_F(MountE2E, TailOfALargeFileMovesLittleOnTheLine)
{
    std::mt19937 rng(99);
    std::string big = random_bytes(rng, 4 << 20);
    write_file(server_.drive() + "/BIG.BIN", big);
    start_server("pty:" + server_.line_path());
    std::string cli = server_.dir() + "/cli";
    Sim sim(server_.line_path(), cli, server_.dir() + "/sim.log", {"--unpaced"});
    mount(cli);
    Shell r = sh("tail -c 100 $C/BIG.BIN > local/tail.bin");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::read_file(local_ + "/tail.bin"), big.substr(big.size() - 100));
    // Reading it again comes from the cache.
    r = sh("tail -c 100 $C/BIG.BIN | cmp - local/tail.bin");
    EXPECT_EQ(r.status, 0) << r.err;
    sh("fusermount3 -u mnt");
    long bytes = sim.stop();
    // About the last page and one body block, plus the listings; the whole
    // file would be 4 MiB.
    EXPECT_GT(bytes, 100);
    EXPECT_LT(bytes, 1 << 20) << "bytes from the server on the line";
}

TEST_F(MountE2E, CablePulledInTheMiddleOfAReadEndsInTheRightBytesOrEio)
{
    std::mt19937 rng(7);
    std::string data = random_bytes(rng, 1 << 20);
    write_file(server_.drive() + "/MID.BIN", data);
    start_server("pty:" + server_.line_path());
    std::string cli = server_.dir() + "/cli";
    // 100 kB/s: the read takes about ten seconds; the cable goes for four.
    Sim sim(server_.line_path(), cli, server_.dir() + "/sim.log",
            {"--baud", "1000000", "--pull-at", "4", "--pull-for", "4"});
    mount(cli);
    auto t0 = Clock::now();
    Shell r = sh("cat $C/MID.BIN > local/mid.bin", 600000);
    ASSERT_NE(r.status, -1) << "the read hung";
    if (r.status == 0)
        EXPECT_TRUE(e2e::read_file(local_ + "/mid.bin") == data) << "a read that succeeded must give the right bytes";
    else
        EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
    RecordProperty("read_seconds", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count()));
    // Afterwards the mount still serves, and unmounts.
    r = sh("cat $C/MID.BIN | cmp - c/MID.BIN", 600000);
    EXPECT_EQ(r.status, 0) << r.err;
    r = sh(std::string(COMDRIVE_PATH) + " umount mnt", 60000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(wait_for(mount_pid_, 60000), 0);
    mount_pid_ = -1;
}

TEST_F(MountE2E, UnmountWorksWithAFileOpen)
{
    start_server();
    write_file(server_.drive() + "/OPEN.TXT", "still open");
    mount(server_.line_path());
    int fd = open((mnt_ + "/C/OPEN.TXT").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[4];
    EXPECT_EQ(read(fd, buf, 4), 4);
    Shell r = sh(std::string(COMDRIVE_PATH) + " umount mnt", 60000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(in_mount_table(mnt_));
    // The mount's process sees it is detached and ends, freeing the line.
    EXPECT_EQ(wait_for(mount_pid_, 60000), 0) << e2e::read_file(server_.dir() + "/mount.err");
    mount_pid_ = -1;
    close(fd);
    // A file written through the mount and not yet closed is uploaded as
    // the mount ends (Ctrl-C in the foreground).
    mount(server_.line_path());
    fd = open((mnt_ + "/C/LATE.TXT").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "late", 4), 4);
    kill(mount_pid_, SIGINT);
    EXPECT_EQ(wait_for(mount_pid_, 60000), 0) << e2e::read_file(server_.dir() + "/mount.err");
    mount_pid_ = -1;
    close(fd);
    EXPECT_EQ(e2e::read_file(server_.drive() + "/LATE.TXT"), "late");
}

} // namespace
