// The in-process null-modem cable between two UART models (COM1 and COM2),
// driven by polling their registers.
// Groups:
//   Wiring    DTR to DSR and DCD, RTS to CTS, both ways, with deltas
//   Bytes     both directions; RTS off holds the bytes in the cable and the
//             far transmitter stalls, nothing is lost
//   Paced     character time from the programmed divisor; no burst after a
//             stall of the host; a receiver that does not read overruns
// Everything runs on simulated time.
//   Faults    seeded injection is reproducible and counted; one-shot faults
//             land on the byte they name; a break arrives as a break
//
// Divisions: Wiring, Bytes, Paced, Faults.
#include <gtest/gtest.h>

#include <vector>

#include "pc/bus.h"
#include "pc/line_pair.h"
#include "pc/machine.h"
#include "pc/uart16550.h"

using namespace pc;

namespace {

constexpr uint16_t A = 0x3F8, B = 0x2F8;

class Pair : public ::testing::Test {
protected:
    void SetUp() override { Make(PairOptions{}); }
    void TearDown() override { machine_init(); }

    void Make(const PairOptions& o)
    {
        machine_init();
        // Simulated time: character times are exact and the time limits of
        // the loops below count model time, whatever the host's load or the
        // finesse of its timers.
        sim_time_start();
        cable = connect_com_pair(0, 1, o);
        for (uint16_t base : {A, B}) Program(base, 1);
    }
    static void Program(uint16_t base, uint16_t divisor, uint8_t lcr = 0x03)
    {
        outp(base + UART_LCR, LCR_DLAB);
        outp(base + UART_DLL, uint8_t(divisor));
        outp(base + UART_DLM, uint8_t(divisor >> 8));
        outp(base + UART_LCR, lcr);
        outp(base + UART_MCR, MCR_DTR | MCR_RTS);
    }
    // Sends as a polling driver would: each byte once THR is free. Gives up
    // when the transmitter stays busy for limit_ms; returns the bytes written.
    static size_t Send(uint16_t base, const std::vector<uint8_t>& bytes, int limit_ms = 2000)
    {
        size_t n = 0;
        for (uint8_t b : bytes) {
            int64_t end = monotonic_ns() + int64_t(limit_ms) * 1000000;
            while (!(inp(base + UART_LSR) & LSR_THRE)) {
                if (monotonic_ns() > end) return n;
                idle_wait(1);
            }
            outp(base + UART_THR, b);
            n++;
        }
        return n;
    }
    struct Got { uint8_t byte; uint8_t lsr; };
    // Reads what arrives until want bytes came or limit_ms passed.
    static std::vector<Got> Receive(uint16_t base, size_t want, int limit_ms = 2000)
    {
        std::vector<Got> got;
        int64_t end = monotonic_ns() + int64_t(limit_ms) * 1000000;
        while (got.size() < want && monotonic_ns() < end) {
            uint8_t lsr = inp(base + UART_LSR);
            if (lsr & LSR_DR) {
                got.push_back(Got{inp(base + UART_RBR), lsr});
            } else {
                idle_wait(1);
            }
        }
        return got;
    }
    // Sends out from one end while reading at the other, as two polling
    // drivers would; ends when everything has arrived or after limit_ms.
    static std::vector<Got> Transfer(uint16_t from, uint16_t to, const std::vector<uint8_t>& out,
                                     int limit_ms = 2000)
    {
        std::vector<Got> got;
        size_t sent = 0;
        int64_t end = monotonic_ns() + int64_t(limit_ms) * 1000000;
        while (got.size() < out.size() && monotonic_ns() < end) {
            bool busy = false;
            if (sent < out.size() && (inp(from + UART_LSR) & LSR_THRE)) {
                outp(from + UART_THR, out[sent++]);
                busy = true;
            }
            uint8_t lsr = inp(to + UART_LSR);
            if (lsr & LSR_DR) {
                got.push_back(Got{inp(to + UART_RBR), lsr});
                busy = true;
            }
            if (!busy) idle_wait(1);
        }
        return got;
    }
    static std::vector<uint8_t> Bytes(const std::vector<Got>& g)
    {
        std::vector<uint8_t> v;
        for (auto& x : g) v.push_back(x.byte);
        return v;
    }
    static std::vector<uint8_t> Counting(size_t n)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 7 + 1);
        return v;
    }

    std::shared_ptr<PairCable> cable;
};

// ---- Wiring -----------------------------------------------------------------

TEST_F(Pair, NullModemWiringBothWays)
{
    struct Case { uint16_t from, to; uint8_t mcr; uint8_t msr; };
    for (Case c : {Case{A, B, 0, 0}, Case{A, B, MCR_DTR, MSR_DSR | MSR_DCD}, Case{A, B, MCR_RTS, MSR_CTS},
                   Case{B, A, MCR_DTR | MCR_RTS, MSR_DSR | MSR_DCD | MSR_CTS}, Case{B, A, MCR_OUT1, 0}}) {
        outp(c.from + UART_MCR, c.mcr);
        inp(c.to + UART_MSR);                         // take the deltas
        EXPECT_EQ(inp(c.to + UART_MSR) & 0xF0, c.msr) << std::hex << "mcr " << int(c.mcr);
    }
    outp(A + UART_MCR, MCR_DTR | MCR_RTS);
    inp(B + UART_MSR);
    outp(A + UART_MCR, MCR_DTR);
    EXPECT_EQ(inp(B + UART_MSR), MSR_DSR | MSR_DCD | MSR_DCTS) << "RTS falling shows as a CTS delta";
}

// ---- Bytes ------------------------------------------------------------------

TEST_F(Pair, BytesBothWays)
{
    for (bool fifo : {false, true}) {
        for (uint16_t base : {A, B}) outp(base + UART_FCR, fifo ? FCR_ENABLE : 0);
        std::vector<uint8_t> ab = Counting(300), ba = Counting(77);
        EXPECT_EQ(Bytes(Transfer(A, B, ab)), ab) << "fifo " << fifo;
        EXPECT_EQ(Bytes(Transfer(B, A, ba)), ba) << "fifo " << fifo;
    }
    EXPECT_EQ(cable->counters(0).sent, 600u);
    EXPECT_EQ(cable->counters(0).delivered, 600u);
    EXPECT_EQ(cable->counters(1).delivered, 154u);
}

TEST_F(Pair, RtsOffHoldsTheBytesInTheCableAndStallsTheSender)
{
    outp(B + UART_MCR, MCR_DTR);                      // B not ready
    std::vector<uint8_t> out = Counting(40);
    size_t sent = Send(A, out, 50);
    // The cable fills, then A's shift register and holding register wait.
    EXPECT_EQ(sent, PAIR_WIRE_BYTES + 2);
    EXPECT_EQ(cable->in_flight(0), PAIR_WIRE_BYTES);
    EXPECT_EQ(inp(A + UART_LSR) & (LSR_THRE | LSR_TEMT), 0);
    EXPECT_TRUE(Receive(B, 1, 20).empty()) << "nothing taken while RTS is off";
    outp(B + UART_MCR, MCR_DTR | MCR_RTS);
    std::vector<Got> got = Receive(B, sent);
    auto rest = Transfer(A, B, std::vector<uint8_t>(out.begin() + long(sent), out.end()));
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(Bytes(got), out);
    for (auto& g : got) EXPECT_EQ(g.lsr & LSR_ERRORS, 0);
}

// ---- Paced ------------------------------------------------------------------

TEST_F(Pair, PacedAtTheProgrammedCharacterTime)
{
    PairOptions o;
    o.paced = true;
    Make(o);
    struct Case { uint16_t divisor; uint8_t lcr; int bits; };
    // 57600 8N1 and 38400 7E2: 10 and 11 bits a character.
    for (Case c : {Case{2, 0x03, 10}, Case{3, 0x1E, 11}}) {
        Program(A, c.divisor, c.lcr);
        Program(B, c.divisor, c.lcr);
        int64_t char_ns = int64_t(c.bits) * 1000000000 / (115200 / c.divisor);
        std::vector<uint8_t> out = Counting(20);
        for (auto& b : out) b &= 0x7F;
        int64_t t0 = monotonic_ns();
        auto got = Transfer(A, B, out);
        int64_t took = monotonic_ns() - t0;
        EXPECT_EQ(Bytes(got), out);
        // The transmitter may be credited up to one character it had just
        // finished, so n bytes take at least n - 1 character times.
        EXPECT_GE(took, int64_t(out.size() - 1) * char_ns) << "divisor " << c.divisor;
        // TEMT only once the last character has gone out.
        outp(A + UART_THR, 0x55);
        EXPECT_EQ(inp(A + UART_LSR) & LSR_TEMT, 0);
        int64_t t1 = monotonic_ns();
        while (!(inp(A + UART_LSR) & LSR_TEMT)) idle_wait(1);
        EXPECT_GE(monotonic_ns() - t1, char_ns - 100000);
        Receive(B, 1);
    }
}

TEST_F(Pair, PacedNoBurstAfterAHostStallButAFullFifoOverruns)
{
    PairOptions o;
    o.paced = true;
    Make(o);
    outp(B + UART_FCR, FCR_ENABLE);
    outp(B + UART_MCR, MCR_DTR);                      // hold them in the cable
    ASSERT_EQ(Send(A, Counting(PAIR_WIRE_BYTES)), PAIR_WIRE_BYTES);
    sim_advance(20'000'000);                          // the host is away for 200 characters
    outp(B + UART_MCR, MCR_DTR | MCR_RTS);
    inp(B + UART_LSR);
    EXPECT_LE(com_uart(1)->rx_fifo_count(), 2) << "bytes come a character time apart from now";

    // A receiver that keeps RTS on and does not read: the 17th character overruns.
    auto got_first = Receive(B, PAIR_WIRE_BYTES);
    ASSERT_EQ(com_uart(1)->overruns(), 0u);
    EXPECT_EQ(Bytes(got_first), Counting(PAIR_WIRE_BYTES));
    std::vector<uint8_t> out = Counting(20);
    ASSERT_EQ(Send(A, out), out.size());
    int64_t end = monotonic_ns() + 1000000000;
    while (com_uart(1)->overruns() < 4 && monotonic_ns() < end) idle_wait(1);
    EXPECT_EQ(com_uart(1)->overruns(), 4u);
    uint8_t lsr = inp(B + UART_LSR);
    EXPECT_EQ(lsr & (LSR_OE | LSR_DR), LSR_OE | LSR_DR);
    auto got = Receive(B, 16);
    EXPECT_EQ(Bytes(got), std::vector<uint8_t>(out.begin(), out.begin() + 16)) << "the FIFO kept the first 16";
}

// ---- Faults -----------------------------------------------------------------

TEST_F(Pair, SeededFaultsAreReproducibleAndCounted)
{
    PairOptions o;
    o.seed = 42;
    o.bit_error_rate = 0.05;
    o.drop_rate = 0.02;
    o.framing_rate = 0.03;
    o.break_rate = 0.01;
    std::vector<uint8_t> out = Counting(1000);
    auto run = [&](uint64_t seed) {
        o.seed = seed;
        Make(o);
        Program(A, 1, 0x1B);                          // 8E1: bit errors show as parity errors
        Program(B, 1, 0x1B);
        // Dropped bytes never come: the transfer ends on its time limit.
        return Transfer(A, B, out, 300);
    };
    auto first = run(42);
    PairCounters c = cable->counters(0);
    auto again = run(42);
    auto other = run(43);

    ASSERT_EQ(first.size(), again.size());
    for (size_t i = 0; i < first.size(); i++) {
        EXPECT_EQ(first[i].byte, again[i].byte) << i;
        EXPECT_EQ(first[i].lsr & LSR_ERRORS, again[i].lsr & LSR_ERRORS) << i;
    }
    EXPECT_NE(Bytes(first), Bytes(other)) << "another seed, another pattern";

    EXPECT_EQ(c.sent, out.size());
    EXPECT_EQ(c.delivered + c.dropped, out.size());
    EXPECT_EQ(first.size(), c.delivered);
    EXPECT_GT(c.dropped, 0u);
    EXPECT_GT(c.bit_errors, 0u);
    EXPECT_GT(c.framing, 0u);
    EXPECT_GT(c.breaks, 0u);
    size_t pe = 0, fe = 0, bi = 0;
    for (auto& g : first) {
        pe += (g.lsr & LSR_PE) != 0;
        fe += (g.lsr & LSR_FE) != 0;
        bi += (g.lsr & LSR_BI) != 0;
    }
    EXPECT_EQ(bi, c.breaks);
    EXPECT_EQ(fe, c.framing);
    EXPECT_LE(pe, c.bit_errors) << "a bit error on a break character shows as the break";
    EXPECT_GT(pe, 0u);
}

TEST_F(Pair, OneShotFaultsLandOnTheNamedByteAndBreaksArrive)
{
    cable->inject(0, 5, LINE_ERR_FRAMING);
    cable->inject(0, 7, LINE_ERR_NONE, true);
    std::vector<uint8_t> out = Counting(10);
    auto got = Transfer(A, B, out, 100);
    ASSERT_EQ(got.size(), 9u);
    for (size_t i = 0; i < got.size(); i++) {
        size_t sent_index = i < 7 ? i : i + 1;      // byte 7 never arrived
        EXPECT_EQ(got[i].byte, out[sent_index]);
        EXPECT_EQ(got[i].lsr & LSR_FE, sent_index == 5 ? LSR_FE : 0) << i;
    }
    EXPECT_EQ(cable->counters(0).dropped, 1u);

    outp(A + UART_LCR, 0x03 | LCR_SBC);
    auto brk = Receive(B, 1);
    outp(A + UART_LCR, 0x03);
    ASSERT_EQ(brk.size(), 1u);
    EXPECT_EQ(brk[0].byte, 0);
    EXPECT_EQ(brk[0].lsr & LSR_BI, LSR_BI);
    EXPECT_EQ(cable->counters(0).breaks, 1u);
    EXPECT_TRUE(Receive(B, 1, 10).empty()) << "one break character per break";
}

} // namespace
