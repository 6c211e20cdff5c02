// The mount's reader and write-back over a real server on a pseudo-terminal,
// driven directly, without FUSE.
//   Reader:    a file read in steps and out of order arrives byte for byte;
//              a file changed on the server since it was cached is fetched
//              afresh.
//   WriteBack: bytes added at the end continue the server's copy; a copy
//              rewritten on the server behind the cache's back is replaced
//              whole, never continued; one whose bytes the cache lacks is not
//              sent, waits longer each time, and keeps its data; the queue
//              sends what waits once its time has come.
//   Faults:    a cache file that fails (through hostio) fails the read or
//              the upload it serves and loses nothing; short counts are
//              carried on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "client/line.h"
#include "client/mount_dircache.h"
#include "client/mount_filecache.h"
#include "client/mount_link.h"
#include "client/mount_paths.h"
#include "client/mount_reader.h"
#include "client/mount_writeback.h"
#include "client/session.h"
#include "client/words.h"
#include "hostio/hostio.h"
#include "tests/support/e2e_server.h"
#include "tests/support/mount_pieces.h"

using namespace client;
using namespace client::mount;
namespace fs = std::filesystem;

namespace {

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

void write_file(const fs::path& p, const std::string& data)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

class Pieces : public ::testing::Test {
protected:
    void SetUp() override
    {
        opt_.debug = -1;
        opt_.open_line = false;
        ASSERT_TRUE(server_.start(opt_)) << server_.error();
        setenv("TMPDIR", server_.dir().c_str(), 1);
        std::string err;
        line_ = Line::open(server_.line_path(), 115200, &err);
        ASSERT_TRUE(line_) << err;
        session_ = std::make_unique<Session>(*line_);
        ASSERT_TRUE(session_->connect().ok());
        DirSource src;
        src.ready = [this] { return m_->link.ready(); };
        src.list = [this](const std::string& remote, std::vector<Entry>* out) {
            return m_->link.fail(session_->list(remote, out), ENOENT);
        };
        src.unsent = [this](const std::string& key) { return m_->files.unsent_in(key); };
        m_ = std::make_unique<testing_mount::Pieces>(*session_, src);
        ASSERT_TRUE(m_->files.make_dir(&err)) << err;
    }
    void TearDown() override
    {
        m_.reset();
        unsetenv("TMPDIR");
        server_.stop();
    }

    // The cache's file for a server file, as an open() finds it.
    File* cached(const std::string& remote)
    {
        SizeInfo info;
        Status st = session_->get_size(remote, &info);
        EXPECT_TRUE(st) << client::describe(st);
        File* f = m_->files.get(remote);
        m_->files.reset(f, static_cast<uint64_t>(info.size), info.date, info.mtime);
        return f;
    }
    std::string held(File* f, uint64_t a, uint64_t n)
    {
        std::string s(n, '\0');
        EXPECT_EQ(pread(f->fd.get(), s.data(), n, static_cast<off_t>(a)), static_cast<ssize_t>(n));
        return s;
    }
    void append(File* f, const std::string& more)
    {
        ASSERT_EQ(pwrite(f->fd.get(), more.data(), more.size(), static_cast<off_t>(f->size)),
                  static_cast<ssize_t>(more.size()));
        f->mark_changed(f->size, f->size + more.size());
        f->size += more.size();
    }
    // Rewrites a server file with other bytes of the same length and date.
    void rewrite_in_place(const fs::path& p, const std::string& data)
    {
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        write_file(p, data);
        utimbuf t{st.st_atime, st.st_mtime};
        ASSERT_EQ(utime(p.c_str(), &t), 0);
    }

    e2e::Server server_;
    e2e::ServerOptions opt_;
    std::unique_ptr<Line> line_;
    std::unique_ptr<Session> session_;
    std::unique_ptr<testing_mount::Pieces> m_;
};

TEST_F(Pieces, AFileReadInStepsAndOutOfOrderArrivesByteForByte)
{
    const std::string data = pattern(300000);
    write_file(fs::path(server_.drive()) / "BIG.BIN", data);
    File* f = cached("C:\\BIG.BIN");
    // In sequence: the stream stays open between the reads.
    for (uint64_t a = 0; a < 40000; a += 4096) {
        ASSERT_EQ(m_->reader.fetch(f, a, a + 4096), 0) << a;
        EXPECT_TRUE(m_->reader.streaming()) << a;
    }
    EXPECT_EQ(held(f, 0, 40000), data.substr(0, 40000));
    // Far ahead, then back into what is not held, then past the end.
    ASSERT_EQ(m_->reader.fetch(f, 250000, 260000), 0);
    EXPECT_EQ(held(f, 250000, 10000), data.substr(250000, 10000));
    ASSERT_EQ(m_->reader.fetch(f, 200000, 210000), 0);
    EXPECT_EQ(held(f, 200000, 10000), data.substr(200000, 10000));
    ASSERT_EQ(m_->reader.fetch(f, 299000, 400000), 0);
    EXPECT_EQ(held(f, 299000, 1000), data.substr(299000));
    m_->reader.stop();
    EXPECT_FALSE(m_->reader.streaming());
    ASSERT_EQ(m_->reader.fetch(f, 0, data.size()), 0);
    EXPECT_EQ(held(f, 0, data.size()), data);
}

TEST_F(Pieces, AFileChangedOnTheServerSinceItWasCachedIsFetchedAfresh)
{
    fs::path p = fs::path(server_.drive()) / "A.BIN";
    write_file(p, pattern(200000));
    File* f = cached("C:\\A.BIN");
    ASSERT_EQ(m_->reader.fetch(f, 0, 5), 0);
    m_->reader.stop();
    ASSERT_LT(f->have.first_gap(0, 200000), 100000u);   // a first read takes little more than it asked for
    std::string second = pattern(150000).substr(1) + "!";
    write_file(p, second);
    ASSERT_EQ(m_->reader.fetch(f, 100000, 110000), 0);
    EXPECT_EQ(f->size, 150000u);
    EXPECT_EQ(held(f, 100000, 10000), second.substr(100000, 10000));
    EXPECT_EQ(f->have.first_gap(0, 5), 0u);   // what was held of the first version is gone
}

TEST_F(Pieces, BytesAddedAtTheEndContinueTheServersCopy)
{
    fs::path p = fs::path(server_.drive()) / "LOG.TXT";
    write_file(p, "hello");
    File* f = cached("C:\\LOG.TXT");
    ASSERT_EQ(m_->wb.note_server_copy(f), 0);
    append(f, " world");
    ASSERT_TRUE(f->appended_only());
    ASSERT_EQ(m_->wb.upload(f), 0);
    EXPECT_EQ(e2e::read_file(p), "hello world");
    EXPECT_FALSE(f->dirty);
    EXPECT_EQ(f->remote_size, 11u);
    // The checksum after the append is the whole file's: the next one continues too.
    append(f, "!");
    ASSERT_EQ(m_->wb.upload(f), 0);
    EXPECT_EQ(e2e::read_file(p), "hello world!");
}

TEST_F(Pieces, ACopyRewrittenOnTheServerIsNeverContinued)
{
    fs::path p = fs::path(server_.drive()) / "LOG.TXT";
    write_file(p, "hello");
    File* f = cached("C:\\LOG.TXT");
    ASSERT_EQ(m_->reader.fetch(f, 0, 5), 0);   // the cache holds all of it
    ASSERT_EQ(m_->wb.note_server_copy(f), 0);
    append(f, " world");
    rewrite_in_place(p, "HELLO");
    ASSERT_EQ(m_->wb.upload(f), 0);
    // Same size and date, other bytes: the cache's whole file replaces it.
    EXPECT_EQ(e2e::read_file(p), "hello world");
}

TEST_F(Pieces, ACopyTheCacheCannotCompleteIsKeptAndTriedLater)
{
    fs::path p = fs::path(server_.drive()) / "LOG.TXT";
    const std::string first = pattern(200000);
    write_file(p, first);
    File* f = cached("C:\\LOG.TXT");
    ASSERT_EQ(m_->reader.fetch(f, 0, 2), 0);
    m_->reader.stop();
    ASSERT_EQ(m_->wb.note_server_copy(f), 0);
    ASSERT_EQ(pwrite(f->fd.get(), "AB", 2, 0), 2);   // a change inside: the file goes whole
    f->mark_changed(0, 2);
    const std::string second = first.substr(1) + "!";
    write_file(p, second);

    // The cache lacks bytes of a copy that is no longer the one it had.
    ASSERT_LT(f->have.first_gap(0, 200000), 200000u);
    EXPECT_EQ(m_->wb.upload(f), -EIO);
    EXPECT_EQ(e2e::read_file(p), second);
    EXPECT_TRUE(f->dirty);
    EXPECT_EQ(f->retry_seconds, 10);
    EXPECT_EQ(m_->wb.upload(f), -EIO);
    EXPECT_EQ(f->retry_seconds, 20);   // each failure waits twice as long
    EXPECT_EQ(held(f, 0, 2), "AB");

    // Its time has not come: the queue leaves it.
    m_->wb.retry();
    EXPECT_EQ(f->retry_seconds, 20);
    f->retry_at = Clock::now();
    m_->wb.retry();
    EXPECT_EQ(f->retry_seconds, 40);

    // At the end it stays, under its remote path; the user is told where.
    std::string kept = m_->files.dir() + "/unsent/C/LOG.TXT";
    EXPECT_EQ(m_->wb.finish(), 1);
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(e2e::read_file(kept).substr(0, 2), "AB");
}

TEST_F(Pieces, TheQueueSendsAFileMadeHereOnceItsTimeHasCome)
{
    File* f = m_->files.get("C:\\NEW.TXT");
    m_->files.reset(f, 0, "", time(nullptr));
    f->on_server = false;
    append(f, "made here");
    f->retry_at = Clock::now() + std::chrono::hours(1);
    m_->wb.retry();
    EXPECT_FALSE(fs::exists(fs::path(server_.drive()) / "NEW.TXT"));
    f->retry_at = Clock::now();
    m_->wb.retry();
    EXPECT_FALSE(f->dirty);
    std::string path = f->cache_path;
    m_->wb.finish();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(e2e::read_file(fs::path(server_.drive()) / "NEW.TXT"), "made here");
}

TEST_F(Pieces, ACacheFileThatFailsFailsItsRequestAndLosesNothing)
{
    fs::path p = fs::path(server_.drive()) / "DATA.BIN";
    const std::string data = pattern(100000);
    write_file(p, data);
    File* f = cached("C:\\DATA.BIN");
    int fd = m_->files.fd(f);   // faults on the cache file alone, never on the line

    // A full disk under the cache: the read fails, and nothing counts as held.
    hostio::inject_error(hostio::Call::Write, ENOSPC, 1, fd);
    EXPECT_NE(m_->reader.fetch(f, 0, 5000), 0);
    EXPECT_EQ(f->have.first_gap(0, 5000), 0u);
    EXPECT_EQ(hostio::clear_faults(), 0);
    // Short writes into it are carried on.
    hostio::inject_short(hostio::Call::Write, 100, hostio::EVERY_CALL, fd);
    ASSERT_EQ(m_->reader.fetch(f, 0, 5000), 0);
    hostio::clear_faults();
    EXPECT_EQ(held(f, 0, 5000), data.substr(0, 5000));

    // An upload reads the cache file: a failed read keeps the change for later.
    ASSERT_EQ(m_->reader.fetch(f, 0, data.size()), 0);
    m_->reader.stop();
    ASSERT_EQ(m_->wb.note_server_copy(f), 0);
    ASSERT_EQ(pwrite(f->fd.get(), "XY", 2, 10), 2);   // a change inside: the file goes whole
    f->mark_changed(10, 12);
    hostio::inject_error(hostio::Call::Read, EIO, 1, fd);
    EXPECT_EQ(m_->wb.upload(f), -EIO);
    hostio::clear_faults();
    EXPECT_TRUE(f->dirty);
    EXPECT_EQ(held(f, 0, 12), data.substr(0, 10) + "XY");
    // Short reads of it still send every byte.
    hostio::inject_short(hostio::Call::Read, 7, hostio::EVERY_CALL, fd);
    EXPECT_EQ(m_->wb.upload(f), 0);
    hostio::clear_faults();
    EXPECT_FALSE(f->dirty);
    EXPECT_EQ(e2e::read_file(p), data.substr(0, 10) + "XY" + data.substr(12));
}

} // namespace
