// The mount's file cache, without a server.
//   Ranges: runs after adds and cuts, as one table; the first gap of a range.
//   Fd: the owner closes its descriptor, also after a move.
//   FileCache: one cache file per name whatever its case; eviction of the
//              least recently used beyond the limit, never of an open or
//              changed file; a length cut here; names that follow a rename;
//              files made here listed as unsent; a file unlinked while
//              open, apart from its name; unsent data kept by its path.
//   Descriptors: at most the limit open for files nobody has open, the
//              least recently used closed first, opened again on use.
//   Faults:    through hostio, a failed write into a cache file gives its
//              errno and loses nothing stored; short reads and writes are
//              carried on; a cache file that ends early is an error, not zeros.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <utility>
#include <vector>

#include "client/mount_filecache.h"
#include "hostio/hostio.h"

using namespace client::mount;

namespace {

using Runs = std::vector<std::pair<uint64_t, uint64_t>>;

// The runs as the cache's own questions see them.
Runs runs_of(const Ranges& r)
{
    Runs out;
    uint64_t p = r.run_end(0) > 0 ? 0 : r.next_run(0);
    while (p != UINT64_MAX) {
        uint64_t e = r.run_end(p);
        out.emplace_back(p, e);
        p = r.next_run(e);
    }
    return out;
}

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

std::string read_back(FileCache& c, File* f, size_t n, uint64_t off = 0)
{
    std::string s(n, '?');
    int r = c.read_at(f, s.data(), n, off);
    return r ? "error " + std::to_string(r) : s;
}

TEST(Ranges, AddsMergeAndCutsShorten)
{
    struct Step {
        char op;   // 'a' add [x, y), 'c' cut at x
        uint64_t x, y;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        Runs want;
    } cases[] = {
        {"disjoint runs stay apart", {{'a', 10, 20}, {'a', 0, 5}}, {{0, 5}, {10, 20}}},
        {"touching runs become one", {{'a', 0, 10}, {'a', 10, 20}}, {{0, 20}}},
        {"an overlap joins", {{'a', 5, 15}, {'a', 0, 8}}, {{0, 15}}},
        {"one add bridges several", {{'a', 0, 2}, {'a', 4, 6}, {'a', 8, 10}, {'a', 1, 9}}, {{0, 10}}},
        {"a run inside changes nothing", {{'a', 0, 100}, {'a', 20, 30}}, {{0, 100}}},
        {"an empty add is none", {{'a', 7, 7}, {'a', 9, 3}}, {}},
        {"a cut inside a run ends it there", {{'a', 0, 10}, {'a', 20, 30}, {'c', 25, 0}}, {{0, 10}, {20, 25}}},
        {"a cut at a run's start drops it", {{'a', 0, 10}, {'a', 20, 30}, {'c', 20, 0}}, {{0, 10}}},
        {"a cut beyond the runs keeps them", {{'a', 0, 10}, {'c', 50, 0}}, {{0, 10}}},
        {"a cut at 0 leaves nothing", {{'a', 3, 10}, {'c', 0, 0}}, {}},
    };
    for (const Case& c : cases) {
        Ranges r;
        for (const Step& s : c.steps)
            s.op == 'a' ? r.add(s.x, s.y) : r.cut(s.x);
        EXPECT_EQ(runs_of(r), c.want) << c.what;
    }
}

TEST(Ranges, FirstGapIsTheFirstByteNotHeld)
{
    Ranges r;
    r.add(0, 10);
    r.add(20, 30);
    EXPECT_EQ(r.first_gap(0, 10), 10u);   // all held: the end
    EXPECT_EQ(r.first_gap(0, 25), 10u);
    EXPECT_EQ(r.first_gap(5, 8), 8u);
    EXPECT_EQ(r.first_gap(12, 25), 12u);
    EXPECT_EQ(r.first_gap(20, 40), 30u);
    EXPECT_EQ(r.next_run(10), 20u);
    EXPECT_EQ(r.next_run(25), UINT64_MAX);
}

TEST(Fd, TheOwnerClosesItsDescriptorAndAMoveHandsItOver)
{
    static_assert(!std::is_copy_constructible_v<Fd> && !std::is_copy_assignable_v<Fd>);
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        Fd a(raw);
        Fd b(std::move(a));
        EXPECT_EQ(a.get(), -1);
        EXPECT_EQ(b.get(), raw);
        Fd c;
        c = std::move(b);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));

    // Moving onto an owner closes what it held.
    int one = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int two = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    Fd x(one), y(two);
    x = std::move(y);
    EXPECT_FALSE(is_open(one));
    EXPECT_EQ(x.get(), two);
}

class FileCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/mount-filecache-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        const char* old = getenv("TMPDIR");
        old_tmpdir_ = old ? old : "";
        had_tmpdir_ = old != nullptr;
        setenv("TMPDIR", root_.c_str(), 1);
    }
    void TearDown() override
    {
        if (had_tmpdir_)
            setenv("TMPDIR", old_tmpdir_.c_str(), 1);
        else
            unsetenv("TMPDIR");
        std::filesystem::remove_all(root_);
    }
    // A closed, unchanged file of the given length.
    File* closed_file(FileCache& c, const std::string& remote, uint64_t size)
    {
        File* f = c.get(remote);
        c.reset(f, size, "20240101120000", 0);
        return f;
    }

    std::string root_, old_tmpdir_;
    bool had_tmpdir_ = false;
};

TEST_F(FileCacheTest, OneCacheFilePerNameWhateverItsCase)
{
    FileCache c;
    std::string error;
    ASSERT_TRUE(c.make_dir(&error)) << error;
    EXPECT_EQ(c.dir().rfind(root_ + "/comdrive-mount-", 0), 0u);
    File* f = c.get("C:\\DOC\\A.TXT");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->fd);
    EXPECT_EQ(c.get("c:\\doc\\a.txt"), f);
    EXPECT_EQ(c.find("C:\\Doc\\A.txt"), f);
    EXPECT_EQ(c.find("C:\\DOC\\B.TXT"), nullptr);
    struct stat st;
    ASSERT_EQ(stat(f->cache_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);   // the user's data, for the user only
}

TEST_F(FileCacheTest, ACacheFileThatCannotBeMadeGivesNoFile)
{
    FileCache c;
    std::string error;
    ASSERT_TRUE(c.make_dir(&error));
    std::filesystem::remove_all(c.dir());
    EXPECT_EQ(c.get("C:\\A.TXT"), nullptr);
    EXPECT_EQ(c.find("C:\\A.TXT"), nullptr);
}

TEST_F(FileCacheTest, EvictionDropsTheLeastRecentlyUsedClosedUnchangedFiles)
{
    FileCache c(25);
    std::string error;
    ASSERT_TRUE(c.make_dir(&error));
    std::vector<File*> let_go;
    c.let_go = [&](File* f) { let_go.push_back(f); };
    File* a = closed_file(c, "C:\\A", 10);
    File* b = closed_file(c, "C:\\B", 10);
    File* d = closed_file(c, "C:\\D", 10);
    c.touch(a);   // now B is the oldest
    let_go.clear();
    std::string b_path = b->cache_path;
    int b_fd = b->fd.get();
    c.evict();
    ASSERT_EQ(let_go, std::vector<File*>{b});
    EXPECT_EQ(c.find("C:\\B"), nullptr);
    EXPECT_NE(c.find("C:\\A"), nullptr);
    EXPECT_NE(c.find("C:\\D"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(b_path));
    EXPECT_FALSE(is_open(b_fd));

    // An open file and a changed one count for nothing and stay, however large.
    d->opens = 1;
    d->size = 1000;
    File* e = closed_file(c, "C:\\E", 1000);
    e->mark_changed(0, 1000);
    c.evict();
    EXPECT_NE(c.find("C:\\D"), nullptr);
    EXPECT_NE(c.find("C:\\E"), nullptr);
    EXPECT_NE(c.find("C:\\A"), nullptr);   // 10 bytes closed: within the limit
}

TEST_F(FileCacheTest, ACutChangesTheLengthAndWhatIsHeld)
{
    FileCache c;
    std::string error;
    ASSERT_TRUE(c.make_dir(&error));
    File* f = closed_file(c, "C:\\F", 100);
    f->have.add(0, 100);

    ASSERT_EQ(c.cut(f, 40), 0);
    EXPECT_EQ(f->size, 40u);
    EXPECT_EQ(runs_of(f->have), (Runs{{0, 40}}));
    EXPECT_TRUE(f->dirty);
    EXPECT_EQ(f->lowest_change, 40u);
    EXPECT_FALSE(f->appended_only());   // shorter than the server's copy
    struct stat st;
    ASSERT_EQ(fstat(f->fd.get(), &st), 0);
    EXPECT_EQ(st.st_size, 40);

    // Longer again: the new bytes are zeros the cache holds.
    ASSERT_EQ(c.cut(f, 120), 0);
    EXPECT_EQ(runs_of(f->have), (Runs{{0, 120}}));
    EXPECT_EQ(f->lowest_change, 40u);

    // Only added at the end: that can continue the server's copy.
    File* g = closed_file(c, "C:\\G", 100);
    ASSERT_EQ(c.cut(g, 150), 0);
    EXPECT_TRUE(g->appended_only());
    g->mark_changed(99, 100);
    EXPECT_FALSE(g->appended_only());
}

TEST_F(FileCacheTest, ResetForgetsWhatWasHeldAndChanged)
{
    FileCache c;
    std::string error;
    ASSERT_TRUE(c.make_dir(&error));
    File* f = c.get("C:\\F");
    ASSERT_EQ(pwrite(f->fd.get(), "abcdef", 6, 0), 6);
    f->mark_changed(0, 6);
    f->size = 6;
    f->remote_crc = 1234;
    int calls = 0;
    c.let_go = [&](File* g) { calls += g == f; };
    c.reset(f, 3, "20240101120000", 77);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(runs_of(f->have), Runs{});
    EXPECT_FALSE(f->dirty);
    EXPECT_FALSE(f->remote_crc);
    EXPECT_TRUE(f->on_server);
    EXPECT_EQ(f->size, 3u);
    EXPECT_EQ(f->remote_size, 3u);
    char buf[3] = {1, 1, 1};
    ASSERT_EQ(pread(f->fd.get(), buf, 3, 0), 3);
    EXPECT_EQ(std::string(buf, 3), std::string(3, '\0'));   // no byte of the old contents passes for the server's
}

TEST_F(FileCacheTest, AfterTheLineCameBackOnlyChangedFilesKeepTheirBytes)
{
    FileCache c;
    std::string error;
    ASSERT_TRUE(c.make_dir(&error));
    File* closed = closed_file(c, "C:\\CLOSED.TXT", 4);
    closed->have.add(0, 4);
    File* open = closed_file(c, "C:\\OPEN.TXT", 4);
    open->have.add(0, 4);
    open->opens = 1;
    File* changed = c.get("C:\\CHANGED.TXT");
    changed->mark_changed(0, 2);
    changed->size = 2;
    changed->have.add(0, 2);
    const std::string closed_path = closed->cache_path;
    int let_go = 0;
    c.let_go = [&](File*) { ++let_go; };

    c.drop_clean();
    EXPECT_EQ(c.find("C:\\CLOSED.TXT"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(closed_path));
    ASSERT_EQ(c.find("C:\\OPEN.TXT"), open);
    EXPECT_EQ(runs_of(open->have), Runs{}) << "what the server had before is read again";
    EXPECT_TRUE(open->fd);
    ASSERT_EQ(c.find("C:\\CHANGED.TXT"), changed);
    EXPECT_TRUE(changed->dirty);
    EXPECT_EQ(runs_of(changed->have), (Runs{{0, 2}}));
    EXPECT_EQ(let_go, 2);   // the reader lets go of both the dropped and the emptied file
}

TEST_F(FileCacheTest, FilesFollowARenameAndReplaceWhatWasThere)
{
    FileCache c;
    std::string error;
    ASSERT_TRUE(c.make_dir(&error));
    File* inner = c.get("C:\\OLD\\A.TXT");
    File* plain = c.get("C:\\OLDER.TXT");   // shares the prefix, not the directory
    File* target = c.get("C:\\NEW\\A.TXT");
    std::string target_path = target->cache_path;
    c.rename("C:\\OLD", "C:\\NEW");
    EXPECT_EQ(c.find("C:\\NEW\\A.TXT"), inner);
    EXPECT_EQ(inner->remote, "C:\\NEW\\A.TXT");
    EXPECT_EQ(c.find("C:\\OLD\\A.TXT"), nullptr);
    EXPECT_EQ(c.find("C:\\OLDER.TXT"), plain);
    EXPECT_FALSE(std::filesystem::exists(target_path));
}

TEST_F(FileCacheTest, FilesMadeHereAreUnsentUntilTheServerHasThem)
{
    FileCache c;
    std::string error;
    ASSERT_TRUE(c.make_dir(&error));
    File* made = c.get("C:\\DIR\\New.txt");
    File* gone = c.get("C:\\DIR\\GONE.TXT");
    gone->removed = true;
    closed_file(c, "C:\\DIR\\OLD.TXT", 5);
    c.get("C:\\OTHER\\X.TXT");
    EXPECT_EQ(c.unsent_in("C:\\DIR"), std::vector<std::string>{"New.txt"});
    made->on_server = true;
    EXPECT_TRUE(c.unsent_in("C:\\DIR").empty());
}

TEST_F(FileCacheTest, AFileUnlinkedWhileOpenLivesApartFromItsName)
{
    FileCache c;
    std::string error;
    ASSERT_TRUE(c.make_dir(&error));
    File* old = closed_file(c, "C:\\TMP\\X", 0);
    old->opens = 1;
    ASSERT_EQ(c.write_at(old, "kept", 4, 0), 4);
    old->mark_changed(0, 4);
    old->size = 4;
    c.detach(old);
    EXPECT_TRUE(old->removed);
    EXPECT_FALSE(old->dirty);       // never uploaded
    EXPECT_FALSE(old->on_server);   // nothing more is fetched for it
    EXPECT_EQ(c.find("C:\\TMP\\X"), nullptr);
    EXPECT_TRUE(c.unsent_in("C:\\TMP").empty());

    // A new file of that name is another file; the old one still reads.
    File* fresh = c.get("C:\\TMP\\X");
    ASSERT_NE(fresh, old);
    ASSERT_EQ(c.write_at(fresh, "new", 3, 0), 3);
    EXPECT_EQ(read_back(c, old, 4), "kept");
    // A rename onto the name leaves it alone too.
    c.get("C:\\TMP\\Y");
    c.rename("C:\\TMP\\Y", "C:\\TMP\\X");
    EXPECT_EQ(read_back(c, old, 4), "kept");

    std::string path = old->cache_path;
    c.erase(old);   // its last close
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_NE(c.find("C:\\TMP\\X"), nullptr);
}

TEST_F(FileCacheTest, UnsentDataIsKeptUnderItsRemotePath)
{
    FileCache c;
    std::string error;
    ASSERT_TRUE(c.make_dir(&error));
    struct Case {
        const char* remote;
        const char* kept;   // under the cache directory; "" for the numbered cache file itself
    } cases[] = {
        {"C:\\TOP.TXT", "unsent/C/TOP.TXT"},
        {"D:\\DIR\\SUB\\Name.txt", "unsent/D/DIR/SUB/Name.txt"},
        {"D:\\DIR\\OTHER.TXT", "unsent/D/DIR/OTHER.TXT"},   // beside one kept already
        {"DOCS\\SUB\\A.TXT", "unsent/DOCS/SUB/A.TXT"},      // through a service
        {"C:\\..\\ESCAPE", ""},                             // never outside unsent/
    };
    for (const Case& k : cases) {
        File* f = c.get(k.remote);
        ASSERT_EQ(c.write_at(f, k.remote, strlen(k.remote), 0), static_cast<ssize_t>(strlen(k.remote)));
        std::string numbered = f->cache_path;
        f->fd.reset();
        std::string at = c.keep_unsent(f);
        EXPECT_EQ(at, *k.kept ? c.dir() + "/" + k.kept : numbered) << k.remote;
        std::ifstream in(at);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(data, k.remote) << k.remote;
    }
    std::string dir = c.dir();
    c.remove_dir();
    EXPECT_TRUE(std::filesystem::exists(dir + "/unsent/D/DIR/SUB/Name.txt"));   // what stays, stays
}

TEST_F(FileCacheTest, DescriptorsOfFilesNobodyHasOpenAreBounded)
{
    FileCache c(kCacheKeep, 2);
    std::string error;
    ASSERT_TRUE(c.make_dir(&error));
    File* busy = c.get("C:\\BUSY");
    busy->opens = 1;   // open: never counted, never closed
    std::vector<File*> idle;
    for (int i = 0; i < 5; ++i) {
        File* f = c.get("C:\\F" + std::to_string(i));
        std::string name = "file " + std::to_string(i);
        ASSERT_EQ(c.write_at(f, name.data(), name.size(), 0), static_cast<ssize_t>(name.size()));
        idle.push_back(f);
    }
    c.limit_fds();
    auto open_ones = [&] {
        std::vector<int> v;
        for (int i = 0; i < 5; ++i)
            if (idle[i]->fd)
                v.push_back(i);
        return v;
    };
    EXPECT_EQ(open_ones(), (std::vector<int>{3, 4}));   // the two used last
    EXPECT_TRUE(busy->fd);

    // Used again: opened again, the least recently used closed for it.
    c.touch(idle[0]);
    EXPECT_EQ(read_back(c, idle[0], 6), "file 0");
    EXPECT_EQ(open_ones(), (std::vector<int>{0, 4}));
    // A cut and a reset reopen as well.
    ASSERT_EQ(c.cut(idle[1], 4), 0);
    EXPECT_EQ(read_back(c, idle[1], 4), "file");
    EXPECT_TRUE(busy->fd);
}

TEST_F(FileCacheTest, AFailedWriteGivesItsErrnoAndLosesNothingStored)
{
    FileCache c;
    std::string error;
    ASSERT_TRUE(c.make_dir(&error));
    struct Case {
        const char* what;
        std::vector<std::pair<int, size_t>> faults;   // (errno, 0) fails a call; (0, n) moves at most n bytes
        ssize_t want;                                 // what write_at gives for 8 bytes
        const char* after;                            // the cache file then
    } cases[] = {
        {"a full disk", {{ENOSPC, 0}}, -ENOSPC, "stored--"},
        {"an I/O error", {{EIO, 0}}, -EIO, "stored--"},
        {"a write that takes nothing is a full disk", {{0, 0}}, -ENOSPC, "stored--"},
        {"short writes are carried on", {{0, 3}, {0, 2}}, 8, "ABCDEFGH"},
        {"a failure after a part gives that part", {{0, 5}, {ENOSPC, 0}}, 5, "ABCDEd--"},
        {"an interrupted write is repeated", {{EINTR, 0}}, 8, "ABCDEFGH"},
    };
    for (const Case& k : cases) {
        File* f = c.get("C:\\W");
        ASSERT_EQ(c.write_at(f, "stored--", 8, 0), 8);
        // A reopened descriptor is the same cache file.
        int d = c.fd(f);
        for (auto [err, max] : k.faults)
            err ? hostio::inject_error(hostio::Call::Write, err, 1, d)
                : hostio::inject_short(hostio::Call::Write, max, 1, d);
        EXPECT_EQ(c.write_at(f, "ABCDEFGH", 8, 0), k.want) << k.what;
        EXPECT_EQ(hostio::clear_faults(), 0) << k.what;
        EXPECT_EQ(read_back(c, f, 8), k.after) << k.what;
        c.erase(f);
    }
}

TEST_F(FileCacheTest, ShortReadsAreReadOnAndAnEarlyEndIsAnError)
{
    FileCache c;
    std::string error;
    ASSERT_TRUE(c.make_dir(&error));
    File* f = c.get("C:\\R");
    const std::string data = "0123456789abcdef";
    ASSERT_EQ(c.write_at(f, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    struct Case {
        const char* what;
        int err;          // injected errno, or 0 for a short count
        size_t max;       // a short read's most bytes
        int count;        // how many calls it hits
        size_t n;         // bytes asked for at offset 0
        std::string want;
    } cases[] = {
        {"short counts add up to the whole", 0, 3, 4, 16, data},
        {"one byte at a time", 0, 1, hostio::EVERY_CALL, 10, data.substr(0, 10)},
        {"an I/O error is reported", EIO, 0, 1, 16, "error " + std::to_string(-EIO)},
        {"an interrupted read is repeated", EINTR, 0, 2, 16, data},
        {"past the cache file's end: lost bytes, not zeros", 0, 0, 0, 20, "error " + std::to_string(-EIO)},
    };
    for (const Case& k : cases) {
        int d = c.fd(f);
        if (k.count)
            k.err ? hostio::inject_error(hostio::Call::Read, k.err, k.count, d)
                  : hostio::inject_short(hostio::Call::Read, k.max, k.count, d);
        EXPECT_EQ(read_back(c, f, k.n), k.want) << k.what;
        hostio::clear_faults();
    }
}

} // namespace
