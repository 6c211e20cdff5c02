// comdrive mount under everyday programs, against the real server over a
// pseudo-terminal.
//   Names:     a name or path longer than the server takes is refused at
//              the call (open, mkdir, rename, link-like calls) with
//              ENAMETOOLONG, is never listed or uploaded, and leaves nothing
//              to retry; the longest that fit go through; statfs says the
//              name limit.
//   DOS:       what the manual page says POSIX programs meet: no links or
//              special files, no owners, modes that carry read-only alone,
//              a read-only file kept until made writable, dates in two
//              seconds and none for directories, one file for names that
//              differ in case, a sparse file sent whole.
//   Services:  a file under a service name read and written through the
//              mount and with comdrive get/put; a service into a read-only
//              drive changes nothing there.
//   Deep:      git clone and status, and rsync -a, into a folder whose path
//              is longer than 100 characters.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/support/e2e_mount.h"
#include "tests/support/e2e_process.h"
#include "tests/support/e2e_server.h"

namespace fs = std::filesystem;

namespace {

struct Shell {
    int status = -1;
    std::string out, err;
};

void write_file(const fs::path& p, const std::string& data)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// The errno of a call that returns -1 on failure; 0 when it succeeds.
int result_of(int r) { return r < 0 ? errno : 0; }

class Everyday : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why = e2e::fuse_missing();
        if (!why.empty())
            GTEST_SKIP() << "comdrive mount is not tested here: " << why;
        dir_ = server_.dir();
        c_ = server_.drive();
        d_ = dir_ / "d";
        mnt_ = dir_ / "mnt";
        for (const fs::path& p : {d_ / "PUB", c_ / "DOCS", mnt_, dir_ / "local", dir_ / "home"})
            fs::create_directories(p);
        e2e::ServerOptions opt;
        opt.debug = 4;
        opt.open_line = false;   // the mount speaks on it
        opt.extra_sections = "D=" + d_.string() + "\n[Services]\nDOCS=C:\\DOCS\nPUB=D:\\PUB\n[Access]\nReadOnly=D\n";
        ASSERT_TRUE(server_.start(opt)) << server_.error();
    }

    void mount()
    {
        std::string why = mount_.start(server_.line_path(), mnt_.string(), {}, dir_.string());
        ASSERT_EQ(why, "");
    }

    // A shell command in the server's directory, with C, D and M standing
    // for the mounted drives and the mount, and git and a HOME of its own.
    Shell sh(const std::string& cmd)
    {
        Shell r;
        std::string script = "cd '" + dir_.string() + "' && C=mnt/C && D=mnt/D && M=mnt && export HOME='" +
                             (dir_ / "home").string() +
                             "' GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@localhost "
                             "GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@localhost && " +
                             cmd;
        std::string out = (dir_ / "sh.out").string(), err = (dir_ / "sh.err").string();
        pid_t p = e2e::spawn({"/bin/sh", "-c", script}, "", out, err);
        if (p <= 0)
            return r;
        r.status = e2e::wait_for(p, 300000);
        r.out = e2e::read_file(out);
        r.err = e2e::read_file(err);
        return r;
    }

    // The comdrive client on the server's line (while nothing is mounted).
    Shell client(const std::vector<std::string>& args)
    {
        std::string cmd = std::string("'") + COMDRIVE_PATH + "' -l '" + server_.line_path() + "'";
        for (const std::string& a : args)
            cmd += " '" + a + "'";
        return sh(cmd);
    }

    // The server's log lines that hold text.
    size_t logged(const std::string& text)
    {
        size_t n = 0;
        for (const std::string& l : server_.log())
            n += l.find(text) != std::string::npos;
        return n;
    }

    std::string at(const std::string& rel) const { return (mnt_ / rel).string(); }

    e2e::Server server_;
    e2e::Mount mount_;
    fs::path dir_, c_, d_, mnt_;
};

TEST_F(Everyday, NamesTheServerCannotTakeAreRefusedAtTheCall)
{
    write_file(c_ / "DIR" / "A.TXT", "a\n");
    mount();
    // Refused names are made of x, names that fit of k.
    const std::string x256(256, 'x'), x251(251, 'x');

    // The shell's redirection fails at open, so the command fails.
    Shell r = sh("echo data > $C/DIR/" + x256);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("File name too long"), std::string::npos) << r.err;

    const std::string dir = at("C/DIR/"), a = dir + "A.TXT";
    struct Case {
        const char* what;
        std::function<int()> call;
        int err;
    } cases[] = {
        // "C:\DIR\" and 251 characters is a path of 258, one past the limit.
        {"create, name too long", [&] { return open((dir + x256).c_str(), O_CREAT | O_WRONLY, 0644); }, ENAMETOOLONG},
        {"create, path too long", [&] { return open((dir + x251).c_str(), O_CREAT | O_WRONLY, 0644); }, ENAMETOOLONG},
        {"mkdir", [&] { return mkdir((dir + x256).c_str(), 0755); }, ENAMETOOLONG},
        {"mkdir, path too long", [&] { return mkdir((dir + x251).c_str(), 0755); }, ENAMETOOLONG},
        {"rename", [&] { return rename(a.c_str(), (dir + x251).c_str()); }, ENAMETOOLONG},
        {"link", [&] { return link(a.c_str(), (dir + x256).c_str()); }, ENAMETOOLONG},
        {"symlink", [&] { return symlink("A.TXT", (dir + x256).c_str()); }, ENAMETOOLONG},
        {"mkfifo", [&] { return mkfifo((dir + x256).c_str(), 0644); }, ENAMETOOLONG},
        // A lookup says the name cannot be, not merely that it is not there.
        {"stat, name too long", [&] { struct stat st; return stat((dir + x256).c_str(), &st); }, ENAMETOOLONG},
        {"stat, a name that fits", [&] { struct stat st; return stat((dir + std::string(200, 'k')).c_str(), &st); },
         ENOENT},
    };
    for (const Case& c : cases) {
        int fd = c.call();
        EXPECT_EQ(result_of(fd), c.err) << c.what;
        if (fd > 0)
            close(fd);
    }
    struct statvfs vfs;
    ASSERT_EQ(statvfs(mnt_.c_str(), &vfs), 0);
    EXPECT_EQ(vfs.f_namemax, 254u);

    // The longest that fit: a name of 254 at a drive's root, a path of 257.
    const std::string k254(254, 'k'), k250(250, 'k');
    r = sh("echo data > $C/" + k254 + " && mv $C/DIR/A.TXT $C/DIR/" + k250 + " && ls $C/DIR");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, k250 + "\n");

    EXPECT_EQ(mount_.stop(), 0) << mount_.errors();
    EXPECT_EQ(e2e::read_file((c_ / k254).string()), "data\n");
    EXPECT_TRUE(fs::exists(c_ / "DIR" / k250));
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(c_))
        if (e.path().filename().string().find("xxx") != std::string::npos)
            left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << left.front();
    // Nothing of the refused names reached the server, nor waited at unmount.
    EXPECT_EQ(logged("xxxxxxxx"), 0u);
    EXPECT_EQ(mount_.errors().find("reaches the server"), std::string::npos) << mount_.errors();
}

TEST_F(Everyday, DosSemanticsAsPosixProgramsMeetThem)
{
    write_file(c_ / "F.TXT", "f\n");
    write_file(c_ / "RO.TXT", "ro\n");
    fs::create_directories(c_ / "SUB");
    mount();
    const std::string f = at("C/F.TXT"), ro = at("C/RO.TXT"), sub = at("C/SUB");
    auto mode_of = [](const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
    };
    auto mtime_of = [](const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? st.st_mtime : -1;
    };
    auto set_mtime = [](const std::string& p, time_t t) {
        timespec tv[2] = {{t, 0}, {t, 0}};
        return utimensat(AT_FDCWD, p.c_str(), tv, 0);
    };
    time_t sub_date = mtime_of(sub);
    struct Case {
        const char* what;
        std::function<int()> call;
        int err;
    } cases[] = {
        {"a hard link", [&] { return link(f.c_str(), at("C/L.TXT").c_str()); }, EPERM},
        {"a symbolic link", [&] { return symlink("F.TXT", at("C/S.TXT").c_str()); }, EPERM},
        {"a FIFO", [&] { return mkfifo(at("C/P").c_str(), 0644); }, EPERM},
        {"a device", [&] { return mknod(at("C/N").c_str(), S_IFCHR | 0644, makedev(1, 3)); }, EPERM},
        {"a file by mknod", [&] { return mknod(at("C/M.TXT").c_str(), S_IFREG | 0644, 0); }, 0},
        {"another owner", [&] { return chown(f.c_str(), 4321, static_cast<gid_t>(-1)); }, EPERM},
        {"the owner there is", [&] { return chown(f.c_str(), getuid(), getgid()); }, 0},
        // Execute and group bits have nowhere to go: the call succeeds.
        {"chmod 0750", [&] { return chmod(f.c_str(), 0750); }, 0},
        {"chmod 0444", [&] { return chmod(ro.c_str(), 0444); }, 0},
        {"removing a read-only file", [&] { return unlink(ro.c_str()); }, EACCES},
        {"a directory's date", [&] { return set_mtime(sub, 1000000000); }, 0},
        {"an odd second", [&] { return set_mtime(f, 1000000001); }, 0},
        {"a date before 1980", [&] { return set_mtime(at("C/M.TXT"), 100000); }, 0},
        // Another spelling is the same file: it exists already.
        {"f.txt made anew", [&] { return open(at("C/f.txt").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644); }, EEXIST},
    };
    for (const Case& c : cases) {
        int fd = c.call();
        EXPECT_EQ(result_of(fd), c.err) << c.what;
        if (fd > 0)
            close(fd);
    }
    EXPECT_EQ(mode_of(f), 0644u) << "only the write bit counts";
    EXPECT_EQ(mode_of(ro), 0444u);
    EXPECT_EQ(mtime_of(f), 1000000000) << "dates step by two seconds";
    EXPECT_EQ(mtime_of(sub), sub_date) << "a directory keeps the date its disk gives it";
    tm first{};   // the server's dates are local time, from 1980-01-01
    first.tm_year = 80;
    first.tm_mday = 1;
    first.tm_isdst = -1;
    EXPECT_EQ(mtime_of(at("C/M.TXT")), mktime(&first)) << "an earlier date is the first there is";
    EXPECT_TRUE(fs::exists(c_ / "RO.TXT"));
    EXPECT_EQ(sh("cat $C/f.txt").out, "f\n");
    // Made writable, it goes.
    EXPECT_EQ(sh("chmod u+w $C/RO.TXT && rm $C/RO.TXT").status, 0);

    // A sparse file goes whole: its holes are zeros on the server.
    Shell r = sh("truncate -s 1M $C/SPARSE.BIN && printf end >> $C/SPARSE.BIN");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mount_.stop(), 0) << mount_.errors();
    EXPECT_EQ(e2e::read_file((c_ / "SPARSE.BIN").string()), std::string(1 << 20, '\0') + "end");
    EXPECT_FALSE(fs::exists(c_ / "RO.TXT"));
    EXPECT_TRUE(fs::is_regular_file(c_ / "M.TXT"));
    for (const char* name : {"L.TXT", "S.TXT", "P", "N"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(c_ / name))) << name;
}

TEST_F(Everyday, FilesUnderAServiceAreReadAndWrittenThroughTheMountAndTheClient)
{
    write_file(c_ / "DOCS" / "ALIAS.TXT", "through the service\r\n");
    write_file(d_ / "PUB" / "R.TXT", "read only\r\n");
    write_file(dir_ / "local" / "up.txt", "uploaded\n");
    Shell r = client({"put", "local/up.txt", "DOCS\\UP.TXT"});
    ASSERT_EQ(r.status, 0) << r.err;

    mount();
    EXPECT_EQ(sh("cat $M/DOCS/ALIAS.TXT $M/DOCS/UP.TXT").out, "through the service\r\nuploaded\n");
    r = sh("echo written > $M/DOCS/NEW.TXT && mkdir $M/DOCS/SUB && mv $M/DOCS/NEW.TXT $M/DOCS/SUB/NEW.TXT && "
           "echo more >> $M/DOCS/SUB/NEW.TXT && rm $M/DOCS/UP.TXT && touch -d @1000000000 $M/DOCS/ALIAS.TXT && "
           "chmod a-w $M/DOCS/ALIAS.TXT && ls $M/DOCS $M/DOCS/SUB");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "mnt/DOCS:\nALIAS.TXT\nSUB\n\nmnt/DOCS/SUB:\nNEW.TXT\n");
    // A service leads into its drive: a rename out of it is a copy.
    r = sh("mv $M/DOCS/SUB/NEW.TXT $C/MOVED.TXT && cat $C/MOVED.TXT && cp $C/MOVED.TXT $M/DOCS/SUB/NEW.TXT");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "written\nmore\n");

    // Through a service into a read-only drive: reading, and nothing else.
    EXPECT_EQ(sh("cat $M/PUB/R.TXT").out, "read only\r\n");
    // The top level shows the service read-only, so writes fail at open and
    // nothing waits to be sent.
    r = sh("cp local/up.txt $M/PUB/R.TXT");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Read-only file system"), std::string::npos) << r.err;
    EXPECT_NE(sh("echo x > $M/PUB/NEW.TXT").status, 0);
    EXPECT_EQ(sh("stat -c %A $M/PUB/R.TXT").out, "-r--r--r--\n");
    EXPECT_NE(sh("rm $M/PUB/R.TXT").status, 0);
    EXPECT_NE(sh("mkdir $M/PUB/NEW").status, 0);
    EXPECT_EQ(mount_.stop(), 0) << mount_.errors();

    EXPECT_EQ(e2e::read_file((d_ / "PUB" / "R.TXT").string()), "read only\r\n");
    EXPECT_FALSE(fs::exists(d_ / "PUB" / "NEW"));
    EXPECT_FALSE(fs::exists(d_ / "PUB" / "NEW.TXT"));
    EXPECT_FALSE(fs::exists(c_ / "DOCS" / "UP.TXT"));
    struct stat st;
    ASSERT_EQ(stat((c_ / "DOCS" / "ALIAS.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(st.st_mode & 0222, 0u) << "the read-only attribute reached the disk";
    r = client({"get", "DOCS\\SUB\\NEW.TXT", "local/new.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::read_file((dir_ / "local" / "new.txt").string()), "written\nmore\n");
}

TEST_F(Everyday, GitAndRsyncWorkInAFolderDeeperThanAHundredCharacters)
{
    for (const char* tool : {"git", "rsync"})
        if (sh(std::string("command -v ") + tool).status != 0)
            GTEST_SKIP() << tool << " is not installed";
    // A repository with nested folders and a few commits, made here.
    Shell r = sh("git init -q local/repo && cd local/repo && mkdir -p src/lib/util doc && "
                 "echo 'int main() {}' > src/main.c && echo 'void f();' > src/lib/util/f.h && "
                 "echo readme > doc/README && git add . && git commit -qm one && "
                 "echo 'int g;' >> src/lib/util/f.h && git commit -qam two && "
                 "git mv doc/README doc/README.txt && echo more > doc/MORE && git add doc && git commit -qm three");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string deep = "projects/customer-portal/backend/services/authentication/src/main/resources/templates/email-notifications";
    fs::create_directories(c_ / deep);
    ASSERT_GT(("C:\\" + deep).size(), 100u);
    mount();

    r = sh("git clone -q local/repo $C/" + deep + "/clone && cd $C/" + deep +
           "/clone && git status --porcelain && git log --format=%H");
    EXPECT_EQ(r.status, 0) << r.err;
    Shell origin = sh("git -C local/repo log --format=%H");
    EXPECT_EQ(r.out, origin.out) << "a clean status prints nothing before the log";
    EXPECT_EQ(sh("cd $C/" + deep + "/clone && git status").status, 0);

    r = sh("cp -r local/repo/src local/tree && rsync -a local/tree/ $C/" + deep + "/tree/ && diff -r local/tree $C/" +
           deep + "/tree");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(mount_.stop(), 0) << mount_.errors();
    EXPECT_EQ(sh("diff -r local/tree c/" + deep + "/tree").status, 0);
}

} // namespace
