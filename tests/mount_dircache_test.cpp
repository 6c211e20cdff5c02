// The mount's directory cache, on a fake clock and a scripted server.
//   Deadlines: how long a listing is trusted for what it cost, as one table;
//              a listing asked for again only once its deadline is past; the
//              top level for the whole bound.
//   Revisit: a listing run out is trusted again when the parent's newer
//              listing gives the directory the date it had; a new date, or
//              the bound, lists it again.
//   Own changes: entries made and removed here stay while the listing is
//              trusted; files made here and not yet sent join a new listing;
//              a failed listing is forgotten.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "client/mount_dircache.h"

using namespace client;
using namespace client::mount;
using namespace std::chrono_literals;

namespace {

Entry dir_entry(const std::string& name, const std::string& date)
{
    Entry e;
    e.name = name;
    e.directory = true;
    e.attributes = attr::Directory;
    e.date = date;
    return e;
}

Entry file_entry(const std::string& name)
{
    Entry e;
    e.name = name;
    e.attributes = attr::Archive;
    return e;
}

// A server whose listings are set by the test, each taking cost seconds
// of the fake clock.
struct Server {
    Clock::time_point now = Clock::time_point{} + 1000s;
    std::map<std::string, std::vector<Entry>> listings;
    std::map<std::string, Clock::duration> cost;
    std::map<std::string, int> asked;
    std::vector<std::string> unsent;
    int fail = 0;

    DirSource source()
    {
        DirSource s;
        s.ready = [] { return 0; };
        s.list = [this](const std::string& remote, std::vector<Entry>* out) {
            ++asked[remote];
            now += cost[remote];
            if (fail)
                return -fail;
            *out = listings[remote];
            return 0;
        };
        s.unsent = [this](const std::string&) { return unsent; };
        s.now = [this] { return now; };
        return s;
    }
};

bool lists(const Dir* d, const std::string& name) { return entry_named(d->entries, name) != nullptr; }

TEST(DirCacheDeadlines, TrustGrowsWithTheCostWithinTheBound)
{
    struct Case {
        double cache_seconds, cost;
        Clock::duration want;
    } cases[] = {
        {600, 0, 3s},        // a cheap listing: the floor
        {600, 0.05, 3s},     // 50 × 0.05 = 2.5 s, below the floor
        {600, 0.2, 10s},     // 50 × 0.2
        {600, 2, 100s},
        {30, 2, 30s},        // never beyond -o cache=
        {0, 0.2, 0s},        // cache=0: nothing is trusted
    };
    for (const Case& c : cases) {
        Server srv;
        DirCache dc(c.cache_seconds, srv.source());
        EXPECT_EQ(dc.trust(c.cost), c.want) << c.cache_seconds << " " << c.cost;
    }
}

TEST(DirCacheDeadlines, AListingIsAskedForAgainOnlyOnceItsDeadlineIsPast)
{
    Server srv;
    srv.listings["C:\\DOC"] = {file_entry("A.TXT")};
    srv.cost["C:\\DOC"] = 200ms;   // trusted 10 s after it came
    DirCache dc(600, srv.source());
    const Dir* d = nullptr;
    ASSERT_EQ(dc.list("C:\\DOC", &d), 0);
    EXPECT_TRUE(lists(d, "A.TXT"));
    srv.now += 9s;
    ASSERT_EQ(dc.list("c:\\doc", &d), 0);   // the cache goes by the name without case
    EXPECT_EQ(srv.asked["C:\\DOC"], 1);
    srv.now += 1s;
    srv.listings["C:\\DOC"] = {file_entry("B.TXT")};
    ASSERT_EQ(dc.list("C:\\DOC", &d), 0);
    EXPECT_EQ(srv.asked["C:\\DOC"], 2);
    EXPECT_TRUE(lists(d, "B.TXT"));
    EXPECT_FALSE(lists(d, "A.TXT"));
}

TEST(DirCacheDeadlines, TheTopLevelIsTrustedForTheWholeBound)
{
    Server srv;
    srv.listings[""] = {dir_entry("C", "")};
    DirCache dc(60, srv.source());
    const Dir* d = nullptr;
    ASSERT_EQ(dc.list("", &d), 0);
    srv.now += 59s;
    ASSERT_EQ(dc.list("", &d), 0);
    EXPECT_EQ(srv.asked[""], 1);
    srv.now += 1s;
    ASSERT_EQ(dc.list("", &d), 0);
    EXPECT_EQ(srv.asked[""], 2);
}

TEST(DirCacheRevisit, ARunOutListingIsTrustedAgainWhileItsDateStands)
{
    struct Case {
        const char* what;
        std::string date_then;        // the directory's date in the parent's new listing
        Clock::duration wait;         // from the listing to the revisit
        bool listed_again;
    } cases[] = {
        {"same date: trusted again", "20240101120000", 60s, false},
        {"a new date: listed again", "20240101120202", 60s, true},
        {"past the bound: listed again", "20240101120000", 700s, true},
    };
    for (const Case& c : cases) {
        Server srv;
        srv.listings["C:\\"] = {dir_entry("SUB", "20240101120000")};
        srv.listings["C:\\SUB"] = {file_entry("A.TXT")};
        srv.cost["C:\\SUB"] = 1s;   // dearer than its parent: the parent is asked instead
        DirCache dc(600, srv.source());
        const Dir* d = nullptr;
        ASSERT_EQ(dc.list("C:\\", &d), 0);
        // The date seen in the parent settles before the directory is listed.
        srv.now += 4s;
        ASSERT_EQ(dc.list("C:\\SUB", &d), 0);
        srv.now += c.wait;
        srv.listings["C:\\"] = {dir_entry("SUB", c.date_then)};
        ASSERT_EQ(dc.list("C:\\SUB", &d), 0) << c.what;
        EXPECT_EQ(srv.asked["C:\\SUB"], c.listed_again ? 2 : 1) << c.what;
        EXPECT_TRUE(lists(d, "A.TXT")) << c.what;
    }
}

TEST(DirCacheRevisit, NoRevisitWithoutASettledDate)
{
    // Listed right after its parent: the date the parent showed may not yet
    // hold the last change, so it is no basis.
    Server srv;
    srv.listings["C:\\"] = {dir_entry("SUB", "20240101120000")};
    srv.cost["C:\\SUB"] = 1s;
    DirCache dc(600, srv.source());
    const Dir* d = nullptr;
    ASSERT_EQ(dc.list("C:\\", &d), 0);
    ASSERT_EQ(dc.list("C:\\SUB", &d), 0);
    srv.now += 60s;
    ASSERT_EQ(dc.list("C:\\SUB", &d), 0);
    EXPECT_EQ(srv.asked["C:\\SUB"], 2);
}

TEST(DirCacheOwnChanges, EntriesMadeHereStayWhileTheListingIsTrusted)
{
    Server srv;
    srv.listings["C:\\DOC"] = {file_entry("OLD.TXT")};
    DirCache dc(600, srv.source());
    const Dir* d = nullptr;
    ASSERT_EQ(dc.list("C:\\DOC", &d), 0);   // trusted for 3 s
    srv.now += 2s;
    dc.put_entry("C:\\DOC\\NEW.TXT", file_entry("whatever"));
    dc.drop_entry("C:\\DOC\\old.txt");
    ASSERT_NE(dc.cached_entry("C:\\DOC\\new.txt"), nullptr);
    EXPECT_EQ(dc.cached_entry("C:\\DOC\\new.txt")->name, "NEW.TXT");   // named by the path
    // A change here keeps the listing as long as a fresh one would be.
    srv.now += 2s;
    ASSERT_EQ(dc.list("C:\\DOC", &d), 0);
    EXPECT_EQ(srv.asked["C:\\DOC"], 1);
    EXPECT_TRUE(lists(d, "NEW.TXT"));
    EXPECT_FALSE(lists(d, "OLD.TXT"));
}

TEST(DirCacheOwnChanges, FilesNotYetSentJoinANewListingOnce)
{
    Server srv;
    srv.listings["C:\\DOC"] = {file_entry("a.txt")};
    srv.unsent = {"A.TXT", "MADE.TXT"};
    DirCache dc(600, srv.source());
    const Dir* d = nullptr;
    ASSERT_EQ(dc.list("C:\\DOC", &d), 0);
    ASSERT_EQ(d->entries.size(), 2u);   // A.TXT is the server's a.txt
    const Entry* made = entry_named(d->entries, "MADE.TXT");
    ASSERT_NE(made, nullptr);
    EXPECT_FALSE(made->directory);
    EXPECT_EQ(made->attributes, attr::Archive);
}

TEST(DirCacheOwnChanges, AFailedListingIsForgottenAndANewDirectoryNeedsNone)
{
    Server srv;
    srv.listings["C:\\DOC"] = {file_entry("A.TXT")};
    DirCache dc(600, srv.source());
    const Dir* d = nullptr;
    ASSERT_EQ(dc.list("C:\\DOC", &d), 0);
    srv.now += 10s;
    srv.fail = ENOENT;
    EXPECT_EQ(dc.list("C:\\DOC", &d), -ENOENT);
    EXPECT_EQ(dc.cached_entry("C:\\DOC\\A.TXT"), nullptr);

    // A directory made here is empty; removing it forgets what is below
    // it, and only that.
    for (const char* dir : {"C:\\NEW", "C:\\NEW\\SUB", "C:\\NEWER"})
        dc.made_empty(dir);
    ASSERT_EQ(dc.list("C:\\NEW", &d), 0);
    EXPECT_TRUE(d->entries.empty());
    EXPECT_EQ(srv.asked["C:\\NEW"], 0);
    dc.forget_under("C:\\NEW");
    for (const char* dir : {"C:\\NEW", "C:\\NEW\\SUB"}) {
        EXPECT_EQ(dc.list(dir, &d), -ENOENT);
        EXPECT_EQ(srv.asked[dir], 1) << dir;
    }
    EXPECT_EQ(dc.list("C:\\NEWER", &d), 0);
    EXPECT_EQ(srv.asked["C:\\NEWER"], 0);
}

} // namespace
