// The mount's write-back against a scripted server on a socketpair, with a
// real link, session and caches, without FUSE.
//   Sent:     a file made here goes whole by SEND alone; bytes added at the
//             end of the server's copy continue it (GETSIZE with the size
//             and date the cache had, RESTART at the old size) with the rest
//             only; a change inside replaces it whole (OVERWRITE).
//   Local:    short reads of the cache file still send every byte; a failed
//             one fails the upload, and the file waits to be tried again.
//   Refused:  a server that will not take the upload ('U' or 'I' to SEND)
//             leaves the file changed and waiting, with the errno the
//             server's answer stands for.
//
// Divisions: sent, local, refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/mount_dircache.h"
#include "client/mount_filecache.h"
#include "client/mount_link.h"
#include "client/mount_reader.h"
#include "client/mount_writeback.h"
#include "client/protocol.h"
#include "client/session.h"
#include "hostio/hostio.h"
#include "tests/support/fixtures.h"
#include "tests/support/mount_pieces.h"
#include "tests/support/script_peer.h"

using namespace client;
using namespace client::mount;

namespace {

using script::command;
using script::ESC;
using script::Peer;

constexpr int kRetries = 2;   // repetitions of a damaged block before a stream is given up
constexpr int kWaitMs = 20000;   // the script answers at once: no wait is waited out unless a test is broken
const std::string kDate = "20010305070806";

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

std::string command_name(uint8_t code)
{
    switch (code) {
    case cmd::GetSize: return "GETSIZE";
    case cmd::Restart: return "RESTART";
    case cmd::Overwrite: return "OVERWRITE";
    case cmd::Send: return "SEND";
    case cmd::Connect: return "CONNECT";
    default: return std::string(1, static_cast<char>(code));
    }
}

// What the script saw of an upload.
struct Seen {
    std::vector<std::string> commands;   // name and argument of each
    std::string size_block;              // the upload's size block
    std::string stored;                  // the bytes it took
};

class WriteBackTest : public script::LineTest {
protected:
    void SetUp() override
    {
        script::LineTest::SetUp();
        setenv("TMPDIR", dir_.path().c_str(), 1);
        session_ = std::make_unique<Session>(*line_, script::script_timing(kRetries));
        DirSource src;
        src.ready = [this] { return m_->link.ready(); };
        // The drive's listing, empty when the test began: what an upload
        // reports as delivered shows in it.
        src.list = [](const std::string&, std::vector<Entry>* out) {
            out->clear();
            return 0;
        };
        src.unsent = [this](const std::string& key) { return m_->files.unsent_in(key); };
        m_ = std::make_unique<testing_mount::Pieces>(*session_, src);
        std::string err;
        ASSERT_TRUE(m_->files.make_dir(&err)) << err;
        const Dir* root = nullptr;
        ASSERT_EQ(m_->dirs.list("C:\\", &root), 0);
    }
    void TearDown() override
    {
        hostio::clear_faults();
        script::LineTest::TearDown();
        unsetenv("TMPDIR");
    }
    void serve(std::function<void(Peer&)> script) { script::LineTest::serve(std::move(script), kWaitMs); }

    // A file in the cache: the server's copy of server (none when null),
    // its bytes held here when held, then data written at at.
    File* prepare(const std::string& remote, const char* server, bool held, uint64_t at, const std::string& data)
    {
        File* f = m_->files.get(remote);
        EXPECT_TRUE(f);
        if (!f)
            return nullptr;
        std::string copy = server ? server : "";
        m_->files.reset(f, copy.size(), server ? kDate : "", time_from_date(kDate));
        f->on_server = server != nullptr;
        if (held) {
            EXPECT_EQ(m_->files.write_at(f, copy.data(), copy.size(), 0), static_cast<ssize_t>(copy.size()));
            f->have.add(0, copy.size());
        }
        EXPECT_EQ(m_->files.write_at(f, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
        f->mark_changed(at, at + data.size());
        f->size = std::max<uint64_t>(f->size, at + data.size());
        return f;
    }

    // Serves the commands of one upload through to its end: GETSIZE shows
    // the size and date the cache had of the file; RESTART, OVERWRITE and
    // SEND are taken.
    void serve_upload(const File* f, Seen* seen)
    {
        std::string getsize = std::to_string(f->remote_size) + "\t" + f->remote_date;
        serve([seen, getsize](Peer& p) {
            for (;;) {
                auto b = p.block();
                if (!b) {
                    ADD_FAILURE() << "no block";
                    return;
                }
                seen->commands.push_back(command_name(b->command) + (b->text().empty() ? "" : " " + b->text()));
                p.send(ESC);
                if (b->command == cmd::GetSize)
                    script::begin_stream(p, getsize);
                if (b->command == cmd::Send) {
                    seen->stored = script::take_upload(p, -1, 0, &seen->size_block);
                    return;
                }
            }
        });
    }

    // A file whose upload failed at a time at or after failed_at: still
    // changed, nothing of it reported as on the server, and waiting its
    // first wait; the queue sends it once that is over.
    void expect_queued(File* f, Clock::time_point failed_at, const std::string& data)
    {
        EXPECT_TRUE(f->dirty);
        EXPECT_EQ(f->retry_seconds, 10);
        EXPECT_GE(f->retry_at, failed_at + std::chrono::seconds(10));
        EXPECT_EQ(m_->dirs.cached_entry(f->remote), nullptr) << "reported as delivered";

        f->retry_at = Clock::now() + std::chrono::hours(1);
        unsigned sent = session_->stats().blocks_sent;
        m_->wb.retry();
        EXPECT_EQ(session_->stats().blocks_sent, sent) << "sent before its time";

        f->retry_at = Clock::now();
        Seen seen;
        serve_upload(f, &seen);
        m_->wb.retry();
        finish();
        EXPECT_FALSE(f->dirty);
        EXPECT_EQ(f->retry_seconds, 0) << "a later failure waits its first wait again";
        EXPECT_EQ(seen.stored, data);
    }

    fixtures::TempDir dir_{"writeback_test"};
    std::unique_ptr<Session> session_;
    std::unique_ptr<testing_mount::Pieces> m_;
};

// ---- sent -------------------------------------------------------------------

TEST_F(WriteBackTest, AFileGoesWholeOrContinuesTheServersCopyWithTheRestOnly)
{
    struct Case {
        const char* what;
        const char* remote;
        const char* server;   // the server's copy; null: made here
        bool held;            // the cache holds the server's bytes
        uint64_t at;          // where the change here starts
        const char* change;
        std::vector<std::string> commands;
        const char* stored;   // what the server takes
    } cases[] = {
        // No OVERWRITE: the listing had no such file.
        {"made here", "C:\\NEW.TXT", nullptr, false, 0, "made here", {"SEND \\C:\\NEW.TXT"}, "made here"},
        // The server's copy is still the one the cache began from: it is
        // continued at its old size, though the cache holds none of it.
        {"added at the end", "C:\\LOG.TXT", "hello", false, 5, " world",
         {"GETSIZE \\C:\\LOG.TXT", "RESTART 5", "SEND \\C:\\LOG.TXT"}, " world"},
        {"changed inside", "C:\\OLD.TXT", "hello", true, 0, "J", {"OVERWRITE", "SEND \\C:\\OLD.TXT"}, "Jello"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        File* f = prepare(c.remote, c.server, c.held, c.at, c.change);
        ASSERT_TRUE(f);
        Seen seen;
        serve_upload(f, &seen);
        int r = m_->wb.upload(f);
        finish();
        EXPECT_EQ(r, 0);
        EXPECT_EQ(seen.commands, c.commands);
        EXPECT_EQ(seen.stored, c.stored);
        EXPECT_EQ(seen.size_block, std::to_string(f->size) + "\t" + date_from_time(f->mtime))
            << "the whole file's size and its date";
        EXPECT_FALSE(f->dirty);
        EXPECT_TRUE(f->on_server);
        EXPECT_EQ(f->remote_size, f->size);
        Entry* e = m_->dirs.cached_entry(c.remote);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->size, f->size);
    }
}

// ---- local ------------------------------------------------------------------

TEST_F(WriteBackTest, ShortReadsOfTheCacheFileSendItAllAndAFailedOneLeavesItWaiting)
{
    const std::string data = pattern(5000);
    struct Case {
        const char* what;
        const char* remote;
        bool fail_read;   // else every read of the cache file brings at most 100 bytes
    } cases[] = {{"short reads", "C:\\SHORT.BIN", false}, {"a failed read", "C:\\FAILED.BIN", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        session_->set_upload_block(1024);
        File* f = prepare(c.remote, nullptr, false, 0, data);
        ASSERT_TRUE(f);
        int fd = m_->files.fd(f);
        Seen seen;
        bool ended = false;   // the end-of-file block came
        if (c.fail_read) {
            hostio::inject_error(hostio::Call::Read, EIO, 1, fd);
            serve([&](Peer& p) {
                command(p, cmd::Send);
                seen.stored = script::take_until_end(p, &ended);
            });
        } else {
            hostio::inject_short(hostio::Call::Read, 100, hostio::EVERY_CALL, fd);
            serve_upload(f, &seen);
        }
        auto before = Clock::now();
        int r = m_->wb.upload(f);
        finish();
        long reads = hostio::calls(hostio::Call::Read);
        long unused = hostio::clear_faults();
        if (c.fail_read) {
            EXPECT_EQ(unused, 0) << "the fault was not reached";
            EXPECT_EQ(r, -EIO);
            EXPECT_FALSE(ended) << "the upload was ended as if complete";
            EXPECT_TRUE(seen.stored.empty());
            expect_queued(f, before, data);
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(seen.stored, data);
            EXPECT_GE(reads, 50) << "the reads were not cut short";
            EXPECT_FALSE(f->dirty);
        }
    }
}

// ---- refused ----------------------------------------------------------------

TEST_F(WriteBackTest, AnUploadTheServerRefusesStaysChangedAndWaits)
{
    struct Case {
        const char* what;
        const char* remote;
        const char* server;   // the server's copy, held here whole; null: made here
        std::vector<std::pair<uint8_t, uint8_t>> answers;   // each command and the server's answer
        int err;
    } cases[] = {
        // 'U': not carried out, as for a read-only file.
        {"made here, not carried out", "C:\\A.TXT", nullptr, {{cmd::Send, 'U'}}, -EACCES},
        // 'I': there is one of that name, then refused again over it: a full disk.
        {"made here, refused", "C:\\B.TXT", nullptr, {{cmd::Send, 'I'}, {cmd::Overwrite, ESC}, {cmd::Send, 'I'}}, -EIO},
        {"the server's copy, refused", "C:\\C.TXT", "hello", {{cmd::Overwrite, ESC}, {cmd::Send, 'I'}}, -EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        File* f = prepare(c.remote, c.server, c.server != nullptr, 0, "J");
        ASSERT_TRUE(f);
        serve([&](Peer& p) {
            for (auto [code, answer] : c.answers)
                command(p, code, answer);
        });
        auto before = Clock::now();
        int r = m_->wb.upload(f);
        finish();
        EXPECT_EQ(r, c.err);
        expect_queued(f, before, c.server ? "J" + std::string(c.server + 1) : "J");
    }
}

} // namespace
