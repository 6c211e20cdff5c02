// LOWLVLIO and the transport calls, over the real driver with a scripted peer
// on COM1.
//   LinkState: not connected, connect and its settings, a failed set-up,
//              close twice.
//   LinkReceive: long runs through the 2048-byte ring, time limits (250 ms,
//              none, 60 s, 0, across midnight), a line error, keys while
//              waiting, the operator's stop.
//   LinkSend: runs larger than the ring, a peer that holds CTS off, the
//              discarding of pending output and input.
//
// Divisions: state, receive, send.
#include <gtest/gtest.h>
#include <ctime>
#include "pc/bios.h"
#include "pc/machine.h"
#include "pc/uart16550.h"
#include "src/gui_util.h"
#include "src/lowlvlio.h"
#include "src/sertrans.h"
#include "tests/support/proto_link.h"

using namespace proto;

namespace {

class LinkTest_ : public LinkTest {};
using LinkReceive = LinkTest_;
using LinkSend = LinkTest_;

class LinkState : public LinkTest {
public:
    LinkState() { open_link = false; }
};

int64_t ms_since(int64_t t0) { return (pc::monotonic_ns() - t0) / 1000000; }


} // namespace

// ---- state ------------------------------------------------------------------

TEST_F(LinkState, NotConnectedEveryCallFailsQuietly)
{
    EXPECT_FALSE(Connected());
    EXPECT_FALSE(SerialConnected());
    uint8_t buf[8] = {1, 2, 3};
    EXPECT_EQ(TimedSendBytes(buf, 3, 1000), LL_TXFAIL);
    EXPECT_EQ(TimedSendBytes(buf, 0, 1000), LL_TXFAIL);     // even for nothing
    EXPECT_EQ(TimedSendChar('x', 1000), LL_TXFAIL);
    EXPECT_EQ(SerialSendChar('x'), LL_TXFAIL);
    uint32_t count = 5;
    EXPECT_EQ(TimedReceiveBytes(buf, &count, 1000), LL_RXFAIL);
    EXPECT_EQ(count, 0u);
    count = 0;
    EXPECT_EQ(TimedReceiveBytes(buf, &count, 1000), LL_OK);  // nothing asked, nothing missing
    EXPECT_EQ(TimedReceiveChar(buf, 1000), LL_RXFAIL);
    ClearInputBuffer();
    ClearOutputBuffer();
    SerialSendFlush();
    SerialCloseConnection();
    EXPECT_FALSE(logged("Not connected"));
}

TEST_F(LinkState, ConnectAppliesTheSettingsAndKeepsTheFirstSpeed)
{
    ASSERT_TRUE(SerialConnect(0x3F8, 1152, 0));
    HCOMM first = hSerialPort;
    pc::Uart16550* u = pc::com_uart(0);
    EXPECT_EQ(u->baud(), 115200u);
    EXPECT_EQ(u->peek_lcr() & 0x3F, 0x03) << "8 data bits, no parity, one stop bit";
    EXPECT_TRUE(u->peek_mcr() & pc::MCR_RTS) << "RTS/CTS handshake raises RTS";

    EXPECT_TRUE(SerialConnect(0x3F8, 96, 0));
    EXPECT_EQ(hSerialPort, first);
    EXPECT_EQ(u->baud(), 115200u);
}

TEST_F(LinkState, FailedSetUpLeavesTheLinkClosedForAFreshTry)
{
    EXPECT_FALSE(SerialConnect(0x3F8, 500, 0));     // 500 does not divide the clock
    EXPECT_FALSE(Connected());
    EXPECT_FALSE(SerialConnect(0x1234, 1152, 0));   // no UART there
    EXPECT_FALSE(Connected());
    EXPECT_TRUE(SerialConnect(0x3F8, 96, 0));
    EXPECT_EQ(pc::com_uart(0)->baud(), 9600u);
}

TEST_F(LinkState, CloseTwiceReportsOnce)
{
    ASSERT_TRUE(SerialConnect(0x3F8, 1152, 0));
    SerialCloseConnection();
    EXPECT_FALSE(Connected());
    SerialCloseConnection();
    EXPECT_EQ(log_count(" Not connected"), 1);
    EXPECT_TRUE(SerialConnect(0x3F8, 1152, 0)) << "the port was released";
}

TEST_F(LinkState, CloseLetsTheLastRepliesLeaveFirst)
{
    // The command loop answers ABORT and closes at once: the answer must not
    // die in the transmit queue or the UART's FIFO.
    ASSERT_TRUE(SerialConnect(0x3F8, 1152, 0));
    Bytes last = pattern(40);
    EXPECT_EQ(TimedSendBytes(last.data(), uint16_t(last.size()), 1000), LL_OK);
    EXPECT_EQ(SerialSendChar(27), LL_OK);
    SerialCloseConnection();
    last.push_back(27);
    EXPECT_EQ(peer->received, last);
}

// ---- receive ----------------------------------------------------------------

TEST_F(LinkReceive, LongRunComesThroughTheRing)
{
    Bytes data = pattern(5000);
    peer->send(data);
    Bytes got(6000, 0);
    uint32_t count = 5000 | 0x10000;       // only the low 16 bits count
    EXPECT_EQ(TimedReceiveBytes(got.data(), &count, 5000), LL_OK);
    EXPECT_EQ(count, 5000u);
    got.resize(5000);
    EXPECT_EQ(got, data);
}

TEST_F(LinkReceive, TimeLimitsEndTheWait)
{
    struct Case {
        const char* what;
        int32_t timeout;
        int send_after_ms;      // the peer sends 100 of the 200 bytes asked for then; -1 never
        int64_t shift_ms;       // and moves the clock this far 100 ms after the start
        int want;
        uint32_t want_count;
    } cases[] = {
        {"250 ms, half of it comes", 250, 0, 0, LL_RXFAIL, 100},
        {"no limit: waits for the rest", -1, 0, 0, LL_OK, 200},
        {"60 s pass", 60000, 0, 60000, LL_RXFAIL, 100},
        {"0: no attempt at all", 0, 0, 0, LL_RXFAIL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearInputBuffer();
        peer->send(pattern(100));
        if (c.timeout < 0)
            peer->send(pattern(100), 300);
        if (c.shift_ms) {
            int64_t s = c.shift_ms;
            Peer* p = peer.get();
            peer->at(100, [p, s] { p->shift_clock(s); });
        }
        run_for(20);            // the first bytes are in the ring before the call
        uint8_t buf[200];
        uint32_t count = 200;
        int64_t t0 = pc::monotonic_ns();
        EXPECT_EQ(TimedReceiveBytes(buf, &count, c.timeout), c.want);
        EXPECT_EQ(count, c.want_count);
        if (c.timeout == 250) {
            EXPECT_GE(ms_since(t0), 250 - 55) << "the limit holds to one 55 ms step";
        }
        if (c.timeout < 0) {
            EXPECT_GE(ms_since(t0), 250);
        }
        run_for(20);
    }
}

TEST_F(LinkReceive, WaitAcrossMidnightEndsAtTheNextCheck)
{
    // Put the clock 300 ms before midnight: the tick count then restarts at 0
    // and the distance to the start reading is most of a day.
    int64_t wall_ms = pc::wall_clock_ms();     // the time of day the BIOS clock follows
    time_t now = time_t(wall_ms / 1000);
    tm local;
    localtime_r(&now, &local);
    int64_t tod_ms = (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) * 1000 + wall_ms % 1000;
    peer->shift_clock(86400000 - 300 - tod_ms);
    uint8_t b;
    int64_t t0 = pc::monotonic_ns();
    EXPECT_EQ(TimedReceiveChar(&b, 60000), LL_RXFAIL);
    EXPECT_LT(ms_since(t0), 10000);
}

TEST_F(LinkReceive, LineErrorFailsTheReadAndIsGoneAfterwards)
{
    peer->send(bytes("12345"));
    line->push('x', pc::LINE_ERR_FRAMING);
    peer->send(bytes("67890"));
    run_for(20);
    uint8_t buf[16];
    uint32_t count = 16;
    EXPECT_EQ(TimedReceiveBytes(buf, &count, 1000), LL_RXFAIL);
    EXPECT_EQ(count, 0u) << "bytes that came with the failure are not counted";
    peer->send(bytes("ok"));
    count = 2;
    EXPECT_EQ(TimedReceiveBytes(buf, &count, 1000), LL_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "ok");
}

TEST_F(LinkReceive, KeysAreServedWhileWaitingAndStopEndsIt)
{
    ndeb = 3;                       // below the highest level, so + has room
    uint16_t level = ndeb;
    Peer* p = peer.get();
    peer->at(50, [] { pc::bios_push_key('+'); });
    peer->send(bytes("abc"), 150);
    uint8_t buf[10];
    uint32_t count = 3;
    EXPECT_EQ(TimedReceiveBytes(buf, &count, -1), LL_OK);
    EXPECT_EQ(ndeb, level + 1) << "the + key was served during the wait";

    p->send(bytes("de"));
    p->at(100, [this] { press_esc(); });
    count = 10;
    EXPECT_EQ(TimedReceiveBytes(buf, &count, -1), LL_USERSTOP);
    EXPECT_EQ(count, 10u) << "the count stays as it was given";
    EXPECT_EQ(TimedSendChar('x', 1000), LL_OK) << "a send that need not wait does not ask";
}

// ---- send -------------------------------------------------------------------

TEST_F(LinkSend, RunLargerThanTheRingGoesOutWhole)
{
    Bytes data = pattern(5000);
    EXPECT_EQ(TimedSendBytes(data.data(), uint16_t(data.size()), 5000), LL_OK);
    run_for(100);
    EXPECT_EQ(peer->received, data);
}

TEST_F(LinkSend, PeerHoldingCtsOffRunsOutTheTime)
{
    line->set_cts(false);
    Bytes data = pattern(5000);
    int64_t t0 = pc::monotonic_ns();
    EXPECT_EQ(TimedSendBytes(data.data(), uint16_t(data.size()), 300), LL_TXFAIL);
    EXPECT_GE(ms_since(t0), 300 - 55);
    EXPECT_LT(peer->received.size(), 20u) << "nothing beyond what was in flight";
    EXPECT_EQ(TimedSendBytes(data.data(), 10, 0), LL_TXFAIL) << "timeout 0: no attempt";
    peer->at(100, [this] { press_esc(); });
    EXPECT_EQ(TimedSendBytes(data.data(), 100, -1), LL_USERSTOP) << "no limit: only the stop ends it";

    // Flow resumes when the peer is ready: what was queued goes out.
    line->set_cts(true);
    run_for(200);
    EXPECT_EQ(peer->received.size(), 2048u) << "the ring's worth that was taken";
}

TEST_F(LinkSend, FlushDiscardsPendingOutputAndClearDiscardsInput)
{
    line->set_cts(false);
    Bytes data = pattern(1000);
    EXPECT_EQ(TimedSendBytes(data.data(), 1000, 1000), LL_OK) << "queued, not sent";
    SerialSendFlush();
    line->set_cts(true);
    run_for(100);
    EXPECT_LT(peer->received.size(), 20u);

    peer->send(bytes("stale input"));
    run_for(50);
    ClearInputBuffer();
    uint8_t b;
    EXPECT_EQ(TimedReceiveChar(&b, 100), LL_RXFAIL);
}
