// The serial driver on both ends of a null-modem pair of UART models: every
// byte goes WriteComm -> transmit ring -> THR -> cable -> RBR -> receive ring
// -> ReadComm, with RTS/CTS across the cable.
// Groups:
//   Exchange      both directions at once, across two IRQ groups and within one
//   FlowControl   a slow reader holds a fast sender back without losing a byte
//   Faults        an error injected on the cable is reported once, nothing else lost
//
// Divisions: Exchange, FlowControl, Faults.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pc/bus.h"
#include "pc/line_pair.h"
#include "pc/machine.h"
#include "src/hdl/serial.h"
#include "src/hdl/ser_itf.h"
#include "tests/support/fixtures.h"

namespace {

constexpr uint16_t COM1 = 0x3F8, COM2 = 0x2F8, COM3 = 0x3E8;

// Deterministic bytes with no short period, so a lost or doubled byte shows.
std::vector<uint8_t> Noise(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = uint8_t(x);
    }
    return v;
}

using fixtures::ResetDriver;

// The settings the timed byte link passes: 8N1, RTS/CTS, 2048-byte rings.
HCOMM OpenLinkPort(uint16_t base, uint16_t speed = 1152)
{
    HCOMM h = OpenComm(base, nullptr);
    if (!h)
        return nullptr;
    RS_Setup s{};
    s.version = RS_SETUP_VERSION;
    s.size = RS_SETUP_SIZE;
    s.mask = 0xBF;
    s.speed = speed;
    s.dataBits = 3;
    s.hsMode = 5;
    s.txSize = 2048;
    s.rxSize = 2048;
    if (SetupComm(h, &s) != RS_OK) {
        CloseComm(h);
        return nullptr;
    }
    return h;
}

// One end of a transfer: what it still has to send and what it has received.
struct End {
    HCOMM h = nullptr;
    const std::vector<uint8_t>* out = nullptr;
    size_t sent = 0;
    std::vector<uint8_t> in;
    uint16_t firstError = RS_OK;   // the first result other than RS_OK from ReadComm
    int errors = 0;                // how many ReadComm calls failed

    void Send(size_t chunk = 4096)
    {
        if (!out || sent >= out->size())
            return;
        size_t left = out->size() - sent;
        int16_t n = int16_t(left < chunk ? left : chunk);
        uint16_t took = 0;
        ASSERT_EQ(WriteComm(h, out->data() + sent, n, &took, 0), RS_OK);
        sent += took;
    }
    void Receive(int16_t max = 2048)
    {
        uint8_t buf[2048];
        uint16_t n = 0;
        uint16_t r = ReadComm(h, buf, max, &n, 0);
        if (r != RS_OK) {
            if (errors++ == 0)
                firstError = r;
        }
        in.insert(in.end(), buf, buf + n);
    }
};

class Pair : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetDriver();
        pc::machine_init();
        // Character times and the time limits below count model time: the
        // outcome does not depend on the host's load or timers.
        pc::sim_time_start();
    }
    void TearDown() override
    {
        ResetDriver();
        pc::machine_init();
    }

    // Runs both ends until each has received expect bytes or the time is up.
    void Run(End& a, End& b, size_t expect_a, size_t expect_b, int64_t limit_ms = 20000)
    {
        int64_t end = pc::monotonic_ns() + limit_ms * 1'000'000;
        while ((a.in.size() < expect_a || b.in.size() < expect_b) && pc::monotonic_ns() < end) {
            a.Send();
            b.Send();
            a.Receive();
            b.Receive();
            if (HasFatalFailure())
                return;
            pc::idle_wait(1);
        }
    }
};

// ---- Exchange ---------------------------------------------------------------

TEST_F(Pair, BothDirectionsAtOnceAcrossTwoIrqGroups)
{
    auto cable = pc::connect_com_pair(0, 1);
    End a, b;
    a.h = OpenLinkPort(COM1);
    b.h = OpenLinkPort(COM2);
    ASSERT_NE(a.h, nullptr);
    ASSERT_NE(b.h, nullptr);
    std::vector<uint8_t> ab = Noise(300'000, 1), ba = Noise(200'000, 2);
    a.out = &ab;
    b.out = &ba;
    Run(a, b, ba.size(), ab.size());
    EXPECT_EQ(a.errors, 0) << std::hex << a.firstError;
    EXPECT_EQ(b.errors, 0) << std::hex << b.firstError;
    EXPECT_TRUE(b.in == ab);
    EXPECT_TRUE(a.in == ba);
}

TEST_F(Pair, BothDirectionsAtOnceBetweenTwoPortsOfOneGroup)
{
    // COM1 and COM3 share IRQ 4: one entry point serves both ends.
    auto cable = pc::connect_com_pair(0, 2);
    End a, b;
    a.h = OpenLinkPort(COM1);
    b.h = OpenLinkPort(COM3);
    ASSERT_NE(a.h, nullptr);
    ASSERT_NE(b.h, nullptr);
    std::vector<uint8_t> ab = Noise(200'000, 3), ba = Noise(200'000, 4);
    a.out = &ab;
    b.out = &ba;
    Run(a, b, ba.size(), ab.size());
    EXPECT_EQ(a.errors + b.errors, 0);
    EXPECT_TRUE(b.in == ab);
    EXPECT_TRUE(a.in == ba);
    EXPECT_EQ(RS_GroupArray[0].activeCount, 2);
}

// ---- FlowControl ------------------------------------------------------------

// How the receiving side reads: `bite` bytes at most per step, a pause of
// pause_ms after each step (0: only until the next line event), and every
// stall_every bytes a stall of stall_ms without reading at all.
struct Reader {
    int16_t bite;
    int pause_ms;
    size_t stall_every;
    int stall_ms;
};

// A reader slower than the line: the receive ring fills, RTS falls, the far
// UART sees CTS off and holds its transmitter, so nothing is dropped however
// far the sender is ahead.
void SlowReaderLosesNothing(std::shared_ptr<pc::PairCable> cable, size_t total, const Reader& r)
{
    End tx, rx;
    tx.h = OpenLinkPort(COM1);
    rx.h = OpenLinkPort(COM2);
    ASSERT_NE(tx.h, nullptr);
    ASSERT_NE(rx.h, nullptr);
    std::vector<uint8_t> data = Noise(total, 9);
    tx.out = &data;
    int fullRing = 0;  // times the reader found its ring at the RTS margin
    size_t nextStall = r.stall_every;
    int64_t end = pc::monotonic_ns() + 120'000'000'000;
    while (rx.in.size() < total && pc::monotonic_ns() < end) {
        tx.Send();
        if (rx.h->port->rxQueue.count >= 2048 - RX_HS_MARGIN)
            fullRing++;
        rx.Receive(r.bite);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        if (rx.errors)
            break;  // a byte is lost: the count can never be reached
        if (r.stall_every && rx.in.size() >= nextStall) {
            nextStall += r.stall_every;
            // Keep the sender's ring topped up while we do not read.
            for (int64_t until = pc::monotonic_ns() + r.stall_ms * 1'000'000; pc::monotonic_ns() < until;) {
                tx.Send();
                delay(1);
            }
        } else if (r.pause_ms > 0) {
            delay(r.pause_ms);
        } else if (r.pause_ms < 0) {
            pc::idle_wait(1);
        } else {
            pc::pump();
        }
    }
    EXPECT_EQ(rx.errors, 0) << "first error 0x" << std::hex << rx.firstError;
    ASSERT_EQ(rx.in.size(), total);
    EXPECT_TRUE(rx.in == data);
    EXPECT_GT(fullRing, 0);  // the sender really was ahead
    EXPECT_EQ(cable->counters(0).dropped, 0u);
}

TEST_F(Pair, PacedSlowReaderHoldsTheSenderBackWithoutLoss)
{
    // A byte takes its character time at 115200 baud and the interrupt
    // service none, so the outcome is the model's alone. The reader stalls for 500 ms every 64 KiB while the sender keeps its ring
    // full: some 5700 characters could arrive meanwhile, more than the
    // 2048-byte ring holds, so each stall fills it and RTS must hold the
    // sender.
    pc::sim_time_start();
    pc::PairOptions opt;
    opt.paced = true;
    SlowReaderLosesNothing(pc::connect_com_pair(0, 1, opt), 256 << 10, Reader{2048, -1, 64 << 10, 500});
}

TEST_F(Pair, UnpacedSlowReaderHoldsTheSenderBackWithoutLoss)
{
    SlowReaderLosesNothing(pc::connect_com_pair(0, 1), 1 << 20, Reader{256, 0, 0, 0});
}

// ---- Faults -----------------------------------------------------------------

TEST_F(Pair, AFramingErrorOnTheCableIsReportedOnceAndOnlyThatByteIsLost)
{
    auto cable = pc::connect_com_pair(0, 1);
    cable->inject(0, 1000, pc::LINE_ERR_FRAMING);
    End tx, rx;
    tx.h = OpenLinkPort(COM1);
    rx.h = OpenLinkPort(COM2);
    ASSERT_NE(tx.h, nullptr);
    ASSERT_NE(rx.h, nullptr);
    std::vector<uint8_t> data = Noise(5000, 5);
    tx.out = &data;
    int64_t end = pc::monotonic_ns() + 10'000'000'000;
    while (rx.in.size() < data.size() - 1 && pc::monotonic_ns() < end) {
        tx.Send();
        rx.Receive();
        pc::idle_wait(1);
    }
    EXPECT_EQ(rx.errors, 1);
    EXPECT_EQ(rx.firstError, RS_FRAMING);
    std::vector<uint8_t> expect = data;
    expect.erase(expect.begin() + 1000);
    EXPECT_TRUE(rx.in == expect);
}

}  // namespace
