// BLOCKIO over the real driver, with a scripted peer on COM1.
//   BlockSend: the bytes a block puts on the wire; the peer's answers as one
//              table; the repeat schedule of SendNextBlockRetry10.
//   BlockReceive: what the line carries and what ReceiveNextBlock makes of it,
//              as one table; the drain after a bad header; the time limits of
//              a body and its CRC; a line error; the operator's stop; no port.
//
// Divisions: send, receive.
#include <gtest/gtest.h>
#include <cstring>
#include "src/blockio.h"
#include "src/lowlvlio.h"
#include "tests/support/proto_link.h"

using namespace proto;

namespace {

class BlockTest : public LinkTest {};

// The peer answers every block with the given bytes.
void answer_with(Peer& peer, Bytes answer)
{
    peer.react = [answer](Peer& p, const Item& it) {
        if (it.is_block && !answer.empty())
            p.send(answer);
    };
}

std::string show(const Bytes& b)
{
    std::string s;
    char hex[4];
    for (uint8_t c : b) {
        snprintf(hex, sizeof hex, "%02X ", c);
        s += hex;
    }
    return s;
}

} // namespace

// ---- send -------------------------------------------------------------------

TEST_F(BlockTest, EndOfFileBlockOnTheWire)
{
    answer_with(*peer, {ESC});
    EXPECT_EQ(SendNextBlock(BLK_EOF, nullptr, 0, 0), ANS_ESC);
    ASSERT_EQ(peer->blocks().size(), 1u);
    EXPECT_EQ(show(peer->blocks()[0].raw), "46 54 48 65 00 08 61 09 ");
}

TEST_F(BlockTest, BodyBlockCarriesSequenceLengthAndBodyCrc)
{
    answer_with(*peer, {ESC});
    Bytes body = pattern(1000);
    // Only the low 16 bits of the length are sent.
    EXPECT_EQ(SendNextBlock(BLK_BODY, body.data(), 0x10000 + 1000, 7), ANS_ESC);
    // The sequence number is the type of body blocks only.
    Bytes size = bytes(std::string("1234\t20010305070806", 20));
    EXPECT_EQ(SendNextBlock(BLK_SIZE, size.data(), uint32_t(size.size()), 9), ANS_ESC);

    auto blocks = peer->blocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].type, 7);
    EXPECT_EQ(blocks[0].cmd, 'b');
    EXPECT_EQ(blocks[0].length, 1010);
    EXPECT_EQ(blocks[0].body, body);
    EXPECT_TRUE(blocks[0].ok()) << "the peer checks the body CRC as the CRC of the body alone";
    EXPECT_EQ(blocks[1].type, 'H');
    EXPECT_EQ(blocks[1].body, size);
    EXPECT_TRUE(blocks[1].ok());
}

TEST_F(BlockTest, OutcomeFollowsThePeersAnswer)
{
    struct Case {
        const char* what;
        Bytes answer;           // sent by the peer once the block is in
        int64_t shift_ms;       // then the clock moves this far (a silence that long)
        uint8_t want;
    } cases[] = {
        {"accepted", {ESC}, 0, ANS_ESC},
        {"damaged", {'c'}, 0, ANS_AGAIN},
        {"refused", {'I'}, 0, ANS_REFUSED},
        {"failed", {'U'}, 0, ANS_FAILED},
        {"wait three times, then accepted", {'<', '<', '<', ESC}, 0, ANS_ESC},
        {"noise, then an answer", {'x', 'y', 'c'}, 0, ANS_AGAIN},
        {"the peer begins a block of its own", {'F'}, 0, ANS_FAILED},
        {"a stray byte, then silence", {'x'}, 0, 1},
        {"wait, then silence for a minute", {'<'}, 60000, 1},
        {"no answer in 5 seconds", {}, 5000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer->items.clear();
        int64_t shift = c.shift_ms;
        Bytes answer = c.answer;
        peer->react = [answer, shift](Peer& p, const Item& it) {
            if (!it.is_block)
                return;
            if (!answer.empty())
                p.send(answer);
            // Later than the answer wait's start, which follows the block's last byte.
            if (shift)
                p.at(30, [&p, shift] { p.shift_clock(shift); });
        };
        uint8_t body[3] = {1, 2, 3};
        EXPECT_EQ(SendNextBlock('G', body, 3, 0), c.want);
        EXPECT_EQ(peer->blocks().size(), 1u);
        run_for(20);
        ClearInputBuffer();     // what the peer said after 'F' stays on the line
    }
}

TEST_F(BlockTest, RetryRepeatsDamagedBlocksElevenTimesInAll)
{
    answer_with(*peer, {'c'});
    EXPECT_EQ(SendNextBlockRetry10('G', nullptr, 0, 0), ANS_AGAIN);
    EXPECT_EQ(peer->blocks().size(), 11u);
    EXPECT_EQ(log_count("GET CRC error"), 11);
    EXPECT_TRUE(pauses.empty()) << "a damaged block is sent again at once";
}

TEST_F(BlockTest, RetryPausesAfterEverySilenceAndGivesUpAfterTheEleventh)
{
    peer->react = [](Peer& p, const Item& it) {
        if (it.is_block)
            p.at(30, [&p] { p.shift_clock(5000); });
    };
    EXPECT_EQ(SendNextBlockRetry10('G', nullptr, 0, 0), 1);
    EXPECT_EQ(peer->blocks().size(), 11u);
    EXPECT_EQ(log_count("Timeout!"), 11);
    std::vector<unsigned> want;
    for (int i = 0; i < 11; i++) {
        want.push_back(1000);
        want.push_back(4000);
    }
    EXPECT_EQ(pauses, want);
}

TEST_F(BlockTest, RetrySendsAgainAfterAStrayByteAndStopsAtTheAnswer)
{
    int sends = 0;
    peer->react = [&sends](Peer& p, const Item& it) {
        if (it.is_block)
            p.send(++sends == 1 ? Bytes{'x'} : Bytes{ESC});
    };
    EXPECT_EQ(SendNextBlockRetry10('G', nullptr, 0, 0), ANS_ESC);
    EXPECT_EQ(sends, 2);
    EXPECT_EQ(pauses, (std::vector<unsigned>{1000, 4000}));
}

TEST_F(BlockTest, RetryReturnsAtOnceOnAFinalAnswer)
{
    struct Case { uint8_t answer; uint8_t want; } cases[] = {
        {'F', ANS_FAILED}, {'I', ANS_REFUSED}, {'U', ANS_FAILED}, {ESC, ANS_ESC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        peer->items.clear();
        answer_with(*peer, {c.answer});
        EXPECT_EQ(SendNextBlockRetry10('G', nullptr, 0, 0), c.want);
        EXPECT_EQ(peer->blocks().size(), 1u);
        ClearInputBuffer();
    }
    EXPECT_TRUE(pauses.empty());
}

TEST_F(BlockTest, SendWithoutAPortFails)
{
    ClosePorts();
    EXPECT_EQ(SendNextBlock('C', nullptr, 0, 0), ANS_FAILED);
    EXPECT_EQ(SendNextBlockRetry10('C', nullptr, 0, 0), ANS_FAILED);
    EXPECT_TRUE(peer->items.empty());
}

// ---- receive ----------------------------------------------------------------

namespace {

Bytes with_length(uint16_t length, uint8_t cmd = 'C')
{
    Bytes b = {'F', 'T', 'H', cmd, uint8_t(length >> 8), uint8_t(length)};
    uint16_t crc = crc16(b.data(), 6);
    b.push_back(uint8_t(crc >> 8));
    b.push_back(uint8_t(crc));
    return b;
}

Bytes flipped(Bytes b, size_t at)
{
    b[at] ^= 0x01;
    return b;
}

} // namespace

TEST_F(BlockTest, ReceiveFindsChecksAndDeliversBlocks)
{
    const std::string arg = "\\C:\\DOC\\A.TXT";
    const Bytes big(259, 'x');
    Bytes bad_body = block('G', arg);
    bad_body.back() ^= 0x40;

    struct Case {
        const char* what;
        Bytes line;             // what the peer sends
        uint8_t want;           // result
        std::string body;       // body delivered, when want is a letter
        uint8_t type;           // type byte stored
        const char* message;    // the status line, or null
    } cases[] = {
        {"a command without a body", block('C'), 'C', "", 'H', nullptr},
        {"a command with its argument", block('G', arg), 'G', arg, 'H', nullptr},
        {"the largest body", block('S', std::string(259, 'x')), 'S', std::string(259, 'x'), 'H', nullptr},
        {"two stray bytes before the header", Bytes{0x00, 'F'} + block('D', arg), 'D', arg, 'H',
         "Try to fix header!"},
        {"a body block whatever its type", block('b', "data", 'H'), 'b', "data", 'H', nullptr},
        {"a body block of sequence 0", block('b', "data", 0), 'b', "data", 0, nullptr},
        {"length 9 means no body", with_length(9), 'C', "", 'H', nullptr},
        {"length 10 means no body", with_length(10), 'C', "", 'H', nullptr},
        {"garbage", bytes("hello, world"), RB_CRCERR, "", 'l', "Bad header!"},
        {"a body over the largest", block('G', std::string(260, 'x')), RB_CRCERR, "", 'H', "Header bad"},
        {"a length below 8", with_length(7), RB_CRCERR, "", 'H', "Header bad"},
        {"a command with another type", block('L', arg, 'X'), RB_CRCERR, "", 'X', "Header bad"},
        {"a damaged header", flipped(block('C'), 5), RB_CRCERR, "", 'H', "Bad CRC"},
        {"a damaged body", bad_body, RB_CRCERR, arg, 'H', "BAD CRC of body"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int before = c.message ? log_count(c.message) : 0;
        peer->send(c.line);
        uint8_t buf[300];
        memset(buf, 0xEE, sizeof buf);
        uint32_t len = 0xDEAD;
        uint8_t type = 0;
        EXPECT_EQ(ReceiveNextBlock(buf, 259, &len, &type), c.want);
        EXPECT_EQ(type, c.type);
        if (!c.body.empty() || c.want >= 'A') {
            EXPECT_EQ(len, c.body.size());
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), c.body.size()), c.body);
        }
        if (c.message) {
            EXPECT_EQ(log_count(c.message), before + 1) << c.message;
        }
        // Whatever came before, the next block is read cleanly.
        peer->send(block('C', "next"));
        EXPECT_EQ(ReceiveNextBlock(buf, 259, &len, nullptr), 'C');
        EXPECT_EQ(len, 4u);
    }
}

TEST_F(BlockTest, BadHeaderDrainsUntilTheLineIsQuiet)
{
    // Garbage keeps coming for 450 ms, never 250 ms apart: all of it goes.
    peer->send(bytes("no header in these bytes"));
    for (int ms = 150; ms <= 450; ms += 150)
        peer->send(bytes("more noise"), ms);
    uint8_t buf[300];
    int64_t t0 = pc::monotonic_ns();
    EXPECT_EQ(ReceiveNextBlock(buf, 259, nullptr, nullptr), RB_CRCERR);
    EXPECT_GE(pc::monotonic_ns() - t0, int64_t(450) * 1000000);
    EXPECT_EQ(line->pending(), 0u);
    EXPECT_EQ(log_count("Bad header!"), 1);
    peer->send(block('C'));
    EXPECT_EQ(ReceiveNextBlock(buf, 259, nullptr, nullptr), 'C');
}

TEST_F(BlockTest, BodyAndCrcHaveTimeLimits)
{
    const Bytes full = block('S', pattern(100));
    struct Case {
        const char* what;
        Bytes line;
        int64_t shift_ms;
        uint8_t want;
        const char* message;
    } cases[] = {
        // Header and 10 of 100 body bytes, then 5 seconds of nothing.
        {"a body cut short", Bytes(full.begin(), full.begin() + 18), 5000, RB_TIMEOUT, "Transfer error..."},
        // The whole body, but its CRC never comes within a second.
        {"a body without its CRC", Bytes(full.begin(), full.end() - 2), 1000, RB_CRCERR, "BAD CRC of body"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer->send(c.line);
        int64_t shift = c.shift_ms;
        Peer* p = peer.get();
        peer->at(100, [p, shift] { p->shift_clock(shift); });
        uint8_t buf[300];
        EXPECT_EQ(ReceiveNextBlock(buf, 259, nullptr, nullptr), c.want);
        EXPECT_EQ(log_count(c.message), 1);
    }
}

TEST_F(BlockTest, LineErrorInTheHeaderIsATimeout)
{
    Bytes b = block('C');
    peer->send(Bytes(b.begin(), b.begin() + 3));
    line->push(b[3], pc::LINE_ERR_FRAMING);
    peer->send(Bytes(b.begin() + 4, b.end()));
    uint8_t buf[300] = {0x55};
    EXPECT_EQ(ReceiveNextBlock(buf, 259, nullptr, nullptr), RB_TIMEOUT);
    EXPECT_EQ(buf[0], 0);
    EXPECT_TRUE(logged("Timeout!"));
}

TEST_F(BlockTest, OperatorsStopEndsTheWait)
{
    peer->at(50, [this] { press_esc(); });
    uint8_t buf[300];
    EXPECT_EQ(ReceiveNextBlock(buf, 259, nullptr, nullptr), RB_ABORT);
}

TEST_F(BlockTest, ReceiveWithoutAPortIsRecvErr)
{
    ClosePorts();
    uint8_t buf[300];
    EXPECT_EQ(ReceiveNextBlock(buf, 259, nullptr, nullptr), RB_RECVERR);
}
