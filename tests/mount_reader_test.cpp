// The mount's reader over a scripted server end: what a read takes and
// holds, a sequential read running on in the same stream, a stop that
// declines the block on its way, and a cache file that fails or takes its
// bytes a few at a time (through hostio's faults).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "client/mount_dircache.h"
#include "client/mount_filecache.h"
#include "client/mount_link.h"
#include "client/mount_reader.h"
#include "client/session.h"
#include "client/words.h"
#include "hostio/hostio.h"
#include "tests/support/fixtures.h"
#include "tests/support/mount_pieces.h"
#include "tests/support/script_peer.h"

using namespace client;
using namespace client::mount;

namespace {

using script::ESC;
using script::Peer;

constexpr const char* kDate = "20010305070806";
constexpr int kWaitMs = 20000;   // the script answers at once; no wait is waited out

// GET (or RESTART at, then GET), 'w', the size block of a 12-byte file.
void begin_get(Peer& p, uint64_t at = 0)
{
    if (at) {
        EXPECT_EQ(script::command(p, cmd::Restart), std::to_string(at));
    }
    script::command(p, cmd::Get);
    script::begin_stream(p, std::string("12\t") + kDate);
}

class ReaderTest : public script::LineTest {
protected:
    void SetUp() override
    {
        script::LineTest::SetUp();
        session_ = std::make_unique<Session>(*line_, script::script_timing(Timing{}.retries));
        DirSource src;
        src.ready = [] { return 0; };
        src.list = [](const std::string&, std::vector<Entry>*) { return -ENOENT; };
        src.unsent = [](const std::string&) { return std::vector<std::string>{}; };
        m_ = std::make_unique<testing_mount::Pieces>(*session_, src);
        setenv("TMPDIR", dir_.path().c_str(), 1);
        std::string err;
        ASSERT_TRUE(m_->files.make_dir(&err)) << err;
        file_ = m_->files.get("C:\\A.BIN");
        ASSERT_NE(file_, nullptr);
        m_->files.reset(file_, 12, kDate, 0);
    }
    void TearDown() override
    {
        hostio::clear_faults();
        finish();
        m_.reset();
        unsetenv("TMPDIR");
        script::LineTest::TearDown();
    }
    void serve(std::function<void(Peer&)> script) { script::LineTest::serve(std::move(script), kWaitMs); }
    std::string held(uint64_t a, uint64_t n)
    {
        std::string s(n, '\0');
        EXPECT_EQ(pread(file_->fd.get(), s.data(), n, static_cast<off_t>(a)), static_cast<ssize_t>(n));
        return s;
    }
    uint64_t gap() const { return file_->have.first_gap(0, 12); }

    fixtures::TempDir dir_{"mount_reader_test"};
    std::unique_ptr<Session> session_;
    std::unique_ptr<testing_mount::Pieces> m_;
    File* file_ = nullptr;
};

// A first read takes what it asked for and holds the stream there; the next
// read in sequence answers the held block and runs on; a stop takes the
// block already on its way and declines it with 'I'.
TEST_F(ReaderTest, AReadHoldsTheStreamTheNextGoesOnAndAStopDeclines)
{
    serve([](Peer& p) {
        begin_get(p);
        p.send_block(cmd::Body, "0123", 0);
        EXPECT_EQ(p.byte(), ESC) << "the held block is answered by the next read";
        p.send_block(cmd::Body, "4567", 1);
        EXPECT_EQ(p.byte(), ESC) << "a sequential read runs ahead";
        p.send_block(cmd::Body, "89AB", 2);
        EXPECT_EQ(p.byte(), 'I') << "the stop declines the block on its way";
    });
    ASSERT_EQ(m_->reader.fetch(file_, 0, 4), 0);
    EXPECT_TRUE(m_->reader.streaming());
    EXPECT_TRUE(m_->reader.held());
    EXPECT_EQ(gap(), 4u);
    ASSERT_EQ(m_->reader.fetch(file_, 4, 8), 0);
    EXPECT_EQ(gap(), 8u);
    m_->reader.stop();
    finish();
    EXPECT_FALSE(m_->reader.streaming());
    EXPECT_EQ(gap(), 12u) << "what the stop took on the way is kept";
    EXPECT_EQ(held(0, 12), "0123456789AB");
}

// A read the open stream cannot serve (behind it) stops it and starts again
// there; a stream of the same file runs ahead of its reads.
TEST_F(ReaderTest, AReadBehindTheStreamStartsAgainThere)
{
    serve([](Peer& p) {
        begin_get(p, 8);
        p.send_block(cmd::Body, "89AB", 0);
        EXPECT_EQ(p.byte(), 'I') << "held, then declined for the read behind it";
        begin_get(p);
        p.send_block(cmd::Body, "0123", 0);
        EXPECT_EQ(p.byte(), ESC) << "a stream of this file runs ahead of its reads";
        p.send_block(cmd::Body, "4567", 1);
        EXPECT_EQ(p.byte(), 'I');   // declined by the stop
    });
    ASSERT_EQ(m_->reader.fetch(file_, 8, 12), 0);
    ASSERT_EQ(m_->reader.fetch(file_, 0, 4), 0);
    m_->reader.stop();
    finish();
    EXPECT_EQ(held(0, 12), "0123456789AB");
}

// The cache file takes its bytes one at a time, or refuses them: the bytes
// still all arrive, or the read fails with an errno, keeps nothing false,
// and ends the stream so that the next read starts cleanly.
TEST_F(ReaderTest, ACacheFileThatTakesLittleOrFailsLosesNothing)
{
    struct Case {
        const char* name;
        bool fail;
    } cases[] = {{"one byte a write", false}, {"no room", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_->files.reset(file_, 12, kDate, 0);
        serve([&](Peer& p) {
            begin_get(p);
            p.send_block(cmd::Body, "0123", 0);
            EXPECT_EQ(p.byte(), c.fail ? 'I' : ESC);
            if (c.fail)
                return;
            p.send_block(cmd::Body, "4567", 1);
            EXPECT_EQ(p.byte(), ESC);
            p.send_block(cmd::Body, "89AB", 2);
            EXPECT_EQ(p.byte(), 'I');   // held at the read's end, then stopped
        });
        int fd = file_->fd.get();
        if (c.fail)
            hostio::inject_error(hostio::Call::Write, ENOSPC, 1, fd);
        else
            hostio::inject_short(hostio::Call::Write, 1, hostio::EVERY_CALL, fd);
        int r = m_->reader.fetch(file_, 0, 12);
        m_->reader.stop();
        finish();
        long writes = hostio::calls(hostio::Call::Write);
        long unused = hostio::clear_faults();
        EXPECT_FALSE(m_->reader.streaming());
        if (c.fail) {
            EXPECT_EQ(unused, 0) << "the fault was not reached";
            EXPECT_EQ(r, -EIO);
            EXPECT_EQ(gap(), 0u) << "nothing counts as held";
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_GE(writes, 12) << "the writes were not cut short";
            EXPECT_EQ(held(0, 12), "0123456789AB");
        }
    }
}

} // namespace
