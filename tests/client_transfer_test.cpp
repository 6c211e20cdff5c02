// The layer above the session, against a scripted server on a socketpair.
//   Rules:     which failures mean a broken line and which a transfer goes
//              on after (a table of every Fail); the resume policy's count
//              and its demand that each try gets further.
//   Words:     results put into the sentences the command line shows,
//              a failure underneath included.
//   Listings:  an entry found by its exact name before one that differs in
//              letter case; a mask expanded to sorted paths without
//              directories or the volume label, and one that matches nothing.
//   Resuming:  a download the line breaks twice goes on from where it got
//              (RESTART) and arrives whole; an upload it breaks goes on from
//              the server's size, or whole when the server will not continue.
//   Local:     a local write that fails ends a download as Fail::Local in
//              words naming the file; an upload whose local reads come short
//              still arrives whole, and one whose read fails ends as
//              Fail::Local.
//
// Divisions: rules, words, listings, resuming, the local side.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/commands.h"
#include "client/protocol.h"
#include "client/session.h"
#include "client/transfer.h"
#include "client/words.h"
#include "hostio/hostio.h"
#include "tests/support/fixtures.h"
#include "tests/support/script_peer.h"

using namespace client;

namespace {

using script::begin_stream;
using script::command;
using script::ESC;
using script::Peer;
using script::take_upload;

constexpr int kRetries = 2;   // repetitions of a damaged block before the stream is given up
// The script answers at once, so no wait is waited out unless a test is broken.
constexpr int kWaitMs = 20000;

void body(Peer& p, const std::string& data, uint8_t seq)
{
    p.send_block(cmd::Body, data, seq);
    EXPECT_EQ(p.byte(), ESC);
}

void end_stream(Peer& p)
{
    p.send_block(cmd::Eof, "");
    EXPECT_EQ(p.byte(), ESC);
}

// A body that keeps arriving damaged: 'c' for each, then 'I' ends the stream.
void damage_until_stopped(Peer& p, uint8_t seq)
{
    for (int i = 0; i <= kRetries; ++i) {
        p.send_block(cmd::Body, "garbage", seq, true);
        EXPECT_EQ(p.byte(), i < kRetries ? 'c' : 'I');
    }
}

void listing(Peer& p, const std::string& lines)
{
    begin_stream(p, "-1");
    body(p, lines, 0);
    end_stream(p);
}

class TransferTest : public script::LineTest {
protected:
    void SetUp() override
    {
        script::LineTest::SetUp();
        session_ = std::make_unique<Session>(*line_, script::script_timing(kRetries));
    }
    void TearDown() override
    {
        hostio::clear_faults();
        script::LineTest::TearDown();
    }
    void serve(std::function<void(Peer&)> script) { script::LineTest::serve(std::move(script), kWaitMs); }
    // The descriptor the next open() gets: the lowest one free.
    static int next_fd()
    {
        int fd = ::open("/dev/null", O_RDONLY);
        ::close(fd);
        return fd;
    }

    std::unique_ptr<Session> session_;
    fixtures::TempDir dir_{"transfer_test"};
};

Sink into(std::string* out)
{
    return [out](const uint8_t* d, size_t n, std::string*) {
        out->append(reinterpret_cast<const char*>(d), n);
        return true;
    };
}

Status failed(Fail fail)
{
    Status st;
    st.fail = fail;
    return st;
}

// ---- rules ------------------------------------------------------------------

TEST(TransferRules, BrokenLineAndResumableFailuresAsATable)
{
    struct Case {
        Fail fail;
        bool broke;       // connect again before the next command
        bool resumable;   // a transfer goes on after it
    } cases[] = {
        {Fail::None, false, false},     {Fail::Failed, false, false},  {Fail::Refused, false, false},
        {Fail::Timeout, true, true},    {Fail::Damaged, true, true},   {Fail::Closed, true, false},
        {Fail::Local, false, false},    {Fail::Interrupted, false, false}, {Fail::Protocol, true, false},
        {Fail::Usage, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fail));
        EXPECT_EQ(line_broke(failed(c.fail)), c.broke);
        EXPECT_EQ(resumable(failed(c.fail)), c.resumable);
    }
}

TEST(TransferRules, ResumeGoesOnOnlyWhileEachTryGetsFurtherAndAtMostItsCount)
{
    Resume r(100);
    EXPECT_FALSE(r.again(failed(Fail::Timeout), 100)) << "no further than where it started";
    EXPECT_FALSE(r.again(failed(Fail::Failed), 200)) << "the server's no is not a broken line";
    EXPECT_FALSE(r.again(failed(Fail::Closed), 200)) << "a line that went away";
    uint64_t at = 100;
    for (int i = 0; i < Resume::kTries; ++i)
        EXPECT_TRUE(r.again(failed(Fail::Damaged), at += 10)) << i;
    EXPECT_FALSE(r.again(failed(Fail::Damaged), at + 10)) << "past the count";
}

// ---- words ------------------------------------------------------------------

TEST(TransferWords, ResultsBecomeTheCommandLinesSentences)
{
    Status restart = failed(Fail::Failed);
    restart.op = Op::Restart;
    restart.path = "5";
    restart.why = Why::Answered;
    restart.reply = 'U';
    Status get = restart;
    get.op = Op::Get;
    get.path = "C:\\A";
    get.why = Why::CannotStartAt;
    get.number = 5;
    get.cause = std::make_shared<const Status>(restart);
    Status tree = failed(Fail::Failed);
    tree.op = Op::Get;
    tree.why = Why::ItemsFailed;
    tree.number = 2;
    tree.cause = get.cause;
    Status mv = failed(Fail::Refused);
    mv.op = Op::Mv;
    mv.path = "C:\\A";
    mv.target = "C:\\B";
    mv.why = Why::NotRenamed;
    Status explained = failed(Fail::Failed);
    explained.op = Op::Rm;
    explained.path = "C:\\D";
    explained.why = Why::ReadOnlyFile;
    explained.reply = 'U';
    Status unexplained = explained;
    unexplained.show_reply = false;
    explained.show_reply = true;
    Status sink = failed(Fail::Local);
    sink.op = Op::Get;
    sink.path = "C:\\A";
    sink.why = Why::SinkFailed;
    struct Case {
        Status st;
        const char* words;
    } cases[] = {
        {Status{}, ""},
        {get, "get C:\\A: cannot start at 5: restart 5: the server answered 'U'"},
        {tree, "get: 2 items failed (first: restart 5: the server answered 'U')"},
        {mv, "mv C:\\A C:\\B: not renamed: the target exists, the source is missing, or another drive ('I')"},
        {explained, "rm C:\\D: read-only file ('U')"},
        {unexplained, "rm C:\\D: read-only file"},
        {sink, "get C:\\A: the data could not be stored"},
        {in_words(Fail::Usage, "ls x: not a remote path"), "ls x: not a remote path"},
        {in_words(Fail::Local, ""), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(describe(c.st), c.words);
    EXPECT_EQ(reply_name(ESC), "ESC");
    EXPECT_EQ(reply_name(7), "0x07");
}

// ---- listings ---------------------------------------------------------------

TEST_F(TransferTest, AnEntryIsFoundByItsExactNameBeforeOneOfOtherCase)
{
    const std::string names = "readme.txt\t1\t20010305070806\t32\r\nREADME.TXT\t2\t20010305070806\t32\r\n"
                                "Notes.txt\t3\t20010305070806\t32\r\n";
    struct Case {
        const char* path;
        Fail fail;
        uint64_t size;   // of the entry found
    } cases[] = {
        {"C:\\README.TXT", Fail::None, 2},
        {"C:\\readme.txt", Fail::None, 1},
        {"C:\\NOTES.TXT", Fail::None, 3},   // only in another case
        {"C:\\NONE.TXT", Fail::Failed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        serve([&](Peer& p) {
            EXPECT_EQ(command(p, cmd::List), "\\C:\\");
            listing(p, names);
        });
        Entry e;
        Status st = find_entry(*session_, c.path, &e);
        finish();
        EXPECT_EQ(st.fail, c.fail) << describe(st);
        if (c.fail == Fail::None)
            EXPECT_EQ(e.size, c.size);
        else
            EXPECT_EQ(describe(st), "stat C:\\NONE.TXT: not found");
    }
}

TEST_F(TransferTest, AMaskExpandsToSortedMatchesAndOneThatMatchesNothingFails)
{
    const std::string names = "B.TXT\t1\t20010305070806\t32\r\nA.TXT\t1\t20010305070806\t32\r\n"
                                "C.BIN\t1\t20010305070806\t32\r\nD.TXT\\\t0\t20010305070806\t16\r\n"
                                "VOL.TXT\t0\t20010305070806\t8\r\n";
    struct Case {
        const char* mask;
        bool dirs;
        std::vector<std::string> paths;
        const char* words;   // of the failure, when it fails
    } cases[] = {
        {"C:\\DOC\\*.TXT", false, {"C:\\DOC\\A.TXT", "C:\\DOC\\B.TXT"}, ""},
        {"C:\\DOC\\*.TXT", true, {"C:\\DOC\\A.TXT", "C:\\DOC\\B.TXT", "C:\\DOC\\D.TXT"}, ""},
        {"C:\\DOC\\?.BIN", false, {"C:\\DOC\\C.BIN"}, ""},
        {"C:\\DOC\\*.EXE", false, {}, "rm C:\\DOC\\*.EXE: no match"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        serve([&](Peer& p) {
            EXPECT_EQ(command(p, cmd::List), "\\C:\\DOC");
            listing(p, names);
        });
        std::vector<std::string> paths;
        Status st = expand_mask(*session_, Op::Rm, c.mask, c.dirs, &paths);
        finish();
        EXPECT_EQ(paths, c.paths);
        EXPECT_EQ(describe(st), c.words);
    }
    // A path without a mask is itself, and asks nothing of the server.
    std::vector<std::string> paths;
    EXPECT_TRUE(expand_mask(*session_, Op::Rm, "C:\\DOC\\A.TXT", false, &paths));
    EXPECT_EQ(paths, std::vector<std::string>{"C:\\DOC\\A.TXT"});
    EXPECT_EQ(session_->stats().blocks_sent, 4u) << "one LIST for each mask";
}

// ---- resuming ---------------------------------------------------------------

// The line breaks the stream twice (a body that keeps arriving damaged);
// each time the next GET starts where the bytes ended (RESTART), after the
// session has brought the server back with CONNECT.
TEST_F(TransferTest, ADownloadTheLineBreaksTwiceResumesAndCompletes)
{
    std::vector<std::string> restarts;
    serve([&](Peer& p) {
        command(p, cmd::Get);
        begin_stream(p, "16\t20010305070806");
        body(p, "0123", 0);
        body(p, "4567", 1);
        damage_until_stopped(p, 2);
        for (const char* rest : {"89AB", "CDEF"}) {
            command(p, cmd::Connect);
            restarts.push_back(command(p, cmd::Restart));
            command(p, cmd::Get);
            begin_stream(p, "16\t20010305070806");
            body(p, rest, 0);
            if (rest[0] == '8')
                damage_until_stopped(p, 1);
        }
        end_stream(p);
    });
    std::string data;
    SizeInfo info;
    Status st = get_resuming(*session_, "C:\\A.BIN", 0, into(&data), &info);
    finish();
    ASSERT_TRUE(st) << describe(st);
    EXPECT_EQ(data, "0123456789ABCDEF");
    EXPECT_EQ(restarts, (std::vector<std::string>{"8", "12"}));
}

// The line breaks an upload (a body that keeps arriving damaged): it goes
// on from the size GETSIZE shows, or whole when the server will not
// continue its copy there ('U' to SEND after RESTART).
TEST_F(TransferTest, AnUploadTheLineBreaksGoesOnFromTheServersSizeOrWhole)
{
    std::string data(5000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 251);
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "continuation refused" : "continued");
        session_ = std::make_unique<Session>(*line_, session_->timing());
        session_->set_upload_block(1024);
        std::string stored, restart_at;
        serve([&](Peer& p) {
            command(p, cmd::Send);
            std::string first = take_upload(p, 1, kRetries);
            // The client ends the stopped upload with CONNECT (and may settle
            // the line with another), then asks for the server's size.
            auto b = p.block();
            while (b && b->command == cmd::Connect) {
                p.send(ESC);
                b = p.block();
            }
            ASSERT_TRUE(b && b->command == cmd::GetSize);
            p.send(ESC);
            EXPECT_EQ(p.byte(), 'w');
            p.send_block(cmd::Size, std::to_string(first.size()) + "\t20010305070806" + std::string(1, '\0'));
            EXPECT_EQ(p.byte(), ESC);
            restart_at = command(p, cmd::Restart);
            if (refused) {
                command(p, cmd::Send, 'U');
                command(p, cmd::Overwrite);
                command(p, cmd::Send);
                stored = take_upload(p);
            } else {
                command(p, cmd::Send);
                stored = first + take_upload(p);
            }
            EXPECT_EQ(restart_at, std::to_string(first.size()));
        });
        uint64_t pos = 0;
        Source source = [&](uint8_t* d, size_t max, std::string*) -> long {
            size_t n = std::min<size_t>(max, data.size() - pos);
            memcpy(d, data.data() + pos, n);
            pos += n;
            return static_cast<long>(n);
        };
        PutHooks hooks;
        hooks.seek = [&](uint64_t at) {
            pos = at;
            return true;
        };
        uint64_t kept = 1;
        Status st = put_resuming(*session_, "C:\\UP.BIN", 0, false, data.size(), "20010305070806", source, hooks, {},
                                 &kept);
        finish();
        ASSERT_TRUE(st) << describe(st);
        EXPECT_EQ(stored, data);
        EXPECT_EQ(kept, 0u) << "the server took the whole file from this client";
    }
}

// ---- the local side ---------------------------------------------------------

TEST_F(TransferTest, AFailedLocalWriteEndsTheDownloadAsALocalFailure)
{
    serve([](Peer& p) {
        command(p, cmd::Get);
        begin_stream(p, "8\t20010305070806");
        p.send_block(cmd::Body, "01234567", 0);
        EXPECT_EQ(p.byte(), 'I') << "the stream is stopped";
    });
    const std::string local = dir_.path() + "/A.BIN";
    // The local file is opened when the first body comes: the next descriptor.
    hostio::inject_error(hostio::Call::Write, ENOSPC, 1, next_fd());
    TransferTotals totals;
    Status st = get_command(*session_, "C:\\A.BIN", local, TransferOptions{}, &totals);
    finish();
    EXPECT_EQ(hostio::clear_faults(), 0) << "the write was not reached";
    EXPECT_EQ(st.fail, Fail::Local);
    EXPECT_EQ(describe(st), "get C:\\A.BIN: cannot write " + local + ": " + strerror(ENOSPC));
    EXPECT_EQ(totals.files, 0u);
}

TEST_F(TransferTest, LocalReadsOnTheUploadSideShortOrFailed)
{
    std::string sent(5000, '\0');
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<char>(i * 13 + i / 256);
    const std::string local = dir_.write("UP.BIN", sent);
    struct Case {
        const char* what;
        bool fail_read;     // else every read of the local file brings at most 100 bytes
    } cases[] = {{"short reads", false}, {"a failed read", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        session_ = std::make_unique<Session>(*line_, session_->timing());
        session_->set_upload_block(1024);
        std::string got;
        serve([&](Peer& p) {
            command(p, cmd::List, 'U');   // whether the remote path is a directory: no
            command(p, cmd::Send);
            got = script::take_until_end(p);
        });
        int fd = next_fd();
        if (c.fail_read)
            hostio::inject_error(hostio::Call::Read, EIO, 1, fd);
        else
            hostio::inject_short(hostio::Call::Read, 100, hostio::EVERY_CALL, fd);
        Status st = put_command(*session_, local, "C:\\UP.BIN", TransferOptions{}, nullptr);
        finish();
        long reads = hostio::calls(hostio::Call::Read);
        long unused = hostio::clear_faults();
        if (c.fail_read) {
            EXPECT_EQ(unused, 0) << "the fault was not reached";
            EXPECT_EQ(st.fail, Fail::Local);
            EXPECT_EQ(describe(st), "put C:\\UP.BIN: cannot read " + local + ": " + strerror(EIO));
        } else {
            ASSERT_TRUE(st) << describe(st);
            EXPECT_EQ(got, sent);
            EXPECT_GE(reads, 50) << "the reads were not cut short";
        }
    }
}

} // namespace

namespace {

// The CRC of a local file, which --verify and resuming compare with the
// server's: short reads are read on, a failed read or an early end is an
// error, never a CRC of what happened to come.
TEST(LocalChecksum, ShortReadsAreReadOnAndAFailedReadIsAnError)
{
    char path[] = "/tmp/local-crc-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    ASSERT_EQ(write(fd, "123456789", 9), 9);
    uint32_t crc = 0;
    std::string error;
    hostio::clear_faults();
    hostio::inject_short(hostio::Call::Read, 2, hostio::EVERY_CALL, fd);
    ASSERT_TRUE(local_crc32(fd, 0, 9, &crc, &error)) << error;
    EXPECT_EQ(crc, 0xCBF43926u);   // the check value of CRC-32
    EXPECT_GE(hostio::calls(hostio::Call::Read), 5);
    hostio::clear_faults();

    hostio::inject_error(hostio::Call::Read, EIO, 1, fd);
    EXPECT_FALSE(local_crc32(fd, 0, 9, &crc, &error));
    EXPECT_EQ(error, std::string("cannot read the local file: ") + strerror(EIO));
    EXPECT_FALSE(local_crc32(fd, 4, 9, &crc, &error));
    EXPECT_EQ(error, "the local file is shorter than expected");
    hostio::clear_faults();
    close(fd);
}

} // namespace
