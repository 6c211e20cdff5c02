// Service names and streams the client ends, through the real server and
// client over a pseudo-terminal.
//   Services:  a path that begins with a service's name stands for the
//              service's directory in every path command (get, put, stat,
//              rm, mv, cp), in any letter case, with the [Access] rules of
//              the drive it leads into.
//   Journal:   a stream the client declines on purpose is logged as stopped
//              by the client, not as failed.
//   Renames:   a rename or copy source as long as any path argument (far
//              past the 79 characters a server for a real PC kept) is taken
//              whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/e2e_process.h"
#include "tests/support/e2e_server.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
};

class Services : public ::testing::Test {
protected:
    void SetUp() override
    {
        c_ = server_.drive();
        d_ = fs::path(server_.dir()) / "d";
        fs::create_directories(c_ / "DOCS");
        fs::create_directories(d_ / "PUB");
        std::ofstream(c_ / "DOCS" / "ALIAS.TXT") << "through the service\r\n";
        std::ofstream(d_ / "PUB" / "R.TXT") << "read only\r\n";
        local_ = fs::path(server_.dir()) / "local";
        fs::create_directories(local_);
        std::ofstream(local_ / "up.txt") << "uploaded\n";
        e2e::ServerOptions opt;
        opt.debug = 4;
        opt.open_line = false;      // the line is the client's
        opt.extra_sections = "D=" + d_.string() + "\n[Services]\nDOCS=C:\\DOCS\nPUB=D:\\PUB\n[Access]\nReadOnly=D\n";
        ASSERT_TRUE(server_.start(opt)) << server_.error();
    }

    void TearDown() override { server_.stop(); }

    Outcome client(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {COMDRIVE_PATH, "-l", server_.line_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        Outcome r;
        std::string out = (local_ / "c.out").string(), err = (local_ / "c.err").string();
        pid_t pid = e2e::spawn(argv, local_.string(), out, err);
        if (pid <= 0)
            return r;
        r.status = e2e::wait_for(pid, 60000);
        r.out = e2e::read_file(out);
        r.err = e2e::read_file(err);
        return r;
    }

    e2e::Server server_;
    fs::path c_, d_, local_;
};

TEST_F(Services, AServiceNameStandsForItsDirectoryInEveryPathCommand)
{
    Outcome r = client({"get", "DOCS\\ALIAS.TXT", "got.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::read_file((local_ / "got.txt").string()), "through the service\r\n");

    r = client({"put", "up.txt", "docs\\UP.TXT"});     // the name in another letter case
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::read_file((c_ / "DOCS" / "UP.TXT").string()), "uploaded\n");

    r = client({"stat", "DOCS\\UP.TXT"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = client({"cp", "DOCS\\UP.TXT", "DOCS\\COPY.TXT"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = client({"mv", "DOCS\\COPY.TXT", "DOCS\\MOVED.TXT"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(c_ / "DOCS" / "MOVED.TXT"));
    r = client({"rm", "DOCS\\MOVED.TXT"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(c_ / "DOCS" / "MOVED.TXT"));

    // A service into a read-only drive reads, and refuses every change.
    r = client({"get", "PUB\\R.TXT", "r.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::read_file((local_ / "r.txt").string()), "read only\r\n");
    r = client({"put", "up.txt", "PUB\\UP.TXT"});
    EXPECT_NE(r.status, 0);
    r = client({"rm", "PUB\\R.TXT"});
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(fs::exists(d_ / "PUB" / "UP.TXT"));
    EXPECT_TRUE(fs::exists(d_ / "PUB" / "R.TXT"));
    EXPECT_TRUE(server_.wait_log("refused: drive D: is read-only"));
}

// put into a directory learns that it is one from LIST's answer and declines
// the listing: the journal says the client stopped it.
TEST_F(Services, AStreamTheClientDeclinesIsLoggedAsStoppedByTheClient)
{
    Outcome r = client({"put", "up.txt", "C:\\DOCS"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(c_ / "DOCS" / "up.txt") || fs::exists(c_ / "DOCS" / "UP.TXT"));
    EXPECT_TRUE(server_.wait_log("LIST \\C:\\DOCS: 0 bytes")) << "no closing line for the declined listing";
    bool stopped = false, failed = false;
    for (const std::string& line : server_.log()) {
        if (line.find("LIST \\C:\\DOCS: ") == std::string::npos)
            continue;
        stopped |= line.find("stopped by the client") != std::string::npos;
        failed |= line.find("failed") != std::string::npos;
    }
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(failed);
}

TEST_F(Services, ARenameSourceAsLongAsAnyPathIsTakenWhole)
{
    // C:\ and four folders of 40 characters: a source of about 200.
    fs::path deep = c_;
    std::string remote = "C:";
    for (int i = 0; i < 4; ++i) {
        std::string name(40, char('A' + i));
        deep /= name;
        remote += "\\" + name;
    }
    fs::create_directories(deep);
    std::ofstream(deep / "SOURCE.TXT") << "deep\n";
    ASSERT_GT(remote.size() + 11, 79u);
    Outcome r = client({"cp", remote + "\\SOURCE.TXT", remote + "\\COPY.TXT"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = client({"mv", remote + "\\SOURCE.TXT", remote + "\\MOVED.TXT"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::read_file((deep / "COPY.TXT").string()), "deep\n");
    EXPECT_EQ(e2e::read_file((deep / "MOVED.TXT").string()), "deep\n");
    EXPECT_FALSE(fs::exists(deep / "SOURCE.TXT"));
}

} // namespace
