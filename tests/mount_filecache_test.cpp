// The mount's file cache, without a server.
//   Ranges: runs after adds and cuts, as one table; the first gap of a range.
//   Fd: the owner closes its descriptor, also after a move.
//   FileCache: one cache file per name whatever its case; eviction of the
//              least recently used beyond the limit, never of an open or
//              changed file; a length cut here; names that follow a rename;
//              files made here listed as unsent.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <utility>
#include <vector>

#include "client/mount_filecache.h"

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

    ASSERT_EQ(f->cut(40), 0);
    EXPECT_EQ(f->size, 40u);
    EXPECT_EQ(runs_of(f->have), (Runs{{0, 40}}));
    EXPECT_TRUE(f->dirty);
    EXPECT_EQ(f->lowest_change, 40u);
    EXPECT_FALSE(f->appended_only());   // shorter than the server's copy
    struct stat st;
    ASSERT_EQ(fstat(f->fd.get(), &st), 0);
    EXPECT_EQ(st.st_size, 40);

    // Longer again: the new bytes are zeros the cache holds.
    ASSERT_EQ(f->cut(120), 0);
    EXPECT_EQ(runs_of(f->have), (Runs{{0, 120}}));
    EXPECT_EQ(f->lowest_change, 40u);

    // Only added at the end: that can continue the server's copy.
    File* g = closed_file(c, "C:\\G", 100);
    ASSERT_EQ(g->cut(150), 0);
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

} // namespace
