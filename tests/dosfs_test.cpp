// dosfs, the DOS file services over host directories. Groups:
//   Confinement: hostile paths (climbing "..", absolute paths, absolute and
//     escaping symlinks, loops, long names and paths, control characters)
//     tried with every call; the canary beside the drive stays unread and
//     untouched, nothing appears outside. Symlinks that stay inside work.
//   PathForms: drive letters, separators, the root, unmapped letters.
//   Case: case-insensitive lookup, exact match first, new names as written.
//   Attributes: defaults, setattr round trip with the stored text, read-only
//     that protects even from root, the other server's stored forms.
//   Dates: local time under TZ, clamping, setftime checks and round trip.
//   Find: masks, wildcards, the record, "." and "..", symlinks, a directory
//     that vanishes, sizes past 4 GiB.
//   Entries: mkdir/rmdir/unlink/rename results and errno; across drives.
//   Handles and writes: small handles, read/seek/length, short writes from a
//     full file (file-size limit in a child) and from the write seam.
//   Drives: current drive selection and re-entering a remounted directory.
//   Roots and own files: the drive roots a path's walk meets (shared, nested
//     and linked drives); host files kept from clients, under any spelling,
//     hard link or new name, unlisted, and their directory kept in place.
//
// Divisions: helpers, confinement, path forms, letter case, attributes, dates,
// find, entries, handles and writes, drives, drive roots of a path, and the
// host's own files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "pc/dosfs.h"
#include "pc/hostio.h"

namespace {

// ---- helpers ----------------------------------------------------------------

void write_file(const std::string& p, const std::string& data) {
    std::ofstream f(p, std::ios::binary);
    f << data;
}

std::string read_file(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

void set_times(const std::string& p, time_t atime, time_t mtime) {
    struct timespec ts[2] = {{atime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::string get_xattr(const std::string& p) {
    char buf[256];
    ssize_t n = lgetxattr(p.c_str(), "user.DOSATTRIB", buf, sizeof buf);
    return n < 0 ? std::string("<none>") : std::string(buf, size_t(n));
}

std::set<std::string> list_dir(const std::string& p) {
    std::set<std::string> out;
    if (DIR* d = opendir(p.c_str())) {
        while (dirent* de = readdir(d)) out.insert(de->d_name);
        closedir(d);
    }
    return out;
}

int rm_entry(const char* p, const struct stat*, int, struct FTW*) { return remove(p); }

void rm_tree(const std::string& p) { nftw(p.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS); }

ftime make_ftime(int y, int mo, int d, int h, int mi, int s) {
    ftime ft{};
    ft.ft_year = unsigned(y - 1980);
    ft.ft_month = unsigned(mo);
    ft.ft_day = unsigned(d);
    ft.ft_hour = unsigned(h);
    ft.ft_min = unsigned(mi);
    ft.ft_tsec = unsigned(s / 2);
    return ft;
}

std::string ftime_str(const ftime& f) {
    char b[32];
    snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u", f.ft_year + 1980, f.ft_month, f.ft_day,
             f.ft_hour, f.ft_min, f.ft_tsec * 2);
    return b;
}

std::string words_str(uint16_t tw, uint16_t dw) {
    ftime f{};
    f.ft_tsec = tw & 0x1F;
    f.ft_min = (tw >> 5) & 0x3F;
    f.ft_hour = tw >> 11;
    f.ft_day = dw & 0x1F;
    f.ft_month = (dw >> 5) & 0x0F;
    f.ft_year = dw >> 9;
    return ftime_str(f);
}

// Sets TZ for one test and puts the old value back.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz) {
        const char* old = getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTz() {
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

// A temporary tree: base/outside (the canary), base/c (drive C:), base/d (D:).
class DosfsTest : public ::testing::Test {
protected:
    std::string base, c, d, outside, canary;

    void SetUp() override {
        char tmpl[] = "/tmp/dosfs_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        c = base + "/c";
        d = base + "/d";
        outside = base + "/outside";
        canary = outside + "/canary.txt";
        for (auto* p : {&c, &d, &outside}) ASSERT_EQ(mkdir(p->c_str(), 0755), 0);
        write_file(canary, "CANARY");
        std::string err;
        ASSERT_TRUE(pc::dosfs_map_drive('C', c, &err)) << err;
        ASSERT_TRUE(pc::dosfs_map_drive('D', d, &err)) << err;
    }

    void TearDown() override {
        pc::dosfs_unmap_all();
        pc::hostio::clear_faults();
        rm_tree(base);
    }

    std::string C(const std::string& rel) { return c + "/" + rel; }
};

// ---- confinement ------------------------------------------------------------

class ConfinementTest : public DosfsTest {
protected:
    struct stat canary_before{};
    bool atime_works = false;   // whether a read shows in the access time here
    std::set<std::string> base_before, outside_before;

    void SetUp() override {
        DosfsTest::SetUp();
        ASSERT_EQ(mkdir(C("sub").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(C("sub/deep").c_str(), 0755), 0);
        write_file(C("top.txt"), "top");
        write_file(C("sub/file.txt"), "inside");
        // Links that leave the drive, each its own way.
        ASSERT_EQ(symlink(canary.c_str(), C("abs_link").c_str()), 0);
        ASSERT_EQ(symlink(outside.c_str(), C("abs_dir").c_str()), 0);
        ASSERT_EQ(symlink("../outside/canary.txt", C("rel_out").c_str()), 0);
        ASSERT_EQ(symlink("../outside", C("dir_out").c_str()), 0);
        ASSERT_EQ(symlink("../../../outside", C("sub/deep/far_out").c_str()), 0);
        ASSERT_EQ(symlink("sub/../../outside/canary.txt", C("chain_out").c_str()), 0);
        ASSERT_EQ(symlink("/proc/self/root/etc/passwd", C("proc_link").c_str()), 0);
        ASSERT_EQ(symlink("loop_b", C("loop_a").c_str()), 0);
        ASSERT_EQ(symlink("loop_a", C("loop_b").c_str()), 0);
        ASSERT_EQ(symlink("dir_out", C("via_link").c_str()), 0);   // inside link to an escaping link
        // Links that stay inside.
        ASSERT_EQ(symlink("sub/file.txt", C("in_link").c_str()), 0);
        ASSERT_EQ(symlink("../../top.txt", C("sub/deep/up").c_str()), 0);
        ASSERT_EQ(symlink("sub", C("sub_link").c_str()), 0);
        // An old access time: relatime updates it on any read of the canary.
        set_times(canary, 946684800, 946684800);
        ASSERT_EQ(stat(canary.c_str(), &canary_before), 0);
        {
            std::string probe = base + "/probe";
            write_file(probe, "x");
            set_times(probe, 946684800, 946684800);
            read_file(probe);
            struct stat st;
            stat(probe.c_str(), &st);
            atime_works = st.st_atime != 946684800;
            unlink(probe.c_str());
        }
        base_before = list_dir(base);
        outside_before = list_dir(outside);
    }

    void ExpectCanaryUntouched() {
        struct stat st;
        ASSERT_EQ(stat(canary.c_str(), &st), 0);
        EXPECT_EQ(read_file_no_atime(), "CANARY");
        EXPECT_EQ(st.st_mode, canary_before.st_mode);
        EXPECT_EQ(st.st_mtime, canary_before.st_mtime);
        EXPECT_EQ(st.st_size, canary_before.st_size);
        if (atime_works) { EXPECT_EQ(st.st_atime, canary_before.st_atime) << "the canary was read"; }
        EXPECT_EQ(get_xattr(canary), "<none>");
        EXPECT_EQ(list_dir(outside), outside_before);
        EXPECT_EQ(list_dir(base), base_before);
    }

    // Reads the canary for the content check without disturbing its access time.
    std::string read_file_no_atime() {
        int fd = open(canary.c_str(), O_RDONLY | O_NOATIME);
        if (fd < 0) return read_file(canary);
        char buf[64];
        ssize_t n = read(fd, buf, sizeof buf);
        close(fd);
        return n < 0 ? std::string() : std::string(buf, size_t(n));
    }
};

// Every call on every hostile path fails, and nothing outside changes.
TEST_F(ConfinementTest, HostilePathsFailWithEveryCall) {
    const std::string long_name(300, 'A');
    std::string long_path = "C:";
    while (long_path.size() < 5000) long_path += "\\ab";
    struct Case {
        std::string path;
        int err;   // errno of dos_open for reading
    };
    const std::vector<Case> cases = {
        {"C:\\..\\outside\\canary.txt", ENOENT},            // ".." stops at the root
        {"C:\\..\\..\\..\\..\\..\\outside\\canary.txt", ENOENT},
        {"C:/../outside/canary.txt", ENOENT},
        {"C:\\sub\\..\\..\\outside\\canary.txt", ENOENT},
        {canary, ENOENT},                                   // a host path has no drive
        {"\\" + canary, ENOENT},
        {"outside\\canary.txt", ENOENT},
        {"Q:\\canary.txt", ENOENT},                         // unmapped letter
        {"C:\\abs_link", EXDEV},                            // absolute symlink
        {"C:\\abs_dir\\canary.txt", EXDEV},
        {"C:\\rel_out", EXDEV},                             // relative, leading out
        {"C:\\dir_out\\canary.txt", EXDEV},
        {"C:\\sub\\deep\\far_out\\canary.txt", EXDEV},
        {"C:\\chain_out", EXDEV},
        {"C:\\via_link\\canary.txt", EXDEV},
        {"C:\\proc_link", EXDEV},
        {"C:\\loop_a", ELOOP},
        {"C:\\" + long_name, ENAMETOOLONG},
        {long_path, ENAMETOOLONG},
        {"C:\\sub\\fi\nle.txt", EINVAL},                    // control characters
        {"C:\\top\t.txt", EINVAL},
        {std::string("C:\\\x1b[2J"), EINVAL},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path.substr(0, 80));
        const char* p = k.path.c_str();
        errno = 0;
        EXPECT_EQ(dos_open(p, DOS_RDONLY), -1);
        EXPECT_EQ(errno, k.err);
        EXPECT_EQ(dos_open(p, DOS_RDWR), -1);
        EXPECT_EQ(dos_access(p), -1);
        unsigned attr = 0;
        EXPECT_EQ(dos_getattr(p, &attr), -1);
        ffblk f;
        EXPECT_EQ(dos_findfirst(p, &f, 0x3F), -1);
        std::string pat = k.path + "\\*.*";
        EXPECT_EQ(dos_findfirst(pat.c_str(), &f, 0x3F), -1);
        // The writing calls fail too: a link that leads out is refused also
        // where the call would act on the link itself.
        int h = dos_creat(p, 0);
        EXPECT_EQ(h, -1);
        if (h >= 0) dos_close(h);
        EXPECT_EQ(dos_setattr(p, FA_RDONLY | FA_HIDDEN), -1);
        EXPECT_EQ(dos_unlink(p), -1);
        EXPECT_EQ(dos_rmdir(p), -1);
        EXPECT_EQ(dos_mkdir(p), -1);
        EXPECT_EQ(dos_rename(p, "C:\\stolen.txt"), -1);
        EXPECT_EQ(dos_rename("C:\\top.txt", p), -1);
        std::string sub = k.path + "\\new";
        EXPECT_EQ(dos_mkdir(sub.c_str()), -1);
        ExpectCanaryUntouched();
    }
}

// Links that stay inside the drive work like the entries they lead to.
TEST_F(ConfinementTest, SymlinksInsideWork) {
    for (const char* p : {"C:\\in_link", "C:\\sub_link\\file.txt", "C:\\SUB_LINK\\FILE.TXT",
                          "C:\\sub\\deep\\..\\file.txt"}) {
        SCOPED_TRACE(p);
        int h = dos_open(p, DOS_RDONLY);
        ASSERT_GE(h, 0);
        char buf[16] = {};
        EXPECT_EQ(dos_read(h, buf, sizeof buf), 6);
        EXPECT_STREQ(buf, "inside");
        dos_close(h);
    }
    int h = dos_open("C:\\sub\\deep\\up", DOS_RDONLY);
    ASSERT_GE(h, 0);
    dos_close(h);
    // Deleting a link inside removes the link, not what it leads to; one
    // that leads out is refused and stays.
    EXPECT_EQ(dos_unlink("C:\\in_link"), 0);
    EXPECT_EQ(read_file(C("sub/file.txt")), "inside");
    for (const char* p : {"C:\\rel_out", "C:\\abs_link", "C:\\dir_out"}) {
        errno = 0;
        EXPECT_EQ(dos_unlink(p), -1) << p;
        EXPECT_EQ(errno, EXDEV) << p;
    }
    EXPECT_TRUE(exists(C("rel_out")));
    ExpectCanaryUntouched();
}

// A listing shows links that stay inside with their target's values and
// leaves out the ones that lead away (their target is never looked at).
TEST_F(ConfinementTest, ListingShowsOnlyLinksInside) {
    std::set<std::string> names;
    ffblk f;
    for (int r = dos_findfirst("C:\\*.*", &f, 0x3F); r == 0; r = dos_findnext(&f)) {
        names.insert(f.ff_name);
        if (!strcmp(f.ff_name, "in_link")) {
            EXPECT_EQ(f.ff_fsize, 6u);
            EXPECT_EQ(f.ff_attrib & FA_DIREC, 0);
        }
        if (!strcmp(f.ff_name, "sub_link")) { EXPECT_NE(f.ff_attrib & FA_DIREC, 0); }
    }
    EXPECT_EQ(names, (std::set<std::string>{"sub", "top.txt", "in_link", "sub_link"}));
    ExpectCanaryUntouched();
}

// ---- path forms -------------------------------------------------------------

TEST_F(DosfsTest, PathForms) {
    write_file(C("a.txt"), "a");
    ASSERT_EQ(mkdir(C("dir").c_str(), 0755), 0);
    write_file(C("dir/b.txt"), "b");
    struct Case {
        const char* path;
        int result;   // dos_access
    };
    const Case cases[] = {
        {"C:\\a.txt", 0}, {"c:\\a.txt", 0}, {"C:/a.txt", 0}, {"C:a.txt", 0},
        {"C:\\dir\\b.txt", 0}, {"C:\\dir/b.txt", 0}, {"C:\\\\dir\\\\b.txt", 0},
        {"C:\\.\\dir\\.\\b.txt", 0}, {"C:\\", 0}, {"C:", 0}, {"C:\\dir\\", 0},
        {"D:\\a.txt", -1}, {"E:\\", -1}, {"\\a.txt", -1}, {"a.txt", -1}, {"", -1},
        {"1:\\a.txt", -1}, {"C:\\a.txt\\x", -1},
    };
    for (const auto& k : cases) EXPECT_EQ(dos_access(k.path), k.result) << k.path;
    errno = 0;
    dos_access("E:\\");
    EXPECT_EQ(errno, ENOENT);
    dos_access("C:\\a.txt\\x");
    EXPECT_EQ(errno, ENOTDIR);
    char* canon = realpath(c.c_str(), nullptr);
    ASSERT_NE(canon, nullptr);
    EXPECT_EQ(pc::dosfs_drive_dir('c'), canon);   // canonical, for matching the mount table
    free(canon);
    EXPECT_EQ(pc::dosfs_drive_dir('Z'), "");
    std::string err;
    EXPECT_FALSE(pc::dosfs_map_drive('E', base + "/missing", &err));
    EXPECT_NE(err.find("missing"), std::string::npos);
    EXPECT_FALSE(pc::dosfs_map_drive('1', c, &err));
}

// ---- letter case ------------------------------------------------------------

TEST_F(DosfsTest, NamesMatchWithoutCaseAndExactWins) {
    write_file(C("ReadMe.TXT"), "readme");
    write_file(C("foo.txt"), "lower");
    write_file(C("FOO.TXT"), "upper");
    ASSERT_EQ(mkdir(C("SubDir").c_str(), 0755), 0);
    write_file(C("SubDir/A Long File Name.text"), "long");
    struct Case {
        const char* path;
        const char* content;
    };
    const Case cases[] = {
        {"C:\\README.TXT", "readme"}, {"C:\\readme.txt", "readme"},
        {"C:\\foo.txt", "lower"}, {"C:\\FOO.TXT", "upper"},
        {"C:\\Foo.Txt", "upper"},   // no exact match: the first in byte order, "FOO.TXT"
        {"C:\\subdir\\a long file name.TEXT", "long"},
    };
    for (const auto& k : cases) {
        int h = dos_open(k.path, DOS_RDONLY);
        ASSERT_GE(h, 0) << k.path;
        char buf[32] = {};
        dos_read(h, buf, sizeof buf - 1);
        EXPECT_STREQ(buf, k.content) << k.path;
        dos_close(h);
    }
    // New names as the client wrote them; an existing name in another case is the same file.
    int h = dos_creat("C:\\subdir\\NewFile.Txt", 0);
    ASSERT_GE(h, 0);
    dos_close(h);
    EXPECT_TRUE(exists(C("SubDir/NewFile.Txt")));
    h = dos_creat("C:\\README.txt", 0);
    ASSERT_GE(h, 0);
    dos_close(h);
    EXPECT_FALSE(exists(C("README.txt")));
    EXPECT_EQ(read_file(C("ReadMe.TXT")), "");
    EXPECT_EQ(dos_mkdir("C:\\MixedCase"), 0);
    EXPECT_TRUE(exists(C("MixedCase")));
    EXPECT_EQ(dos_mkdir("C:\\MIXEDCASE"), -1);
    EXPECT_EQ(errno, EEXIST);
    // Renaming to another case of the same name changes the stored spelling.
    EXPECT_EQ(dos_rename("C:\\readme.txt", "C:\\README.txt"), 0);
    EXPECT_TRUE(exists(C("README.txt")));
    EXPECT_FALSE(exists(C("ReadMe.TXT")));
    EXPECT_EQ(dos_unlink("C:\\subdir\\NEWFILE.TXT"), 0);
    EXPECT_FALSE(exists(C("SubDir/NewFile.Txt")));
}

// ---- attributes -------------------------------------------------------------

unsigned attr_of(const char* p) {
    unsigned a = 0xFFFF;
    EXPECT_EQ(dos_getattr(p, &a), 0) << p;
    return a;
}

TEST_F(DosfsTest, AttributeDefaults) {
    write_file(C("plain.txt"), "x");
    write_file(C(".profile"), "x");
    write_file(C("ro.txt"), "x");
    chmod(C("ro.txt").c_str(), 0444);
    mkdir(C("dir").c_str(), 0755);
    mkdir(C(".git").c_str(), 0755);
    EXPECT_EQ(attr_of("C:\\plain.txt"), unsigned(FA_ARCH));
    EXPECT_EQ(attr_of("C:\\.profile"), unsigned(FA_ARCH | FA_HIDDEN));
    EXPECT_EQ(attr_of("C:\\ro.txt"), unsigned(FA_ARCH | FA_RDONLY));
    EXPECT_EQ(attr_of("C:\\dir"), unsigned(FA_DIREC));
    EXPECT_EQ(attr_of("C:\\.git"), unsigned(FA_DIREC | FA_HIDDEN));
    EXPECT_EQ(attr_of("C:\\"), unsigned(FA_DIREC));
    // A stored value overrides the dot-file rule.
    ASSERT_EQ(setxattr(C(".profile").c_str(), "user.DOSATTRIB", "0x20", 4, 0), 0);
    EXPECT_EQ(attr_of("C:\\.profile"), unsigned(FA_ARCH));
    // New files get archive (and a dot-file stays hidden); the stored text is the short hex form.
    int h = dos_creat("C:\\new.bin", 0);
    ASSERT_GE(h, 0);
    dos_close(h);
    EXPECT_EQ(get_xattr(C("new.bin")), "0x20");
    h = dos_creat("C:\\.new", 0);
    ASSERT_GE(h, 0);
    dos_close(h);
    EXPECT_EQ(attr_of("C:\\.new"), unsigned(FA_ARCH | FA_HIDDEN));
    // Writing sets archive again after it was cleared.
    ASSERT_EQ(dos_setattr("C:\\plain.txt", 0), 0);
    EXPECT_EQ(attr_of("C:\\plain.txt"), 0u);
    h = dos_open("C:\\plain.txt", DOS_RDWR);
    ASSERT_GE(h, 0);
    EXPECT_EQ(attr_of("C:\\plain.txt"), 0u);   // opening alone changes nothing
    unsigned w;
    EXPECT_EQ(dos_write(h, "y", 1, &w), 0);
    dos_close(h);
    EXPECT_EQ(attr_of("C:\\plain.txt"), unsigned(FA_ARCH));
}

TEST_F(DosfsTest, SetAttrRoundTrip) {
    write_file(C("f.txt"), "x");
    chmod(C("f.txt").c_str(), 0664);
    mkdir(C("dir").c_str(), 0775);
    struct Case {
        const char* path;
        unsigned set;
        unsigned got;         // dos_getattr afterwards
        const char* stored;   // the extended attribute's text
    };
    const Case cases[] = {
        {"C:\\f.txt", 0x00, 0x00, "0x0"},
        {"C:\\f.txt", 0x02, 0x02, "0x2"},
        {"C:\\f.txt", 0x04, 0x04, "0x4"},
        {"C:\\f.txt", 0x20, 0x20, "0x20"},
        {"C:\\f.txt", 0x21, 0x21, "0x21"},
        {"C:\\f.txt", 0x3F, 0x27, "0x27"},   // label and directory bits are ignored
        {"C:\\f.txt", 0x121 & 0x7F, 0x21, "0x21"},
        {"C:\\f.txt", 0x00, 0x00, "0x0"},
        {"C:\\dir", 0x02, 0x12, "0x12"},
        {"C:\\dir", 0x00, 0x10, "0x10"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.path) + " " + std::to_string(k.set));
        ASSERT_EQ(dos_setattr(k.path, k.set), 0);
        EXPECT_EQ(attr_of(k.path), k.got);
        std::string host = c + "/" + (std::string(k.path).substr(3));
        EXPECT_EQ(get_xattr(host), k.stored);
    }
    // Read-only removes write permission for all; clearing gives the owner's back.
    ASSERT_EQ(dos_setattr("C:\\f.txt", FA_RDONLY), 0);
    struct stat st;
    stat(C("f.txt").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    ASSERT_EQ(dos_setattr("C:\\f.txt", 0), 0);
    stat(C("f.txt").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(dos_setattr("C:\\nothere.txt", 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(dos_setattr("C:\\", FA_RDONLY), -1);   // the root's attributes are not the client's
    EXPECT_EQ(errno, EACCES);
    stat(c.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// The read-only attribute protects a file from every writing call, even when
// the server runs with privileges that the host's permissions would not stop.
TEST_F(DosfsTest, ReadOnlyProtects) {
    write_file(C("ro.txt"), "keep");
    ASSERT_EQ(dos_setattr("C:\\ro.txt", FA_RDONLY), 0);
    errno = 0;
    EXPECT_EQ(dos_open("C:\\ro.txt", DOS_WRONLY), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(dos_open("C:\\ro.txt", DOS_RDWR), -1);
    EXPECT_EQ(dos_creat("C:\\ro.txt", 0), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(dos_unlink("C:\\ro.txt"), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(read_file(C("ro.txt")), "keep");
    int h = dos_open("C:\\ro.txt", DOS_RDONLY);
    EXPECT_GE(h, 0);
    dos_close(h);
    // Created read-only: the creating handle still writes, later opens may not.
    h = dos_creat("C:\\made_ro.txt", FA_RDONLY);
    ASSERT_GE(h, 0);
    unsigned w;
    EXPECT_EQ(dos_write(h, "abc", 3, &w), 0);
    EXPECT_EQ(w, 3u);
    dos_close(h);
    EXPECT_EQ(attr_of("C:\\made_ro.txt"), unsigned(FA_RDONLY | FA_ARCH));
    EXPECT_EQ(dos_open("C:\\made_ro.txt", DOS_WRONLY), -1);
    ASSERT_EQ(dos_setattr("C:\\ro.txt", 0), 0);
    EXPECT_EQ(dos_unlink("C:\\ro.txt"), 0);
}

// A file system without extended attributes: the defaults stand, setting
// hidden, system or archive is accepted, read-only still works through the
// permissions. Any other failure to store is reported.
TEST_F(DosfsTest, WithoutExtendedAttributes) {
    write_file(C("f.txt"), "x");
    write_file(C(".dot"), "x");
    ASSERT_EQ(setxattr(C("f.txt").c_str(), "user.DOSATTRIB", "0x6", 3, 0), 0);   // not reachable now
    pc::hostio::inject_error(pc::hostio::Call::Xattr, ENOTSUP, pc::hostio::EVERY_CALL);
    EXPECT_EQ(attr_of("C:\\f.txt"), unsigned(FA_ARCH));
    EXPECT_EQ(attr_of("C:\\.dot"), unsigned(FA_ARCH | FA_HIDDEN));
    EXPECT_EQ(dos_setattr("C:\\f.txt", FA_HIDDEN | FA_SYSTEM), 0);
    EXPECT_EQ(dos_setattr("C:\\f.txt", FA_RDONLY), 0);
    EXPECT_EQ(attr_of("C:\\f.txt"), unsigned(FA_ARCH | FA_RDONLY));
    EXPECT_EQ(dos_setattr("C:\\f.txt", 0), 0);
    int h = dos_creat("C:\\new.txt", 0);
    ASSERT_GE(h, 0);
    unsigned w;
    EXPECT_EQ(dos_write(h, "abc", 3, &w), 0);
    dos_close(h);
    EXPECT_EQ(attr_of("C:\\new.txt"), unsigned(FA_ARCH));
    pc::hostio::clear_faults();
    pc::hostio::inject_error(pc::hostio::Call::Xattr, EDQUOT, pc::hostio::EVERY_CALL);
    errno = 0;
    EXPECT_EQ(dos_setattr("C:\\f.txt", FA_HIDDEN), -1);
    EXPECT_EQ(errno, EDQUOT);
}

// The versioned binary value: the text, its NUL, then little-endian NDR.
std::string dosinfo_blob(const std::string& text, unsigned version, unsigned valid, unsigned attrib,
                         size_t cut = 0) {
    std::string b = text;
    b += '\0';
    while (b.size() % 2) b += '\0';
    auto u16 = [&](unsigned v) { b += char(v & 0xFF); b += char(v >> 8 & 0xFF); };
    auto u32 = [&](unsigned v) { for (int i = 0; i < 4; i++) b += char(v >> (8 * i) & 0xFF); };
    u16(version);
    u16(version);
    while (b.size() % 4) b += '\0';
    size_t body = 0;
    switch (version) {
    case 1: u32(attrib); body = 36; break;
    case 2: u32(0); u32(attrib); body = 44; break;
    case 3: u32(valid); u32(attrib); body = 36; break;
    case 4: u32(valid); u32(attrib); body = 16; break;
    case 5: u32(valid); u32(attrib); body = 8; break;
    }
    b += std::string(body, '\x11');
    if (cut) b.resize(b.size() - cut);
    return b;
}

TEST(DosAttribParse, StoredForms) {
    struct Case {
        const char* what;
        std::string value;
        bool ok;
        unsigned attrib;
    };
    const std::vector<Case> cases = {
        {"text", "0x20", true, 0x20},
        {"text with NUL", std::string("0x22\0", 5), true, 0x22},
        {"capital X and digits", "0X2F", true, 0x2F},
        {"v1", dosinfo_blob("0x20", 1, 0, 0x06), true, 0x06},
        {"v2", dosinfo_blob("0x20", 2, 0, 0x22), true, 0x22},
        {"v3", dosinfo_blob("0x20", 3, 1, 0x24), true, 0x24},
        {"v4", dosinfo_blob("0x20", 4, 0x11, 0x26), true, 0x26},
        {"v5", dosinfo_blob("0x20", 5, 0x11, 0x02), true, 0x02},
        {"v4 with empty text", dosinfo_blob("", 4, 0x11, 0x04), true, 0x04},
        {"v4 attribute not valid: the text", dosinfo_blob("0x2", 4, 0x10, 0x04), true, 0x02},
        {"v4 truncated: the text", dosinfo_blob("0x20", 4, 0x11, 0x06, 3), true, 0x20},
        {"v4 truncated, no text", dosinfo_blob("", 4, 0x11, 0x06, 3), false, 0},
        {"unknown version, no text", dosinfo_blob("", 9, 1, 0x06), false, 0},
        {"level differs", [] { auto b = dosinfo_blob("", 4, 1, 2); b[4] = 3; return b; }(), false, 0},
        {"empty", "", false, 0},
        {"no prefix", "20", false, 0},
        {"bare prefix", "0x", false, 0},
        {"junk digits", "0x2G", false, 0},
        {"too long", "0x123456789", false, 0},
        {"garbage", "\xff\xfe\x01", false, 0},
    };
    for (const auto& k : cases) {
        unsigned a = 0xDEAD;
        EXPECT_EQ(pc::dosfs_parse_dosattrib(k.value.data(), k.value.size(), &a), k.ok) << k.what;
        if (k.ok) { EXPECT_EQ(a, k.attrib) << k.what; }
    }
}

// A directory shared with the other server: its values are read, a damaged one counts as absent.
TEST_F(DosfsTest, ForeignStoredValues) {
    struct Case {
        const char* name;
        std::string value;
        unsigned attrib;
    };
    const std::vector<Case> cases = {
        {"v4.txt", dosinfo_blob("0x6", 4, 0x11, 0x06), FA_HIDDEN | FA_SYSTEM},
        {"v5.txt", dosinfo_blob("", 5, 0x11, 0x20), FA_ARCH},
        {"v3.txt", dosinfo_blob("0x0", 3, 0x01, 0x00), 0},
        {"damaged.txt", "0xZZ", FA_ARCH},           // absent: the default for a file
        {".damaged", "\x01\x02", FA_ARCH | FA_HIDDEN},
    };
    for (const auto& k : cases) {
        write_file(C(k.name), "x");
        ASSERT_EQ(setxattr(C(k.name).c_str(), "user.DOSATTRIB", k.value.data(), k.value.size(), 0), 0);
        EXPECT_EQ(attr_of(("C:\\" + std::string(k.name)).c_str()), k.attrib) << k.name;
    }
    // Writing replaces the stored value with the text form, keeping its bits.
    int h = dos_open("C:\\v4.txt", DOS_WRONLY);
    ASSERT_GE(h, 0);
    unsigned w;
    dos_write(h, "z", 1, &w);
    dos_close(h);
    EXPECT_EQ(get_xattr(C("v4.txt")), "0x26");
}

// ---- dates ------------------------------------------------------------------

TEST_F(DosfsTest, DatesInLocalTimeAndClamped) {
    write_file(C("f"), "x");
    struct Case {
        const char* tz;
        time_t mtime;
        const char* shown;
    };
    const Case cases[] = {
        {"UTC0", 983776087, "2001-03-05 07:08:06"},   // odd second: down to the even one
        {"EST5", 983776087, "2001-03-05 02:08:06"},
        {"JST-9", 983776087, "2001-03-05 16:08:06"},
        {"UTC0", 315532800, "1980-01-01 00:00:00"},   // the first DOS second
        {"UTC0", 315532799, "1980-01-01 00:00:00"},   // before: clamped up
        {"UTC0", 0, "1980-01-01 00:00:00"},
        {"UTC0", -86400 * 365, "1980-01-01 00:00:00"},
        {"UTC0", 4354819199, "2107-12-31 23:59:58"},  // the last second DOS can hold
        {"UTC0", 4354819200, "2107-12-31 23:59:58"},  // after: clamped down
        {"UTC0", 7258118400, "2107-12-31 23:59:58"},
    };
    for (const auto& k : cases) {
        ScopedTz tz(k.tz);
        set_times(C("f"), k.mtime, k.mtime);
        int h = dos_open("C:\\f", DOS_RDONLY);
        ASSERT_GE(h, 0);
        ftime ft{};
        ASSERT_EQ(dos_getftime(h, &ft), 0);
        dos_close(h);
        EXPECT_EQ(ftime_str(ft), k.shown) << k.tz << " " << k.mtime;
        ffblk f;
        ASSERT_EQ(dos_findfirst("C:\\f", &f, 0), 0);
        EXPECT_EQ(words_str(f.ff_ftime, f.ff_fdate), k.shown);
    }
}

TEST_F(DosfsTest, SetFtimeChecksTheDate) {
    write_file(C("f"), "x");
    ScopedTz tz("EST5");
    int h = dos_open("C:\\f", DOS_RDWR);
    ASSERT_GE(h, 0);
    struct Case {
        ftime ft;
        bool ok;
    };
    const Case cases[] = {
        {make_ftime(2001, 3, 5, 7, 8, 6), true},
        {make_ftime(2000, 2, 29, 23, 59, 58), true},   // a leap day
        {make_ftime(1980, 1, 1, 0, 0, 0), true},
        {make_ftime(2107, 12, 31, 23, 59, 58), true},
        {make_ftime(1981, 2, 29, 0, 0, 0), false},     // no leap day in 1981
        {make_ftime(2100, 2, 29, 0, 0, 0), false},     // nor in 2100
        {make_ftime(2001, 0, 5, 0, 0, 0), false},
        {make_ftime(2001, 13, 5, 0, 0, 0), false},
        {make_ftime(2001, 4, 31, 0, 0, 0), false},
        {make_ftime(2001, 4, 0, 0, 0, 0), false},
        {make_ftime(2001, 4, 1, 24, 0, 0), false},
        {make_ftime(2001, 4, 1, 0, 60, 0), false},
        {make_ftime(2001, 4, 1, 0, 0, 60), false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(ftime_str(k.ft));
        errno = 0;
        EXPECT_EQ(dos_setftime(h, &k.ft), k.ok ? 0 : -1);
        if (!k.ok) {
            EXPECT_EQ(errno, EINVAL);
            continue;
        }
        ftime back{};
        ASSERT_EQ(dos_getftime(h, &back), 0);
        EXPECT_EQ(ftime_str(back), ftime_str(k.ft));
    }
    // The local time is applied in the zone: 07:08:06 EST is 12:08:06 UTC.
    ftime ft = make_ftime(2001, 3, 5, 7, 8, 6);
    ASSERT_EQ(dos_setftime(h, &ft), 0);
    dos_close(h);
    struct stat st;
    stat(C("f").c_str(), &st);
    EXPECT_EQ(st.st_mtime, 983794086);
    EXPECT_EQ(dos_setftime(h, &ft), -1);   // closed handle
    EXPECT_EQ(errno, EBADF);
}

// ---- find -------------------------------------------------------------------

std::set<std::string> find_all(const char* pattern, int mask) {
    std::set<std::string> out;
    ffblk f;
    for (int r = dos_findfirst(pattern, &f, mask); r == 0; r = dos_findnext(&f)) out.insert(f.ff_name);
    EXPECT_EQ(f.ff_reserved, nullptr);
    return out;
}

class FindTest : public DosfsTest {
protected:
    void SetUp() override {
        DosfsTest::SetUp();
        for (const char* n : {"a.txt", "B.TXT", "noext", "ro.txt", "sys.bin", ".hidden", "x.tar.gz"})
            write_file(C(n), "12345");
        mkdir(C("sub").c_str(), 0755);
        write_file(C("sub/in.txt"), "");
        ASSERT_EQ(dos_setattr("C:\\ro.txt", FA_RDONLY | FA_ARCH), 0);
        ASSERT_EQ(dos_setattr("C:\\sys.bin", FA_SYSTEM), 0);
    }
};

TEST_F(FindTest, MaskAsDosApplies) {
    using S = std::set<std::string>;
    const S plain = {"a.txt", "B.TXT", "noext", "ro.txt", "x.tar.gz"};
    struct Case {
        int mask;
        S extra;
    };
    const Case cases[] = {
        {0x00, {}},
        {FA_RDONLY | FA_ARCH, {}},   // these bits do not select
        {FA_DIREC, {"sub"}},
        {FA_HIDDEN, {".hidden"}},
        {FA_SYSTEM, {"sys.bin"}},
        {0x3F, {"sub", ".hidden", "sys.bin"}},
    };
    for (const auto& k : cases) {
        S want = plain;
        want.insert(k.extra.begin(), k.extra.end());
        EXPECT_EQ(find_all("C:\\*.*", k.mask), want) << "mask " << k.mask;
    }
    // Below the root, "." and ".." come first when directories are asked for.
    EXPECT_EQ(find_all("C:\\sub\\*.*", 0x10), (S{".", "..", "in.txt"}));
    EXPECT_EQ(find_all("C:\\sub\\*.*", 0), (S{"in.txt"}));
    ffblk f;
    ASSERT_EQ(dos_findfirst("C:\\SUB\\*.*", &f, 0x3F), 0);
    EXPECT_STREQ(f.ff_name, ".");
    EXPECT_EQ(f.ff_attrib, FA_DIREC);
    ASSERT_EQ(dos_findnext(&f), 0);
    EXPECT_STREQ(f.ff_name, "..");
    dos_findclose(&f);
    EXPECT_EQ(f.ff_reserved, nullptr);
}

TEST_F(FindTest, Wildcards) {
    using S = std::set<std::string>;
    struct Case {
        const char* pattern;
        S want;
    };
    const Case cases[] = {
        {"C:\\*", {"a.txt", "B.TXT", "noext", "ro.txt", "sys.bin", ".hidden", "x.tar.gz", "sub"}},
        {"C:\\*.txt", {"a.txt", "B.TXT", "ro.txt"}},
        {"C:\\?.TXT", {"a.txt", "B.TXT"}},
        {"C:\\??.txt", {"ro.txt", "a.txt", "B.TXT"}},   // "?" may take nothing before the dot
        {"C:\\a.tx?", {"a.txt"}},
        {"C:\\a.txt?", {"a.txt"}},
        {"C:\\no*", {"noext"}},
        {"C:\\*.", {"noext", "sub"}},                    // the names without an extension
        {"C:\\*.gz", {"x.tar.gz"}},
        {"C:\\x.*", {"x.tar.gz"}},
        {"C:\\.*", {".hidden"}},
        {"C:\\*z*", {"x.tar.gz"}},
        {"C:\\q*", {}},
    };
    for (const auto& k : cases) EXPECT_EQ(find_all(k.pattern, 0x3F), k.want) << k.pattern;
    ffblk f;
    errno = 0;
    EXPECT_EQ(dos_findfirst("C:\\q*", &f, 0x3F), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(dos_findfirst("C:\\s*\\*.*", &f, 0x3F), -1);   // wildcards only in the last part
    EXPECT_EQ(dos_findfirst("C:\\nodir\\*.*", &f, 0x3F), -1);
    EXPECT_EQ(dos_findfirst("C:\\a.txt\\*.*", &f, 0x3F), -1);
}

TEST_F(FindTest, SingleEntryAndRecord) {
    ScopedTz tz("UTC0");
    set_times(C("a.txt"), 983776087, 983776087);
    ffblk f;
    ASSERT_EQ(dos_findfirst("C:\\A.TXT", &f, 0), 0);
    EXPECT_STREQ(f.ff_name, "a.txt");   // the name as the host stores it
    EXPECT_EQ(f.ff_attrib, FA_ARCH);
    EXPECT_EQ(f.ff_fsize, 5u);
    EXPECT_EQ(words_str(f.ff_ftime, f.ff_fdate), "2001-03-05 07:08:06");
    EXPECT_EQ(dos_findnext(&f), -1);
    // A directory is found only when the mask asks for it (LIST asks with 0x10).
    EXPECT_EQ(dos_findfirst("C:\\SUB", &f, 0), -1);
    ASSERT_EQ(dos_findfirst("C:\\SUB", &f, FA_DIREC), 0);
    EXPECT_STREQ(f.ff_name, "sub");
    EXPECT_EQ(f.ff_attrib, FA_DIREC);
    EXPECT_EQ(f.ff_fsize, 0u);
    EXPECT_EQ(dos_findfirst("C:\\.hidden", &f, FA_DIREC), -1);
    EXPECT_EQ(dos_findfirst("C:\\", &f, 0x3F), -1);   // the root has no entry
    dos_findclose(&f);
}

TEST_F(FindTest, SizePast4GiBIsClamped) {
    int fd = open(C("big").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(5) << 30), 0);   // sparse
    close(fd);
    ffblk f;
    ASSERT_EQ(dos_findfirst("C:\\big", &f, 0), 0);
    EXPECT_EQ(f.ff_fsize, 0xFFFFFFFFu);
    int h = dos_open("C:\\big", DOS_RDONLY);
    ASSERT_GE(h, 0);
    EXPECT_EQ(dos_filelength(h), long(5) << 30);   // the handle tells the real length
    dos_close(h);
}

// The directory goes away between find calls: the search just ends.
TEST_F(FindTest, DirectoryVanishesMidListing) {
    mkdir(C("gone").c_str(), 0755);
    for (int i = 0; i < 300; i++) write_file(C("gone/file" + std::to_string(i)), "");
    ffblk f;
    ASSERT_EQ(dos_findfirst("C:\\gone\\*.*", &f, 0), 0);
    rm_tree(C("gone"));
    int n = 1;
    while (dos_findnext(&f) == 0) n++;
    EXPECT_LE(n, 300);
    EXPECT_EQ(f.ff_reserved, nullptr);
}

// ---- entries ----------------------------------------------------------------

TEST_F(DosfsTest, EntryCallsAndErrno) {
    write_file(C("file.txt"), "x");
    mkdir(C("empty").c_str(), 0755);
    mkdir(C("full").c_str(), 0755);
    write_file(C("full/x"), "x");
    struct Case {
        const char* what;
        int (*call)(const char*);
        const char* path;
        int err;   // 0: succeeds
    };
    const Case cases[] = {
        {"mkdir new", dos_mkdir, "C:\\new", 0},
        {"mkdir existing", dos_mkdir, "C:\\EMPTY", EEXIST},
        {"mkdir over a file", dos_mkdir, "C:\\file.txt", EEXIST},
        {"mkdir, no parent", dos_mkdir, "C:\\no\\new", ENOENT},
        {"mkdir root", dos_mkdir, "C:\\", EEXIST},
        {"rmdir non-empty", dos_rmdir, "C:\\full", ENOTEMPTY},
        {"rmdir a file", dos_rmdir, "C:\\file.txt", ENOTDIR},
        {"rmdir missing", dos_rmdir, "C:\\nothere", ENOENT},
        {"rmdir root", dos_rmdir, "C:\\", EBUSY},
        {"rmdir empty", dos_rmdir, "C:\\Empty", 0},
        {"unlink a directory", dos_unlink, "C:\\full", EISDIR},
        {"unlink missing", dos_unlink, "C:\\nothere", ENOENT},
        {"unlink", dos_unlink, "C:\\FILE.TXT", 0},
        {"access gone", dos_access, "C:\\file.txt", ENOENT},
    };
    for (const auto& k : cases) {
        errno = 0;
        int r = k.call(k.path);
        EXPECT_EQ(r, k.err ? -1 : 0) << k.what;
        if (k.err) { EXPECT_EQ(errno, k.err) << k.what; }
    }
    EXPECT_TRUE(exists(C("new")));
    EXPECT_FALSE(exists(C("empty")));
    // open and creat of what is not a file
    errno = 0;
    EXPECT_EQ(dos_open("C:\\full", DOS_RDONLY), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(dos_open("C:\\", DOS_RDONLY), -1);
    EXPECT_EQ(dos_creat("C:\\full", 0), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(dos_open("C:\\nothere", DOS_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(mkfifo(C("fifo").c_str(), 0644), 0);
    EXPECT_EQ(dos_open("C:\\fifo", DOS_RDONLY), -1);   // would hang a server that opened it
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(find_all("C:\\*.*", 0x3F), (std::set<std::string>{"full", "new"}));
}

TEST_F(DosfsTest, Rename) {
    write_file(C("a.txt"), "a");
    write_file(C("b.txt"), "b");
    mkdir(C("dir").c_str(), 0755);
    struct Case {
        const char* from;
        const char* to;
        int err;
    };
    const Case cases[] = {
        {"C:\\a.txt", "C:\\b.txt", EEXIST},          // target exists
        {"C:\\a.txt", "C:\\B.TXT", EEXIST},          // also in another case
        {"C:\\a.txt", "D:\\a.txt", EXDEV},           // other drive
        {"C:\\a.txt", "E:\\a.txt", EXDEV},
        {"C:\\none", "C:\\x", ENOENT},
        {"C:\\a.txt", "C:\\nodir\\a.txt", ENOENT},
        {"C:\\dir", "C:\\dir\\inner", EINVAL},       // into itself
        {"C:\\a.txt", "C:\\dir\\moved.txt", 0},      // into another directory of the drive
        {"C:\\DIR\\MOVED.TXT", "C:\\c.txt", 0},
    };
    for (const auto& k : cases) {
        errno = 0;
        EXPECT_EQ(dos_rename(k.from, k.to), k.err ? -1 : 0) << k.from << " -> " << k.to;
        if (k.err) { EXPECT_EQ(errno, k.err) << k.from << " -> " << k.to; }
    }
    EXPECT_EQ(read_file(C("c.txt")), "a");
    EXPECT_EQ(read_file(C("b.txt")), "b");
    EXPECT_FALSE(exists(C("a.txt")));
    EXPECT_FALSE(exists(d + "/a.txt"));
    EXPECT_EQ(dos_rename("C:\\c.txt", "C:\\c.txt"), 0);   // same name: nothing to do
}

// ---- handles and writes -----------------------------------------------------

TEST_F(DosfsTest, HandlesReadSeekLength) {
    write_file(C("f"), "0123456789");
    int h1 = dos_open("C:\\f", DOS_RDONLY);
    int h2 = dos_open("C:\\f", DOS_RDONLY);
    EXPECT_GE(h1, 5);
    EXPECT_LT(h1, 20);
    EXPECT_NE(h1, h2);
    EXPECT_EQ(dos_filelength(h1), 10);
    EXPECT_EQ(dos_lseek(h1, 4, 0), 4);
    char buf[16] = {};
    EXPECT_EQ(dos_read(h1, buf, 3), 3);
    EXPECT_STREQ(buf, "456");
    EXPECT_EQ(dos_lseek(h1, -2, 2), 8);
    EXPECT_EQ(dos_read(h1, buf, 16), 2);
    EXPECT_EQ(dos_read(h1, buf, 16), 0);
    EXPECT_EQ(dos_lseek(h1, 100, 0), 100);   // beyond the end is allowed, as on DOS
    EXPECT_EQ(dos_lseek(h1, -1, 0), -1);
    unsigned w = 99;
    EXPECT_EQ(dos_write(h1, "x", 1, &w), EBADF);   // opened for reading
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(dos_close(h1), 0);
    EXPECT_EQ(dos_close(h1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(dos_read(h1, buf, 1), -1);
    int h3 = dos_open("C:\\f", DOS_RDONLY);
    EXPECT_EQ(h3, h1);   // the lowest free handle again
    dos_close(h2);
    dos_close(h3);
    for (int bad : {-1, 0, 1, 4, 1000})
        EXPECT_EQ(dos_filelength(bad), -1) << bad;
}

TEST_F(DosfsTest, ShortWritesAreVisible) {
    using pc::hostio::Call;
    int h = dos_creat("C:\\out", 0);
    ASSERT_GE(h, 0);
    std::string data(4096, 'z');
    unsigned w = 0;
    pc::hostio::inject_error(Call::Write, EINTR, 2);   // interrupted writes are repeated
    EXPECT_EQ(dos_write(h, data.data(), 4096, &w), 0);
    EXPECT_EQ(w, 4096u);
    // The disk fills within the next write.
    pc::hostio::inject_short(Call::Write, 1500);
    pc::hostio::inject_error(Call::Write, ENOSPC, pc::hostio::EVERY_CALL);
    errno = 0;
    EXPECT_EQ(dos_write(h, data.data(), 4096, &w), 0);
    EXPECT_EQ(w, 1500u);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(dos_write(h, data.data(), 4096, &w), ENOSPC);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(dos_write(h, data.data(), 0, &w), 0);   // nothing to write: nothing cut
    dos_close(h);
    struct stat st;
    stat(C("out").c_str(), &st);
    EXPECT_EQ(st.st_size, 5596);
}

// A real short write from the kernel: a file-size limit, in a child process.
TEST_F(DosfsTest, FileSizeLimitGivesShortWrite) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {10000, 10000};
        setrlimit(RLIMIT_FSIZE, &rl);
        int h = dos_creat("C:\\limited", 0);
        if (h < 0) _exit(10);
        std::string data(16384, 'q');
        unsigned w = 0;
        if (dos_write(h, data.data(), 16384, &w) != 0) _exit(11);
        if (w != 10000) _exit(12);
        if (errno != EFBIG) _exit(13);
        if (dos_write(h, data.data(), 16384, &w) != EFBIG || w != 0) _exit(14);
        dos_close(h);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat st;
    stat(C("limited").c_str(), &st);
    EXPECT_EQ(st.st_size, 10000);
}

// ---- drives -----------------------------------------------------------------

TEST_F(DosfsTest, CurrentDrive) {
    dos_setdrive(3);
    EXPECT_EQ(dos_getdrive(), 3u);
    dos_setdrive(2);
    EXPECT_EQ(dos_getdrive(), 2u);
    for (unsigned bad : {0u, 4u, 25u, 26u, 1000u}) {
        dos_setdrive(bad);
        EXPECT_EQ(dos_getdrive(), 2u) << bad;
    }
    // A directory that went away can no longer be made current.
    rm_tree(d);
    dos_setdrive(3);
    EXPECT_EQ(dos_getdrive(), 2u);
    // One mounted anew at the same place is served after it is entered again.
    mkdir(d.c_str(), 0755);
    write_file(d + "/fresh.txt", "new");
    dos_setdrive(3);
    EXPECT_EQ(dos_getdrive(), 3u);
    EXPECT_EQ(dos_access("D:\\fresh.txt"), 0);
}

int test_handler(int, int, int, int) { return 0; }

TEST_F(DosfsTest, HardErrRecordsTheHandler) {
    harderr(test_handler);
    EXPECT_EQ(harderr_handler(), test_handler);
    harderr(nullptr);
    EXPECT_EQ(harderr_handler(), nullptr);
}

}  // namespace

// ---- drive roots of a path, and the host's own files ------------------------

namespace {

uint32_t drives_of(const char* path) {
    uint32_t m = 0xFFFFFFFF;
    dos_pathdrives(path, &m);
    return m;
}

constexpr uint32_t bit(char d) { return 1u << (d - 'A'); }

}  // namespace

// C: holds N: (c/inner) and a link into it; S: shares C:'s directory through
// a symlink; D: stands apart.
TEST_F(DosfsTest, PathDrivesNameEveryRootTheWalkMeets) {
    ASSERT_EQ(mkdir(C("inner").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(C("sub").c_str(), 0755), 0);
    write_file(C("inner/I.TXT"), "i");
    write_file(C("F.TXT"), "f");
    ASSERT_EQ(symlink("inner", C("toinner").c_str()), 0);
    ASSERT_EQ(symlink("inner/I.TXT", C("toi").c_str()), 0);
    ASSERT_EQ(symlink(c.c_str(), (base + "/s").c_str()), 0);
    std::string err;
    ASSERT_TRUE(pc::dosfs_map_drive('N', C("inner"), &err)) << err;
    ASSERT_TRUE(pc::dosfs_map_drive('S', base + "/s", &err)) << err;
    const uint32_t cs = bit('C') | bit('S');
    const struct { const char* path; uint32_t drives; int rc; } cases[] = {
        {"C:\\F.TXT", cs, 0},
        {"c:/new.txt", cs, 0},
        {"C:\\sub\\..\\..\\F.TXT", cs, 0},
        {"D:\\F.TXT", bit('D'), 0},
        {"N:\\I.TXT", bit('N'), 0},
        {"C:\\INNER\\I.TXT", cs | bit('N'), 0},
        {"C:\\inner", cs | bit('N'), 0},            // the entry itself is N:'s root
        {"C:\\toinner\\NEW", cs | bit('N'), 0},
        {"C:\\toi", cs | bit('N'), 0},              // a link counts as what it leads to
        {"C:\\inner\\..\\F.TXT", cs | bit('N'), 0}, // the walk passed N:'s root
        {"C:\\missing\\x", cs, -1},                 // what the walk met before it failed
        {"Q:\\x", 0, -1},
        {"nodrive", 0, -1},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.path);
        uint32_t m = 0;
        EXPECT_EQ(dos_pathdrives(t.path, &m), t.rc);
        EXPECT_EQ(m, t.drives);
    }
    EXPECT_EQ(drives_of("S:\\INNER"), cs | bit('N'));
}

// The configuration in C:, a dump file not made yet in C:\sub, a hard link
// to the configuration on D:.
TEST_F(DosfsTest, HostFilesKeptFromClientsFailEveryCall) {
    ASSERT_EQ(mkdir(C("etc").c_str(), 0755), 0);
    write_file(C("etc/server.ini"), "[Drives]");
    write_file(C("etc/other.txt"), "o");
    ASSERT_EQ(link(C("etc/server.ini").c_str(), (d + "/HL.INI").c_str()), 0);
    ASSERT_EQ(symlink("etc/server.ini", C("toini").c_str()), 0);
    pc::dosfs_never_serve(C("etc/server.ini"));
    pc::dosfs_never_serve(C("etc/dump.bin"));
    for (const char* p : {"C:\\etc\\server.ini", "C:\\ETC\\SERVER.INI", "D:\\HL.INI", "C:\\toini", "C:\\etc\\DUMP.BIN"}) {
        SCOPED_TRACE(p);
        unsigned a;
        ffblk f;
        errno = 0;
        EXPECT_EQ(dos_open(p, DOS_RDONLY), -1);
        EXPECT_EQ(errno, EACCES);
        EXPECT_EQ(dos_creat(p, 0), -1);
        EXPECT_EQ(dos_getattr(p, &a), -1);
        EXPECT_EQ(dos_setattr(p, 0), -1);
        EXPECT_EQ(dos_access(p), -1);
        EXPECT_EQ(dos_mkdir(p), -1);
        EXPECT_EQ(dos_findfirst(p, &f, 0x3F), -1);
        // Renaming a link acts on the link itself, as deleting it does.
        if (strcmp(p, "C:\\toini") != 0) {
            EXPECT_EQ(dos_rename(p, "C:\\etc\\moved"), -1);
            EXPECT_EQ(dos_rename("C:\\etc\\other.txt", p), -1);
        }
    }
    EXPECT_EQ(dos_unlink("D:\\HL.INI"), -1);
    EXPECT_EQ(dos_unlink("C:\\etc\\server.ini"), -1);
    EXPECT_EQ(dos_unlink("C:\\toini"), 0);          // the link itself is not the file
    EXPECT_EQ(read_file(C("etc/server.ini")), "[Drives]");
    EXPECT_FALSE(exists(C("etc/dump.bin")));
    // Not listed; the rest of the directory is.
    std::set<std::string> names;
    ffblk f;
    for (int r = dos_findfirst("C:\\etc\\*.*", &f, 0x3F); r == 0; r = dos_findnext(&f)) names.insert(f.ff_name);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "other.txt"}));
    EXPECT_NE(dos_findfirst("D:\\*.*", &f, 0x3F), 0);
    // The directory above cannot be moved away from the name or made read-only.
    EXPECT_EQ(dos_rename("C:\\etc", "C:\\etc2"), -1);
    EXPECT_EQ(dos_setattr("C:\\etc", FA_RDONLY), -1);
    EXPECT_EQ(dos_rename("C:\\etc\\other.txt", "C:\\etc\\other2.txt"), 0);
    // Unmapping serves everything again (a new start registers anew).
    pc::dosfs_unmap_all();
    std::string err;
    ASSERT_TRUE(pc::dosfs_map_drive('C', c, &err)) << err;
    int h = dos_open("C:\\etc\\server.ini", DOS_RDONLY);
    EXPECT_GE(h, 0);
    dos_close(h);
}
