// The client's session against a scripted server on a socketpair.
//   Replies:   each command's reply bytes become the right status, naming
//              the command and the path; '<' is waited through.
//   Download:  a lost acknowledgement (the same body block again) is stored
//              once; a damaged block gets 'c' and its repetition is taken;
//              a block out of sequence stops the stream with 'I'.
//   Upload:    'c' makes the same block come again; silence makes it come
//              again after the pause; bodies the server refuses as too long
//              are shortened; the bytes arrive whole and in order.
//   Streams:   a download taken block by block holds its answer at the
//              hold mark and is stopped with 'I'.
//   Silence:   a server that never answers gives a time-out after the
//              repetitions.
//   Connect:   a server still inside an earlier client's download is
//              brought out of it; the rest of that download answers nothing.
//   Faults:    a read or write of the client's line that fails ends the
//              command as a lost line; reads and writes cut short still move
//              whole files.
//
// Divisions: replies, download, upload, silence, faults on the client's side.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "client/protocol.h"
#include "client/session.h"
#include "client/words.h"
#include "hostio/hostio.h"
#include "tests/support/script_peer.h"

using namespace client;

namespace {

using script::Block;
using script::ESC;
using script::Peer;

// A session on one end of a socketpair, a scripted server thread on the other.
class SessionTest : public script::LineTest {
protected:
    void SetUp() override
    {
        script::LineTest::SetUp();
        Timing t;
        t.answer_ms = 300;
        t.block_ms = 800;
        t.idle_ms = 300;
        t.start_ms = 500;
        t.pause1_ms = 20;
        t.pause2_ms = 20;
        t.drain_ms = 30;
        t.wait_ms = 2000;
        session_ = std::make_unique<Session>(*line_, t);
    }

    std::unique_ptr<Session> session_;
};

Sink into(std::string* out)
{
    return [out](const uint8_t* d, size_t n, std::string*) {
        out->append(reinterpret_cast<const char*>(d), n);
        return true;
    };
}

Source from(const std::string& data)
{
    auto pos = std::make_shared<size_t>(0);
    return [data, pos](uint8_t* d, size_t max, std::string*) -> long {
        size_t n = std::min(max, data.size() - *pos);
        memcpy(d, data.data() + *pos, n);
        *pos += n;
        return static_cast<long>(n);
    };
}

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

// ---- replies ----------------------------------------------------------------

TEST_F(SessionTest, RepliesBecomeStatusesThatNameCommandAndPath)
{
    using Bytes = std::vector<uint8_t>;
    struct Case {
        const char* what;
        std::function<Status(Session&)> call;
        std::vector<Bytes> replies;     // the answer bytes to each command block the call sends
        Fail fail;
        const char* text;               // must appear in the message
        std::string first_argument;     // of the first block, when not empty
    } cases[] = {
        {"rm done", [](Session& s) { return s.remove("c:/a.txt"); }, {{ESC}}, Fail::None, "", "\\C:\\a.txt"},
        {"rm failed", [](Session& s) { return s.remove("C:\\A.TXT"); }, {{'U'}}, Fail::Failed, "rm C:\\A.TXT", ""},
        {"mkdir refused", [](Session& s) { return s.mkdir("C:\\QUIT"); }, {{'I'}}, Fail::Refused, "'I'", ""},
        {"mkdir failed", [](Session& s) { return s.mkdir("C:\\D"); }, {{'U'}}, Fail::Failed, "'U'", ""},
        {"rename after waits", [](Session& s) { return s.rename("C:\\A", "C:\\B"); }, {{ESC}, {'<', '<', '<', ESC}},
         Fail::None, "", "\\C:\\A"},
        {"rename refused after a wait", [](Session& s) { return s.rename("C:\\A", "C:\\B"); }, {{ESC}, {'<', 'I'}},
         Fail::Refused, "mv C:\\A C:\\B", ""},
        {"copy refused at once", [](Session& s) { return s.copy("C:\\A", "C:\\B"); }, {{ESC}, {'I'}}, Fail::Refused,
         "not copied", ""},
        {"rename source refused", [](Session& s) { return s.rename("C:\\A", "C:\\B"); }, {{'U'}}, Fail::Failed,
         "source", ""},
        {"attrib", [](Session& s) { return s.set_attributes("C:\\A", 0x21); }, {{ESC}}, Fail::None, "",
         "\\C:\\A\t33"},
        {"touch refused", [](Session& s) { return s.set_date("C:\\A", "20010305070806"); }, {{'I'}}, Fail::Refused,
         "touch C:\\A", "\\C:\\A\t20010305070806"},
        {"ls of a file", [](Session& s) { return s.list("C:\\A", nullptr); }, {{'U'}}, Fail::Failed,
         "ls C:\\A: not found", ""},
        {"get missing", [](Session& s) { return s.get("C:\\NO", 0, {}, nullptr); }, {{'U'}}, Fail::Failed,
         "get C:\\NO", ""},
        {"put exists", [](Session& s) { return s.put("C:\\A", 0, false, 1, "", from("x")); }, {{'I'}},
         Fail::Refused, "exists", ""},
        // 'I' after OVERWRITE: the server will not take the file, whether it exists or not.
        {"put refused after OVERWRITE", [](Session& s) { return s.put("C:\\A", 0, true, 1, "", from("x")); },
         {{ESC}, {'I'}}, Fail::Refused, "put C:\\A: refused by the server ('I')", ""},
        {"damaged command sent again", [](Session& s) { return s.remove("C:\\A"); }, {{'c'}, {ESC}}, Fail::None, "",
         "\\C:\\A"},
        {"bye", [](Session& s) { return s.abort_server(); }, {{ESC}}, Fail::None, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string first;
        serve([&](Peer& p) {
            for (const Bytes& answer : c.replies) {
                auto b = p.block();
                ASSERT_TRUE(b);
                if (first.empty())
                    first = b->text();
                for (uint8_t r : answer)
                    p.send(r);
            }
        });
        Status st = c.call(*session_);
        finish();
        EXPECT_EQ(st.fail, c.fail) << describe(st);
        EXPECT_NE(describe(st).find(c.text), std::string::npos) << describe(st);
        if (!c.first_argument.empty()) {
            EXPECT_EQ(first, c.first_argument);
        }
    }
}

TEST_F(SessionTest, PathsTooLongForTheServerAreRefusedBeforeSending)
{
    // A rename source is limited like any argument (no longer to the 79
    // characters a server for a real PC kept).
    std::string deep = "C:\\" + std::string(300, 'A');
    Status st = session_->rename(deep, "C:\\B");
    EXPECT_EQ(st.fail, Fail::Usage);
    EXPECT_NE(describe(st).find("too long"), std::string::npos);
    st = session_->remove("C:\\" + std::string(300, 'B'));
    EXPECT_EQ(st.fail, Fail::Usage);
    EXPECT_EQ(session_->stats().blocks_sent, 0u);
}

// ---- download ---------------------------------------------------------------

TEST_F(SessionTest, DownloadStoresABodyRepeatedAfterALostAcknowledgementOnce)
{
    serve([](Peer& p) {
        p.command(ESC);
        EXPECT_EQ(p.byte(), 'w');
        p.send_block(cmd::Size, std::string("10\t20010305070806\0", 18));
        EXPECT_EQ(p.byte(), ESC);
        p.send_block(cmd::Body, "01234", 0);
        EXPECT_EQ(p.byte(), ESC);
        // Our acknowledgement of block 0 "was lost": the server sends it again.
        p.send_block(cmd::Body, "01234", 0);
        EXPECT_EQ(p.byte(), ESC);
        p.send_block(cmd::Body, "56789", 1);
        EXPECT_EQ(p.byte(), ESC);
        p.send_block(cmd::Eof, "");
        EXPECT_EQ(p.byte(), ESC);
    });
    std::string data;
    SizeInfo info;
    Status st = session_->get("C:\\A.BIN", 0, into(&data), &info);
    finish();
    ASSERT_TRUE(st) << describe(st);
    EXPECT_EQ(data, "0123456789");
    EXPECT_EQ(info.size, 10);
    EXPECT_EQ(info.date, "20010305070806");
    EXPECT_EQ(session_->stats().repeats_recognised, 1u);
}

TEST_F(SessionTest, DownloadAnswersDamagedBlocksWithC)
{
    serve([](Peer& p) {
        p.command(ESC);
        EXPECT_EQ(p.byte(), 'w');
        p.send_block(cmd::Size, std::string("4\0", 2));
        EXPECT_EQ(p.byte(), ESC);
        auto bad = build_block(cmd::Body, reinterpret_cast<const uint8_t*>("DATA"), 4, 0);
        bad[9] ^= 0x01;   // a flipped bit in the body
        p.send(bad);
        EXPECT_EQ(p.byte(), 'c');
        // Garbage with no header in it.
        p.send(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9});
        EXPECT_EQ(p.byte(), 'c');
        // Two stray bytes before a good block.
        auto good = build_block(cmd::Body, reinterpret_cast<const uint8_t*>("DATA"), 4, 0);
        good.insert(good.begin(), {0x00, 0x55});
        p.send(good);
        EXPECT_EQ(p.byte(), ESC);
        p.send_block(cmd::Eof, "");
        EXPECT_EQ(p.byte(), ESC);
    });
    std::string data;
    Status st = session_->get("C:\\A", 0, into(&data), nullptr);
    finish();
    ASSERT_TRUE(st) << describe(st);
    EXPECT_EQ(data, "DATA");
    EXPECT_EQ(session_->stats().damaged_received, 2u);
}

TEST_F(SessionTest, DownloadOutOfSequenceStopsTheServerWithI)
{
    serve([](Peer& p) {
        p.command(ESC);
        EXPECT_EQ(p.byte(), 'w');
        p.send_block(cmd::Size, std::string("8\0", 2));
        EXPECT_EQ(p.byte(), ESC);
        p.send_block(cmd::Body, "AAAA", 0);
        EXPECT_EQ(p.byte(), ESC);
        p.send_block(cmd::Body, "CCCC", 2);   // block 1 is missing
        EXPECT_EQ(p.byte(), 'I');
    });
    std::string data;
    Status st = session_->get("C:\\A", 0, into(&data), nullptr);
    finish();
    EXPECT_EQ(st.fail, Fail::Damaged);
    EXPECT_NE(describe(st).find("get C:\\A: damaged line"), std::string::npos) << describe(st);
    EXPECT_EQ(data, "AAAA");
}

TEST_F(SessionTest, RestartGoesJustBeforeGetAndListingsParse)
{
    serve([](Peer& p) {
        auto r = p.command(ESC);
        EXPECT_EQ(r.command, 'R');
        EXPECT_EQ(r.text(), "40000");
        auto g = p.command(ESC);
        EXPECT_EQ(g.command, 'G');
        p.stream("70000\t20010305070806", {std::string(30000, 'x')});
        auto l = p.command(ESC);
        EXPECT_EQ(l.command, 'L');
        EXPECT_EQ(l.text(), "\\");
        p.stream("-1", {"C:\\\r\nDATA\\\r\n"});
        auto d = p.command(ESC);
        EXPECT_EQ(d.text(), "\\C:\\DOC");
        p.stream("-1", {"A.TXT\t3\t20010305070806\t32\r\n", "SUB\\\t0\t20010305070806\t16\r\n", ""});
    });
    std::string data;
    SizeInfo info;
    Status st = session_->get("C:\\BIG", 40000, into(&data), &info);
    ASSERT_TRUE(st) << describe(st);
    EXPECT_EQ(data.size(), 30000u);
    EXPECT_EQ(info.size, 70000);
    std::vector<Entry> root, dir;
    ASSERT_TRUE(session_->list("\\", &root));
    ASSERT_TRUE(session_->list("c:/DOC/", &dir));
    finish();
    ASSERT_EQ(root.size(), 2u);
    EXPECT_TRUE(root[0].drive);
    EXPECT_TRUE(root[1].service);
    ASSERT_EQ(dir.size(), 2u);
    EXPECT_EQ(dir[1].name, "SUB");
    EXPECT_TRUE(dir[1].directory);
}

TEST_F(SessionTest, ARangeStopsTheSenderOnceItHasCome)
{
    serve([](Peer& p) {
        auto r = p.command(ESC);
        EXPECT_EQ(r.command, 'R');
        EXPECT_EQ(r.text(), "100");
        p.command(ESC);
        EXPECT_EQ(p.byte(), 'w');
        p.send_block(cmd::Size, std::string("1000\0", 5));
        EXPECT_EQ(p.byte(), ESC);
        p.send_block(cmd::Body, "abcd", 0);
        EXPECT_EQ(p.byte(), ESC);
        p.send_block(cmd::Body, "efgh", 1);
        EXPECT_EQ(p.byte(), 'I');   // enough: the sender stops, no end-of-file block
        auto c = p.command(ESC);
        EXPECT_EQ(c.command, 'C');
    });
    std::string data;
    SizeInfo info;
    Status st = session_->get_range("C:\\A", 100, 6, into(&data), &info);
    ASSERT_TRUE(st) << describe(st);
    EXPECT_EQ(data, "abcdef");
    EXPECT_EQ(info.size, 1000);
    ASSERT_TRUE(session_->connect());
    finish();
}

// A mounted file system reads a stream as its reader asks: blocks below the
// hold mark are answered at once, the one that reaches it waits for the next
// call, and end_get stops the sender whether a block is held or on its way.
TEST_F(SessionTest, AStreamTakenBlockByBlockHoldsItsAnswerAndEndsWithI)
{
    serve([](Peer& p) {
        auto r = p.command(ESC);
        EXPECT_EQ(r.command, 'R');
        EXPECT_EQ(r.text(), "8");
        EXPECT_EQ(p.command(ESC).command, 'G');
        EXPECT_EQ(p.byte(), 'w');
        p.send_block(cmd::Size, std::string("24\0", 3));
        EXPECT_EQ(p.byte(), ESC);
        p.send_block(cmd::Body, "abcd", 0);
        EXPECT_EQ(p.byte(), ESC);
        p.send_block(cmd::Body, "efgh", 1);
        EXPECT_EQ(p.byte(), ESC);   // given by the third call, after the hold was seen
        p.send_block(cmd::Body, "ijkl", 2);
        EXPECT_EQ(p.byte(), ESC);
        p.send_block(cmd::Body, "mnop", 3);
        EXPECT_EQ(p.byte(), 'I');   // end_get took the block on its way, then stopped
        // A second stream, held at its first block and ended there.
        EXPECT_EQ(p.command(ESC).command, 'G');
        EXPECT_EQ(p.byte(), 'w');
        p.send_block(cmd::Size, std::string("24\0", 3));
        EXPECT_EQ(p.byte(), ESC);
        p.send_block(cmd::Body, "0123", 0);
        EXPECT_EQ(p.byte(), 'I');
        EXPECT_EQ(p.command(ESC).command, 'C');
    });
    std::string data;
    SizeInfo info;
    ASSERT_TRUE(session_->begin_get("C:\\A", 8, &info));
    EXPECT_EQ(info.size, 24);
    bool end = false;
    ASSERT_TRUE(session_->next_get(into(&data), &end, 16));
    EXPECT_FALSE(session_->get_held());
    ASSERT_TRUE(session_->next_get(into(&data), &end, 16));
    EXPECT_TRUE(session_->get_held());
    EXPECT_EQ(session_->get_position(), 16u);
    ASSERT_TRUE(session_->next_get(into(&data), &end));
    ASSERT_TRUE(session_->end_get(into(&data)));
    EXPECT_FALSE(end);
    EXPECT_FALSE(session_->in_get());
    EXPECT_EQ(data, "abcdefghijklmnop");

    std::string second;
    ASSERT_TRUE(session_->begin_get("C:\\A", 0, &info));
    ASSERT_TRUE(session_->next_get(into(&second), &end, 0));
    EXPECT_TRUE(session_->get_held());
    ASSERT_TRUE(session_->end_get());
    EXPECT_EQ(second, "0123");
    ASSERT_TRUE(session_->connect());
    finish();
}

TEST_F(SessionTest, GetSizeTakesOnlyTheSizeBlock)
{
    serve([](Peer& p) {
        auto q = p.command(ESC);
        EXPECT_EQ(q.command, 'Q');
        EXPECT_EQ(p.byte(), 'w');
        p.send_block(cmd::Size, std::string("1234\t20010305070806\0", 20));
        EXPECT_EQ(p.byte(), ESC);
        // Nothing more follows; the next command comes at once.
        auto c = p.command(ESC);
        EXPECT_EQ(c.command, 'C');
    });
    SizeInfo info;
    ASSERT_TRUE(session_->get_size("C:\\A", &info));
    EXPECT_EQ(info.size, 1234);
    ASSERT_TRUE(session_->connect());
    finish();
}

TEST_F(SessionTest, InterruptedDownloadSendsI)
{
    std::atomic<bool> stop{false};
    line_->set_interrupt_flag(&stop);
    serve([&](Peer& p) {
        p.command(ESC);
        EXPECT_EQ(p.byte(), 'w');
        p.send_block(cmd::Size, std::string("100\0", 4));
        EXPECT_EQ(p.byte(), ESC);
        stop = true;
        p.send_block(cmd::Body, "xxxx", 0);
        EXPECT_EQ(p.byte(), 'I');
    });
    Status st = session_->get("C:\\A", 0, {}, nullptr);
    finish();
    EXPECT_EQ(st.fail, Fail::Interrupted);
}

// ---- upload -----------------------------------------------------------------

// Receives an upload the way the server does, with hooks that decide each
// answer. Returns the bytes stored.
std::string receive_upload(Peer& p, const std::function<int(const Block&, int attempt)>& answer_for)
{
    std::string stored;
    p.send('w');
    int expected = 0;
    int last = -1;
    int attempt = 0;
    for (;;) {
        // Long enough for the client's pauses after a block without answer.
        auto b = p.block(10000);
        if (!b) {
            ADD_FAILURE() << "no block";
            return stored;
        }
        int a = answer_for(*b, attempt++);
        if (a < 0)
            continue;   // silence: the client is to send it again
        if (a != ESC) {
            p.send(static_cast<uint8_t>(a));
            continue;
        }
        attempt = 0;
        if (b->command >= 'A' && b->command <= 'Z') {
            // A command in the middle of an upload ends it: 'c', and the
            // command loop takes the block when it comes again.
            p.send('c');
            auto again = p.block(3000);
            EXPECT_TRUE(again && again->command == b->command);
            p.send(ESC);
            return stored;
        }
        if (b->command == cmd::Body) {
            if (b->type == last) {
                p.send(ESC);   // a repetition after a lost ESC
                continue;
            }
            EXPECT_EQ(b->type, expected & 0xFF);
            stored.append(b->body.begin(), b->body.end());
            last = b->type;
            ++expected;
        }
        p.send(ESC);
        if (b->command == cmd::Eof)
            return stored;
    }
}

TEST_F(SessionTest, UploadRepeatsAfterCAndAfterSilence)
{
    std::string data = pattern(3000);
    std::string got;
    std::string size_text;
    serve([&](Peer& p) {
        auto s = p.command(ESC);
        EXPECT_EQ(s.command, 'S');
        got = receive_upload(p, [&](const Block& b, int attempt) {
            if (b.command == cmd::Size)
                size_text = b.text();
            if (b.command == cmd::Body && b.type == 0 && attempt == 0)
                return static_cast<int>('c');
            if (b.command == cmd::Body && b.type == 1 && attempt == 0)
                return -1;
            return static_cast<int>(ESC);
        });
    });
    session_->set_upload_block(1024);
    Status st = session_->put("C:\\UP.BIN", 0, false, data.size(), "20010305070806", from(data));
    finish();
    ASSERT_TRUE(st) << describe(st);
    EXPECT_EQ(got, data);
    EXPECT_EQ(size_text, "3000\t20010305070806");
    EXPECT_EQ(session_->stats().blocks_resent, 2u);
}

TEST_F(SessionTest, UploadShortensBodiesTheServerCannotHold)
{
    std::string data = pattern(20000);
    std::string got;
    serve([&](Peer& p) {
        p.command(ESC);
        // A server with a 2048-byte buffer refuses longer bodies as damaged.
        got = receive_upload(p, [](const Block& b, int) {
            return b.body.size() > 2048 ? static_cast<int>('c') : static_cast<int>(ESC);
        });
    });
    Status st = session_->put("C:\\UP.BIN", 0, false, data.size(), "", from(data));
    finish();
    ASSERT_TRUE(st) << describe(st);
    EXPECT_EQ(got, data);
    EXPECT_LE(session_->stats().upload_block, 2048u);
    EXPECT_GE(session_->stats().upload_block, 1024u);
}

// A download's full bodies show the server's buffer; one damaged block early
// in the ramp of an upload shortens the next try only, and clean blocks bring
// the body back to that ceiling and no further.
TEST_F(SessionTest, UploadRecoversFromADamagedBlockUpToTheServersBuffer)
{
    std::string file = pattern(12000);
    std::string data = pattern(60000);
    std::string got, down;
    std::vector<size_t> lengths;
    serve([&](Peer& p) {
        p.command(ESC);
        p.stream("12000", {file.substr(0, 4096), file.substr(4096, 4096), file.substr(8192)});
        p.command(ESC);
        bool damaged = false;
        got = receive_upload(p, [&](const Block& b, int) {
            if (b.command != cmd::Body)
                return static_cast<int>(ESC);
            lengths.push_back(b.body.size());
            if (b.body.size() == 2048 && !damaged) {
                damaged = true;
                return static_cast<int>('c');
            }
            return static_cast<int>(ESC);
        });
    });
    SizeInfo info;
    ASSERT_TRUE(session_->get("C:\\F.BIN", 0, into(&down), &info));
    EXPECT_EQ(down, file);
    Status st = session_->put("C:\\UP.BIN", 0, false, data.size(), "", from(data));
    finish();
    ASSERT_TRUE(st) << describe(st);
    EXPECT_EQ(got, data);
    ASSERT_GE(lengths.size(), 6u);
    // 1024, 2048 damaged, 1024 again, then 2048 and 4096 up to the end.
    EXPECT_EQ(lengths[1], 2048u);
    EXPECT_EQ(lengths[2], 1024u);
    EXPECT_EQ(*std::max_element(lengths.begin(), lengths.end()), 4096u);
    EXPECT_EQ(lengths[lengths.size() - 2], 4096u);
    EXPECT_EQ(session_->stats().upload_block, 4096u);
}

// A body without an answer: a late 'c' makes the next try shorter; after
// plain silence the same block goes again, since the server may have stored
// it and takes only the identical block as its repetition.
TEST_F(SessionTest, UploadAfterNoAnswerTriesShorterOnlyWhenTheServerRefused)
{
    for (bool late_c : {true, false}) {
        if (!late_c) {   // a fresh line and session for the second case
            TearDown();
            SetUp();
        }
        // The late 'c' comes 1200 ms after the body: well after the 300 ms
        // answer time and well inside the pause, whatever the load.
        session_->timing().pause1_ms = late_c ? 3000 : 1000;
        session_->timing().pause2_ms = 3000;
        std::string data = pattern(20000);
        std::string got;
        std::vector<size_t> lengths;
        serve([&](Peer& p) {
            p.command(ESC);
            bool held = false;
            got = receive_upload(p, [&](const Block& b, int) {
                if (b.command != cmd::Body)
                    return static_cast<int>(ESC);
                lengths.push_back(b.body.size());
                if (b.body.size() == 4096 && !held) {
                    held = true;
                    if (!late_c)
                        return -1;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
                    return static_cast<int>('c');
                }
                return static_cast<int>(ESC);
            });
        });
        Status st = session_->put("C:\\UP.BIN", 0, false, data.size(), "", from(data));
        finish();
        ASSERT_TRUE(st) << describe(st);
        EXPECT_EQ(got, data);
        ASSERT_GE(lengths.size(), 4u);
        EXPECT_EQ(lengths[2], 4096u);
        EXPECT_EQ(lengths[3], late_c ? 2048u : 4096u) << (late_c ? "late 'c'" : "silence");
    }
}

TEST_F(SessionTest, UploadModifiersGoJustBeforeSend)
{
    std::vector<Block> cmds;
    serve([&](Peer& p) {
        cmds.push_back(p.command(ESC));   // OVERWRITE
        cmds.push_back(p.command(ESC));   // SEND
        receive_upload(p, [](const Block&, int) { return static_cast<int>(ESC); });
        cmds.push_back(p.command(ESC));   // RESTART
        cmds.push_back(p.command(ESC));   // SEND
        receive_upload(p, [](const Block&, int) { return static_cast<int>(ESC); });
    });
    ASSERT_TRUE(session_->put("C:\\A", 0, true, 3, "", from("abc")));
    ASSERT_TRUE(session_->put("C:\\A", 2, false, 3, "", from("c")));
    finish();
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(cmds[0].command, 'W');
    EXPECT_EQ(cmds[1].command, 'S');
    EXPECT_EQ(cmds[1].text(), "\\C:\\A");
    EXPECT_EQ(cmds[2].command, 'R');
    EXPECT_EQ(cmds[2].text(), "2");
    EXPECT_EQ(cmds[3].command, 'S');
}

TEST_F(SessionTest, UploadStoppedByTheServer)
{
    serve([](Peer& p) {
        p.command(ESC);
        receive_upload(p, [](const Block& b, int) {
            return b.command == cmd::Body ? static_cast<int>('I') : static_cast<int>(ESC);
        });
    });
    // The client then ends the server's receiver with a command block.
    Status st = session_->put("C:\\A", 0, false, 3, "", from("abc"));
    EXPECT_EQ(st.fail, Fail::Refused);
    EXPECT_NE(describe(st).find("stopped the upload"), std::string::npos) << describe(st);
    finish();
}

// ---- silence ----------------------------------------------------------------

TEST_F(SessionTest, ASilentServerGivesATimeOutAfterTheRepetitions)
{
    session_->timing().retries = 2;
    serve([](Peer& p) {
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(p.block(2000));
    });
    Status st = session_->remove("C:\\A.TXT");
    finish();
    EXPECT_EQ(st.fail, Fail::Timeout);
    EXPECT_NE(describe(st).find("rm C:\\A.TXT: time-out"), std::string::npos) << describe(st);
    EXPECT_EQ(session_->stats().blocks_sent, 3u);
}

TEST_F(SessionTest, SilenceInTheMiddleOfADownloadIsATimeOut)
{
    serve([](Peer& p) {
        p.command(ESC);
        EXPECT_EQ(p.byte(), 'w');
        p.send_block(cmd::Size, std::string("100\0", 4));
        EXPECT_EQ(p.byte(), ESC);
        // ...and nothing more, for well beyond the client's 800 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    });
    Status st = session_->get("C:\\A", 0, {}, nullptr);
    finish();
    EXPECT_EQ(st.fail, Fail::Timeout);
    EXPECT_NE(describe(st).find("no data"), std::string::npos) << describe(st);
}

// Bytes that trickle in at the line's pace are read in runs: every one
// arrives, in order, and a trickle that stops short is a time-out that
// counts what came.
TEST(ClientLine, ATrickleArrivesWholeAndOneThatStopsShortCountsWhatCame)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto line = Line::adopt(sv[0], 115200, "socketpair");
    std::vector<uint8_t> sent(310);
    for (size_t i = 0; i < sent.size(); i++)
        sent[i] = uint8_t(i * 7 + 1);
    std::thread peer([&] {
        for (uint8_t b : sent) {
            ASSERT_EQ(write(sv[1], &b, 1), 1);
            std::this_thread::sleep_for(std::chrono::microseconds(87));   // a character at 115200
        }
    });
    std::vector<uint8_t> got(300);
    EXPECT_EQ(line->read_exact(got.data(), got.size(), 10000, 10000), Io::Ok);
    EXPECT_EQ(got, std::vector<uint8_t>(sent.begin(), sent.begin() + 300));
    uint8_t rest[50];
    size_t n = 0;
    EXPECT_EQ(line->read_exact(rest, sizeof rest, 10000, 300, &n), Io::Timeout);
    peer.join();
    EXPECT_EQ(n, 10u);
    EXPECT_TRUE(std::equal(rest, rest + n, sent.begin() + 300));
    close(sv[1]);
}

TEST_F(SessionTest, ByeTakesALineThatGoesAwayAsTheServersEnd)
{
    serve([this](Peer& p) {
        auto b = p.block();
        ASSERT_TRUE(b);
        EXPECT_EQ(b->command, '1');
        shutdown(peer_fd_, SHUT_RDWR);   // the answer did not leave before the port closed
    });
    Status st = session_->abort_server();
    finish();
    EXPECT_TRUE(st) << describe(st);
}

TEST_F(SessionTest, ConnectRecoversFromAServerStillInAStream)
{
    // What the server still sends of a download an earlier client left: a
    // body block, whose 'F' is no answer; or the tail of one, whose data holds
    // bytes that look like answers: the ESC would pass for the CONNECT's and
    // the 'I' would answer the next command. The server reads the CONNECT's
    // first byte as the answer it waited for; only a clean answer to a
    // CONNECT sent after that counts.
    const std::string tail{'x', '\x92', ESC, 0x07, 'I', 0x31, '\xA0'};
    for (bool whole_block : {true, false}) {
        SCOPED_TRACE(whole_block ? "a body block" : "the tail of a body");
        serve([&](Peer& p) {
            auto first = p.block(2000);
            ASSERT_TRUE(first);
            if (whole_block)
                p.send_block(cmd::Body, "stale", 3);
            else
                p.send(std::vector<uint8_t>(tail.begin(), tail.end()));
            auto again = p.block(2000);
            ASSERT_TRUE(again);
            EXPECT_EQ(again->command, 'C');
            p.send(ESC);
        });
        Status st = session_->connect();
        finish();
        EXPECT_TRUE(st) << describe(st);
    }
}

// ---- faults on the client's side --------------------------------------------

// The session's own thread takes the faults; the scripted server's thread
// runs on plain system calls.
class ClientFaultTest : public SessionTest {
protected:
    void TearDown() override
    {
        hostio::clear_faults();
        SessionTest::TearDown();
    }
};

// A system call of the client's line that fails ends the command as a lost
// line, named by command and path, whatever it was the line did; one that
// is only not ready yet (EAGAIN) is waited through.
TEST_F(ClientFaultTest, ARefusedWriteOrReadEndsTheCommandAsALostLine)
{
    using hostio::Call;
    struct Case {
        const char* what;
        Call call;
        int err;
        int count;
        bool server_sees_block;   // the command block reaches the server
        Fail fail;
    } cases[] = {
        {"the write of the command fails (EIO)", Call::Write, EIO, 1, false, Fail::Closed},
        {"the write of the command fails (ENOBUFS)", Call::Write, ENOBUFS, 1, false, Fail::Closed},
        {"the read of the answer fails (ECONNRESET)", Call::Read, ECONNRESET, 1, true, Fail::Closed},
        {"the read of the answer fails (EIO)", Call::Read, EIO, 1, true, Fail::Closed},
        {"the line is not ready to take the command, thrice", Call::Write, EAGAIN, 3, true, Fail::None},
    };
    Timing timing = session_->timing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A session fresh from its start: one after a failure first settles
        // the line, which the fault would hit instead.
        session_ = std::make_unique<Session>(*line_, timing);
        bool seen = false;
        serve([&](Peer& p) {
            // Answered when it comes; a client that gave up has sent nothing.
            if (auto b = p.block(c.server_sees_block ? 2000 : 300)) {
                seen = true;
                p.send(ESC);
            }
        });
        hostio::inject_error(c.call, c.err, c.count, line_->fd());
        Status st = session_->remove("C:\\A.TXT");
        finish();
        EXPECT_EQ(hostio::clear_faults(), 0) << "the fault was not reached";
        EXPECT_EQ(seen, c.server_sees_block);
        EXPECT_EQ(st.fail, c.fail) << describe(st);
        if (c.fail == Fail::Closed) {
            EXPECT_NE(describe(st).find("rm C:\\A.TXT: the line was lost"), std::string::npos) << describe(st);
        }
        line_->discard_input();   // an answer the client no longer waited for
    }
}

// Reads that bring one byte at a time and writes that take three still move
// whole blocks both ways: a download and an upload arrive whole and in order.
TEST_F(ClientFaultTest, ShortReadsAndWritesStillMoveWholeFiles)
{
    using hostio::Call;
    hostio::inject_short(Call::Read, 1, hostio::EVERY_CALL, line_->fd());
    hostio::inject_short(Call::Write, 3, hostio::EVERY_CALL, line_->fd());
    serve([](Peer& p) {
        p.command(ESC);
        p.stream("10\t20010305070806", {"01234", "56789"});
    });
    std::string data;
    Status st = session_->get("C:\\A.BIN", 0, into(&data), nullptr);
    finish();
    ASSERT_TRUE(st) << describe(st);
    EXPECT_EQ(data, "0123456789");

    std::string sent = pattern(3000);
    std::string got;
    serve([&](Peer& p) {
        p.command(ESC);
        got = receive_upload(p, [](const Block&, int) { return static_cast<int>(ESC); });
    });
    session_->set_upload_block(1024);
    st = session_->put("C:\\UP.BIN", 0, false, sent.size(), "20010305070806", from(sent));
    finish();
    ASSERT_TRUE(st) << describe(st);
    EXPECT_EQ(got, sent);
    EXPECT_GE(hostio::calls(Call::Write), 1000) << "the writes were not cut short";
}

} // namespace
