// comdrive mount against the real server over a pseudo-terminal: files as
// everyday programs treat them.
//   Unlinked while open: a temporary file (made, unlinked, then written,
//             read, cut and stat'ed through its descriptor) works to its
//             close and never reaches the server; a server file unlinked
//             while open keeps all its bytes, apart from a new file of its
//             name; Python's tempfile does the same.
//   Descriptors: cp -r of 1,500 files out of the mount and back in under
//             ulimit -n 256, byte for byte, and the mount still serving;
//             a mount out of descriptors says so and serves on.
//   Unsent data: what the server would not take is kept under its remote
//             path, named in the mount's messages, and the mount's exit
//             status says so.
// Every mount is detached in teardown, also when a test fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "tests/support/e2e_mount.h"
#include "tests/support/e2e_process.h"
#include "tests/support/e2e_server.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using e2e::has_program;
using e2e::in_mount_table;
using e2e::random_bytes;
using e2e::write_file;
using e2e::wait_for;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

using Tree = std::map<std::string, std::string>;

// The files below top, by their path from it, with their contents.
Tree tree_of(const fs::path& top)
{
    Tree t;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file())
            t[fs::relative(it->path(), top).string()] = e2e::read_file(it->path());
    return t;
}

// What differs between two trees, for a failure's message: "" when nothing.
std::string differences(const Tree& want, const Tree& got)
{
    size_t missing = 0, wrong = 0;
    std::string first;
    for (const auto& [name, data] : want) {
        auto it = got.find(name);
        missing += it == got.end();
        wrong += it != got.end() && it->second != data;
        if (first.empty() && (it == got.end() || it->second != data))
            first = name;
    }
    if (!missing && !wrong && want.size() == got.size())
        return "";
    return std::to_string(missing) + " missing, " + std::to_string(wrong) + " different, " +
           std::to_string(got.size()) + " of " + std::to_string(want.size()) + " there (first: " + first + ")";
}

class MountFilesE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why = e2e::fuse_missing();
        if (!why.empty())
            GTEST_SKIP() << "comdrive mount is not tested here: " << why;
        mnt_ = server_.dir() + "/mnt";
        cache_ = server_.dir() + "/cache";
        fs::create_directories(mnt_);
        fs::create_directories(cache_);
        fs::create_directories(server_.dir() + "/local");
    }

    void TearDown() override
    {
        if (!mnt_.empty())
            unmount();
        if (mount_pid_ > 0) {
            kill(mount_pid_, SIGTERM);
            wait_for(mount_pid_, 30000);
        }
    }

    void start_server(long file_size_limit = 0)
    {
        e2e::ServerOptions opt;
        opt.debug = 4;
        opt.open_line = false;   // the mount is the one that speaks on it
        opt.file_size_limit = file_size_limit;   // a full disk: the server, as nobody, writes no more
        opt.unprivileged = file_size_limit > 0;
        ASSERT_TRUE(server_.start(opt)) << server_.error();
    }

    // Mounts in the foreground, its cache files under cache_, through a
    // shell that first runs prefix (a ulimit); waits until mounted.
    void mount(const std::string& prefix = "")
    {
        std::string cmd = prefix + "TMPDIR='" + cache_ + "' exec '" COMDRIVE_PATH "' mount -l '" +
                          server_.line_path() + "' -f '" + mnt_ + "'";
        mount_pid_ = e2e::spawn({"/bin/sh", "-c", cmd}, "", server_.dir() + "/mount.out", mount_err());
        ASSERT_GT(mount_pid_, 0);
        auto end = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < end && !in_mount_table(mnt_)) {
            int status;
            if (waitpid(mount_pid_, &status, WNOHANG) == mount_pid_) {
                mount_pid_ = -1;
                FAIL() << "comdrive mount ended: " << e2e::read_file(mount_err());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(in_mount_table(mnt_)) << e2e::read_file(mount_err());
    }

    void unmount()
    {
        pid_t p = e2e::spawn({"/bin/sh", "-c", "fusermount3 -u -z '" + mnt_ + "'"}, "", "/dev/null", "/dev/null");
        if (p > 0)
            wait_for(p, 30000);
    }

    // A shell command with generous time, in the test's directory; C
    // stands for the mounted drive.
    int sh(const std::string& cmd, std::string* err = nullptr)
    {
        std::string script = "cd '" + server_.dir() + "' && C=mnt/C && " + cmd;
        pid_t p = e2e::spawn({"/bin/sh", "-c", script}, "", server_.dir() + "/sh.out", server_.dir() + "/sh.err");
        int status = p > 0 ? wait_for(p, 600000) : -1;
        if (err)
            *err = e2e::read_file(server_.dir() + "/sh.err");
        return status;
    }

    std::string mount_err() const { return server_.dir() + "/mount.err"; }
    bool mount_alive() { return mount_pid_ > 0 && waitpid(mount_pid_, nullptr, WNOHANG) == 0; }

    e2e::Server server_;
    std::string mnt_, cache_;
    pid_t mount_pid_ = -1;
};

TEST_F(MountFilesE2E, AFileUnlinkedWhileOpenWorksToItsLastCloseAndIsNeverUploaded)
{
    start_server();
    std::mt19937 rng(25);
    std::string old = random_bytes(rng, 300000);   // more than one read fetches
    write_file(server_.drive() + "/OLD.BIN", old);
    mount();
    std::string c = mnt_ + "/C";

    // The temporary-file pattern: made, unlinked, then used by its descriptor.
    int fd = open((c + "/TMP1.TMP").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(unlink((c + "/TMP1.TMP").c_str()), 0) << strerror(errno);
    std::string data = random_bytes(rng, 100000);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size())) << strerror(errno);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    std::string back(data.size(), '\0');
    ASSERT_EQ(read(fd, back.data(), back.size()), static_cast<ssize_t>(back.size())) << strerror(errno);
    EXPECT_EQ(back, data);
    ASSERT_EQ(ftruncate(fd, 60000), 0) << strerror(errno);
    EXPECT_EQ(lseek(fd, 0, SEEK_END), 60000);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0) << strerror(errno);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(st.st_size, 60000);
    // Calls that reach the mount without the handle find the file all the same.
    EXPECT_EQ(fchmod(fd, 0600), 0) << strerror(errno);
    char attr[16];
    EXPECT_EQ(fgetxattr(fd, "user.DOSATTRIB", attr, sizeof attr), -1);
    EXPECT_EQ(errno, ENODATA) << "no attributes on the server, and no stale handle";
    struct statvfs vfs;
    EXPECT_EQ(fstatvfs(fd, &vfs), 0) << strerror(errno);
    timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    EXPECT_EQ(futimens(fd, now), 0) << strerror(errno);
    ASSERT_EQ(pwrite(fd, "tail", 4, 60000), 4);
    ASSERT_EQ(fsync(fd), 0) << strerror(errno);
    back.assign(60004, '\0');
    ASSERT_EQ(pread(fd, back.data(), back.size(), 0), 60004);
    EXPECT_EQ(back, data.substr(0, 60000) + "tail");
    EXPECT_EQ(close(fd), 0);

    // A file of the server unlinked while open keeps every byte, also
    // those not read before; a new file of its name is another file.
    fd = open((c + "/OLD.BIN").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    char first[10];
    ASSERT_EQ(read(fd, first, sizeof first), 10);
    ASSERT_EQ(unlink((c + "/OLD.BIN").c_str()), 0) << strerror(errno);
    EXPECT_FALSE(fs::exists(server_.drive() + "/OLD.BIN"));
    write_file(c + "/OLD.BIN", "new file");
    back.assign(old.size(), '\0');
    ASSERT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(old.size())) << strerror(errno);
    EXPECT_EQ(back, old);
    ASSERT_EQ(fstat(fd, &st), 0) << strerror(errno);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(e2e::read_file(server_.drive() + "/OLD.BIN"), "new file");

    if (has_program("python3")) {
        std::string err;
        EXPECT_EQ(sh("python3 -c 'import os, tempfile\n"
                     "with tempfile.TemporaryFile(dir=\"mnt/C\") as f:\n"
                     "    f.write(b\"x\" * 70000); f.seek(10); assert f.read(5) == b\"xxxxx\"\n"
                     "    f.truncate(100); assert f.seek(0, 2) == 100\n"
                     "    assert os.fstat(f.fileno()).st_nlink == 0\n'",
                     &err),
                  0)
            << err;
    }
    // Nothing of them reached the server's disk, and the mount serves on.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(server_.drive()))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"OLD.BIN"});
    EXPECT_EQ(sh("ls $C >/dev/null"), 0);
    EXPECT_TRUE(mount_alive()) << e2e::read_file(mount_err());
}

TEST_F(MountFilesE2E, LargeTreesGoOutAndInUnderALowDescriptorLimit)
{
    start_server();
    std::mt19937 rng(1500);
    for (int i = 0; i < 1500; ++i)
        write_file(server_.drive() + "/TREE/D" + std::to_string(i % 5) + "/F" + std::to_string(i) + ".DAT",
                   random_bytes(rng, 1 + rng() % 200));
    // The mount's limit is raised to its hard one at start: ulimit sets both.
    mount("ulimit -n 256 && ");
    std::string err;
    ASSERT_EQ(sh("cp -r $C/TREE local/OUT", &err), 0) << err;
    auto original = tree_of(server_.drive() + "/TREE");
    ASSERT_EQ(original.size(), 1500u);
    EXPECT_EQ(differences(original, tree_of(server_.dir() + "/local/OUT")), "");
    ASSERT_EQ(sh("cp -r local/OUT $C/BACK", &err), 0) << err;
    EXPECT_EQ(differences(original, tree_of(server_.drive() + "/BACK")), "");
    EXPECT_EQ(sh("ls $C/BACK/D0 >/dev/null", &err), 0) << err;
    EXPECT_TRUE(mount_alive()) << e2e::read_file(mount_err());
}

TEST_F(MountFilesE2E, AMountOutOfDescriptorsSaysSoAndServesOn)
{
    if (kSanitized)
        GTEST_SKIP() << "the sanitizers' own checks need free descriptors: out of them, they report faults that are not";
    start_server();
    for (int i = 0; i < 80; ++i)
        write_file(server_.drive() + "/H" + std::to_string(i), "held");
    // Files held open keep their cache files' descriptors: far more than
    // the mount may have.
    mount("ulimit -n 48 && ");
    std::vector<int> held;
    int refused = 0;
    for (int i = 0; i < 80; ++i) {
        int fd = open((mnt_ + "/C/H" + std::to_string(i)).c_str(), O_RDONLY | O_CLOEXEC);
        fd >= 0 ? held.push_back(fd) : (void)++refused;
    }
    EXPECT_GT(refused, 0) << "the mount ran out of descriptors";
    // Long enough for the loop to look at the mount table meanwhile,
    // which it cannot open now: that is no reason to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    for (int fd : held)
        close(fd);
    EXPECT_TRUE(mount_alive()) << e2e::read_file(mount_err());
    EXPECT_NE(e2e::read_file(mount_err()).find("cannot make a cache file for C:\\H"), std::string::npos);
    std::string err;
    EXPECT_EQ(sh("cat $C/H79", &err), 0) << err;
}

// A read needs the start of a large file: the mount stops the server's
// stream once it has what it wants, and the journal says the client stopped
// it, not that it failed.
TEST_F(MountFilesE2E, AReadTheMountStopsIsLoggedAsStoppedByTheClient)
{
    start_server();
    std::mt19937 rng(11);
    std::string big = random_bytes(rng, 4 << 20);
    write_file(server_.drive() + "/BIG.BIN", big);
    mount();
    std::string err;
    ASSERT_EQ(sh("head -c 5000 $C/BIG.BIN > local/head.bin", &err), 0) << err;
    EXPECT_EQ(e2e::read_file(server_.dir() + "/local/head.bin"), big.substr(0, 5000));
    // The mount stops the held stream before its next command at the latest.
    ASSERT_EQ(sh("ls $C >/dev/null && mkdir $C/NEXT", &err), 0) << err;
    ASSERT_TRUE(server_.wait_log("GET \\C:\\BIG.BIN: ", 30000)) << "no closing line for the read";
    bool stopped = false, failed = false;
    for (const std::string& line : server_.log()) {
        if (line.find("GET \\C:\\BIG.BIN: ") == std::string::npos)
            continue;
        stopped |= line.find("stopped by the client") != std::string::npos;
        failed |= line.find("failed") != std::string::npos;
    }
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(failed);
}

TEST_F(MountFilesE2E, UnsentDataIsKeptUnderItsPathAndTheExitStatusSaysSo)
{
    start_server(64 * 1024);
    mount();
    std::mt19937 rng(7);
    std::string big = random_bytes(rng, 200000);
    write_file(server_.dir() + "/local/big.bin", big);
    ASSERT_EQ(sh("mkdir $C/OUT"), 0);
    std::string err;
    EXPECT_NE(sh("cp local/big.bin $C/OUT/BIG.BIN", &err), 0) << "cp must see the failed upload";
    unmount();
    int status = wait_for(mount_pid_, 120000);
    mount_pid_ = -1;
    EXPECT_EQ(status, 3) << e2e::read_file(mount_err());
    std::string kept;
    for (const auto& e : fs::directory_iterator(cache_))
        kept = e.path().string() + "/unsent/C/OUT/BIG.BIN";
    ASSERT_TRUE(fs::exists(kept)) << "the data is kept by its remote path";
    EXPECT_EQ(e2e::read_file(kept), big);
    std::string said = e2e::read_file(mount_err());
    EXPECT_NE(said.find("C:\\OUT\\BIG.BIN did not reach the server; its data is kept in " + kept), std::string::npos)
        << said;
}

} // namespace
