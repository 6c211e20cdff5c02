// The UART model, driven through the port bus with a scripted peer on its
// connector. The IRQ stays masked at the PIC, so nothing is delivered and each
// test reads the registers as a polling driver would.
// Groups:
//   Registers   divisor latch, line format to the line, scratch per variant
//   Interrupts  IIR in priority order and what clears each source; OUT2 gating
//   Fifo        enable bits, trigger levels, time-out, resets, overrun
//   Transmit    THRE/TEMT with a line that cannot take the byte
//   Twins       bytes through a line's spans against bytes by call, both ways
//   Modem       DTR/RTS out, MSR in with deltas, loopback
//   Receive     RTS holds the line back; one byte at a time when unpaced
//
// Divisions: Registers, Interrupts, Fifo, Transmit, Twins, Modem, Receive.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "pc/bus.h"
#include "pc/line_pair.h"
#include "pc/machine.h"
#include "pc/pic8259.h"
#include "pc/uart16550.h"

using namespace pc;

namespace {

constexpr uint16_t BASE = 0x3F8;

class Uart : public ::testing::Test {
protected:
    void SetUp() override { Build(UartVariant::U16550); }
    void TearDown() override { machine_init(); }

    void Build(UartVariant v)
    {
        machine_init();
        sim_time_start();                          // character times are model time
        u = add_uart(BASE, 4, v);
        peer = std::make_shared<ScriptPeer>();
        u->attach(ScriptPeer::line(peer));
    }
    uint8_t In(uint16_t off) { return inp(uint16_t(BASE + off)); }
    void Out(uint16_t off, uint8_t v) { outp(uint16_t(BASE + off), v); }
    uint8_t Iir() { return In(UART_IIR) & (IIR_ID_MASK | IIR_NO_INT); }
    // What a line of the given speed would show after the rest of the setup.
    void Program(uint16_t divisor, uint8_t lcr)
    {
        Out(UART_LCR, LCR_DLAB);
        Out(UART_DLL, uint8_t(divisor));
        Out(UART_DLM, uint8_t(divisor >> 8));
        Out(UART_LCR, lcr);
    }

    Uart16550* u = nullptr;
    std::shared_ptr<ScriptPeer> peer;
};

// ---- Registers --------------------------------------------------------------

TEST_F(Uart, DivisorLatchSetsTheLineSpeedAndFormat)
{
    struct Case { uint16_t divisor; uint8_t lcr; uint32_t baud; };
    for (Case c : {Case{1, 0x03, 115200}, Case{12, 0x03, 9600}, Case{48, 0x1B, 2400}, Case{0x0180, 0x07, 300}}) {
        Program(c.divisor, c.lcr);
        EXPECT_EQ(u->divisor(), c.divisor);
        EXPECT_EQ(peer->baud(), c.baud);
        EXPECT_EQ(peer->lcr(), c.lcr);
        // With DLAB set, offsets 0 and 1 read the latch back.
        Out(UART_LCR, uint8_t(c.lcr | LCR_DLAB));
        EXPECT_EQ(In(UART_DLL), uint8_t(c.divisor));
        EXPECT_EQ(In(UART_DLM), uint8_t(c.divisor >> 8));
        Out(UART_LCR, c.lcr);
        EXPECT_EQ(In(UART_LCR), c.lcr);
    }
    // DLAB clear: offset 1 is IER again (4 bits), offset 0 the data registers.
    Out(UART_IER, 0xFF);
    EXPECT_EQ(In(UART_IER), 0x0F);
}

TEST_F(Uart, ScratchRegisterPerVariant)
{
    struct Case { UartVariant v; uint8_t expect; };
    for (Case c : {Case{UartVariant::U16550, 0xAA}, Case{UartVariant::U16450, 0xAA}, Case{UartVariant::U8250, 0xFF}}) {
        Build(c.v);
        Out(UART_SCR, 0xAA);
        EXPECT_EQ(In(UART_SCR), c.expect);
    }
}

TEST_F(Uart, UnmappedPortsFloatHigh)
{
    EXPECT_EQ(inp(0x3F0), 0xFF);
    machine_init();
    // A COM port the machine builds answers; nothing attached means no inputs.
    EXPECT_EQ(inp(0x2F8 + UART_MSR) & 0xF0, 0);
}

// ---- Interrupts -------------------------------------------------------------

// One state of each source, cleared in the order the priorities give.
TEST_F(Uart, IirShowsSourcesInPriorityOrderAndEachClearsAsSpecified)
{
    Out(UART_MCR, MCR_RTS | MCR_OUT2);
    ModemInputs in;
    in.cts = false;
    peer->set_inputs(in);
    In(UART_MSR);                                  // start without deltas
    peer->push('x', LINE_ERR_FRAMING);
    pump();
    in.cts = true;
    peer->set_inputs(in);
    pump();
    EXPECT_EQ(Iir(), IIR_NO_INT) << "nothing enabled";
    Out(UART_IER, IER_RDI | IER_THRI | IER_RLSI | IER_MSI);
    EXPECT_TRUE(u->irq_asserted());

    EXPECT_EQ(Iir(), IIR_RLSI);
    uint8_t lsr = In(UART_LSR);                    // clears the line status source
    EXPECT_EQ(lsr & (LSR_DR | LSR_FE), LSR_DR | LSR_FE);
    EXPECT_EQ(Iir(), IIR_RDI);
    EXPECT_EQ(In(UART_RBR), 'x');                  // pops: the data source goes
    EXPECT_EQ(Iir(), IIR_THRI);
    EXPECT_EQ(Iir(), IIR_MSI) << "reading IIR while it shows THRE acknowledges it";
    uint8_t msr = In(UART_MSR);
    EXPECT_EQ(msr & (MSR_CTS | MSR_DCTS), MSR_CTS | MSR_DCTS);
    EXPECT_EQ(Iir(), IIR_NO_INT);
    EXPECT_EQ(In(UART_MSR) & MSR_DELTAS, 0) << "deltas cleared by the read";
    EXPECT_FALSE(u->irq_asserted());

    // A THR write takes the THRE source away until the byte has moved on.
    Out(UART_IER, 0);
    Out(UART_IER, IER_THRI);
    EXPECT_EQ(Iir(), IIR_THRI) << "enabling THRI with THR empty raises it at once";
    peer->set_accepting(false);
    Out(UART_THR, 1);                              // into the shift register
    EXPECT_EQ(Iir(), IIR_THRI) << "THR emptied into TSR: a new THRE event";
    Out(UART_THR, 2);                              // stays in THR: the line is busy
    EXPECT_EQ(Iir(), IIR_NO_INT);
    peer->set_accepting(true);
    pump();
    EXPECT_EQ(Iir(), IIR_THRI);
    EXPECT_EQ(peer->take_sent(), (std::vector<uint8_t>{1, 2}));
}

TEST_F(Uart, Out2GatesTheInterruptLine)
{
    Out(UART_IER, IER_THRI);
    EXPECT_EQ(Iir(), IIR_THRI);
    Out(UART_IER, 0);
    Out(UART_IER, IER_THRI);
    EXPECT_FALSE(u->irq_asserted()) << "pending but OUT2 off";
    EXPECT_EQ(pic_irr(0) & 0x10, 0);
    Out(UART_MCR, MCR_OUT2);
    EXPECT_TRUE(u->irq_asserted());
    EXPECT_NE(pic_irr(0) & 0x10, 0) << "the rising edge is latched even while masked";
    Out(UART_MCR, 0);
    EXPECT_FALSE(u->irq_asserted());
}

TEST_F(Uart, TwoModelsShareAnIrqLine)
{
    Uart16550* other = add_uart(0x3E8, 4, UartVariant::U16550);
    disable();                                     // acknowledge by hand below
    outp(PIC_MASTER_DATA, 0xA8);                   // IRQ 4 open
    Out(UART_MCR, MCR_OUT2);
    outp(0x3E8 + UART_MCR, MCR_OUT2);
    Out(UART_IER, IER_THRI);
    outp(0x3E8 + UART_IER, IER_THRI);
    EXPECT_TRUE(u->irq_asserted());
    EXPECT_TRUE(other->irq_asserted());
    EXPECT_EQ(pic_acknowledge(), 0x0C);
    pic_eoi_irq(4);
    Iir();                                         // the first model's THRE acknowledged
    EXPECT_FALSE(u->irq_asserted());
    EXPECT_EQ(pic_acknowledge(), -1) << "the second model still holds the line: no new edge";
    inp(0x3E8 + UART_IIR);
    EXPECT_FALSE(other->irq_asserted());
    Out(UART_IER, 0);
    Out(UART_IER, IER_THRI);
    EXPECT_EQ(pic_acknowledge(), 0x0C) << "low, then high again: a new edge";
    enable();
}

// ---- Fifo -------------------------------------------------------------------

TEST_F(Uart, FifoEnableBitsPerVariant)
{
    struct Case { UartVariant v; uint8_t iir_fifo; };
    for (Case c : {Case{UartVariant::U16550, IIR_FIFO_ON}, Case{UartVariant::U16450, 0}, Case{UartVariant::U8250, 0}}) {
        Build(c.v);
        EXPECT_EQ(In(UART_IIR) & IIR_FIFO_ON, 0);
        Out(UART_FCR, FCR_ENABLE | FCR_CLEAR_RX | FCR_CLEAR_TX);
        EXPECT_EQ(In(UART_IIR) & IIR_FIFO_ON, c.iir_fifo);
        Out(UART_FCR, 0);
        EXPECT_EQ(In(UART_IIR) & IIR_FIFO_ON, 0);
    }
}

TEST_F(Uart, TriggerLevelAndCharacterTimeout)
{
    Program(1, 0x03);
    Out(UART_MCR, MCR_RTS | MCR_OUT2);
    Out(UART_IER, IER_RDI);
    peer->set_wire(true);                          // bytes arrive on their own time
    struct Case { uint8_t fcr; int trigger; };
    for (Case c : {Case{0x00, 1}, Case{0x40, 4}, Case{0x80, 8}, Case{0xC0, 14}}) {
        Out(UART_FCR, uint8_t(FCR_ENABLE | FCR_CLEAR_RX | c.fcr));
        peer->push(std::vector<uint8_t>(size_t(c.trigger - 1), 'a'));
        pump();
        EXPECT_EQ(u->rx_fifo_count(), c.trigger - 1);
        if (c.trigger > 1) {
            EXPECT_EQ(Iir(), IIR_NO_INT) << "below the trigger level " << c.trigger;
        }
        peer->push('b');
        pump();
        EXPECT_EQ(Iir(), IIR_RDI) << "at the trigger level " << c.trigger;
    }
    // Below the trigger, 4 character times (about 350 us at 115200) without
    // traffic give the time-out; reading a byte clears it.
    Out(UART_FCR, FCR_ENABLE | FCR_CLEAR_RX | 0xC0);
    peer->push({1, 2, 3});
    pump();
    EXPECT_EQ(Iir(), IIR_NO_INT);
    for (int i = 0; i < 100 && Iir() != IIR_CTI; i++)
        idle_wait(1);
    EXPECT_EQ(Iir(), IIR_CTI);
    EXPECT_EQ(In(UART_RBR), 1);
    EXPECT_EQ(Iir(), IIR_NO_INT);
    // The receive reset empties the FIFO.
    Out(UART_FCR, FCR_ENABLE | FCR_CLEAR_RX);
    EXPECT_EQ(In(UART_LSR) & LSR_DR, 0);
}

TEST_F(Uart, OverrunKeepsTheFifoOrOverwritesTheHoldingRegister)
{
    Out(UART_MCR, MCR_RTS);
    peer->set_wire(true);
    Out(UART_FCR, FCR_ENABLE);
    std::vector<uint8_t> seventeen;
    for (int i = 0; i < 17; i++) seventeen.push_back(uint8_t(i));
    peer->push(seventeen);
    pump();
    uint8_t lsr = In(UART_LSR);
    EXPECT_EQ(lsr & (LSR_OE | LSR_DR), LSR_OE | LSR_DR);
    EXPECT_EQ(In(UART_LSR) & LSR_OE, 0) << "cleared by the read";
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(In(UART_RBR), i) << "the FIFO keeps the first 16";
    EXPECT_EQ(In(UART_LSR) & LSR_DR, 0);

    Build(UartVariant::U16450);
    Out(UART_MCR, MCR_RTS);
    peer->set_wire(true);
    peer->push({'a', 'b'});
    pump();
    EXPECT_NE(In(UART_LSR) & LSR_OE, 0);
    EXPECT_EQ(In(UART_RBR), 'b') << "the 16450 overwrites its holding register";
}

TEST_F(Uart, ErrorsShowWhenTheirByteReachesTheHead)
{
    Out(UART_MCR, MCR_RTS);
    peer->set_wire(true);
    Out(UART_FCR, FCR_ENABLE);
    peer->push('g');
    peer->push('p', LINE_ERR_PARITY);
    peer->push('k');
    pump();
    uint8_t lsr = In(UART_LSR);
    EXPECT_EQ(lsr & LSR_ERRORS, 0);
    EXPECT_NE(lsr & LSR_FIFO_ERR, 0) << "an error waits somewhere in the FIFO";
    EXPECT_EQ(In(UART_RBR), 'g');
    EXPECT_EQ(In(UART_LSR) & LSR_ERRORS, LSR_PE);
    EXPECT_EQ(In(UART_RBR), 'p');
    lsr = In(UART_LSR);
    EXPECT_EQ(lsr & (LSR_ERRORS | LSR_FIFO_ERR), 0);
    EXPECT_EQ(In(UART_RBR), 'k');
}

// ---- Transmit ---------------------------------------------------------------

TEST_F(Uart, BusyLineKeepsTheTransmitterBusy)
{
    auto lsr = [&] { return In(UART_LSR) & (LSR_THRE | LSR_TEMT); };
    EXPECT_EQ(lsr(), LSR_THRE | LSR_TEMT);
    peer->set_accepting(false);
    Out(UART_THR, 'a');
    EXPECT_EQ(lsr(), LSR_THRE) << "THR free, the shift register still holds 'a'";
    Out(UART_THR, 'b');
    EXPECT_EQ(lsr(), 0);
    Out(UART_THR, 'c');                            // no FIFO: the write is lost
    EXPECT_TRUE(peer->sent().empty());
    peer->set_accepting(true);
    pump();
    EXPECT_EQ(lsr(), LSR_THRE | LSR_TEMT);
    EXPECT_EQ(peer->take_sent(), (std::vector<uint8_t>{'a', 'b'}));

    // With the FIFO on, 16 bytes wait behind the shift register.
    Out(UART_FCR, FCR_ENABLE);
    peer->set_accepting(false);
    for (int i = 0; i < 18; i++) Out(UART_THR, uint8_t(i));
    EXPECT_EQ(u->tx_fifo_count(), 16);
    peer->set_accepting(true);
    pump();
    std::vector<uint8_t> sent = peer->take_sent();
    ASSERT_EQ(sent.size(), 17u);
    for (int i = 0; i < 17; i++) EXPECT_EQ(sent[size_t(i)], i);

    // The transmit reset drops what waits in the FIFO.
    peer->set_accepting(false);
    for (int i = 0; i < 4; i++) Out(UART_THR, uint8_t(i));
    Out(UART_FCR, FCR_ENABLE | FCR_CLEAR_TX);
    EXPECT_EQ(u->tx_fifo_count(), 0);
    EXPECT_EQ(lsr(), LSR_THRE);
}

// ---- Twins ------------------------------------------------------------------

// A host-like line that takes every byte and hands over every byte sent to
// it: by call only, or through spans it lends (by call once a span is used up).
class TwinLine : public Line {
public:
    TwinLine(bool lend_spans, const ModemInputs* in) : spans_(lend_spans), in_(in)
    {
        tx_.drain = TxDrain::Ask;
        rx_.next = rx_.end = arrived_;
        if (lend_spans) {
            tx_.next = room_;
            tx_.end = room_ + sizeof room_;
            lend(&rx_, &tx_);
        }
    }
    void arrive(const std::vector<uint8_t>& bytes)
    {
        if (!spans_) {
            queue_.insert(queue_.end(), bytes.begin(), bytes.end());
            return;
        }
        ASSERT_LE(arrived_n_ + bytes.size(), sizeof arrived_);
        for (uint8_t b : bytes) arrived_[arrived_n_++] = b;
        rx_.end = arrived_ + arrived_n_;
    }
    std::vector<uint8_t> sent()
    {
        take_room();
        return sent_;
    }
    void collect(std::vector<pollfd>&, bool, bool, int64_t*) override {}
    bool read_byte(uint8_t* byte, uint8_t* err) override
    {
        *err = LINE_ERR_NONE;
        if (queue_.empty()) return false;
        *byte = queue_.front();
        queue_.erase(queue_.begin());
        return true;
    }
    size_t rx_buffered() const override { return queue_.size(); }
    bool write_byte(uint8_t byte) override
    {
        take_room();
        sent_.push_back(byte);
        return true;
    }
    void set_modem(bool, bool) override {}
    ModemInputs modem() override { return *in_; }
    std::string describe() const override { return "twin"; }

private:
    void take_room()
    {
        if (!spans_) return;
        sent_.insert(sent_.end(), room_, tx_.next);
        tx_.next = room_;
    }
    bool spans_;
    uint8_t room_[64];
    uint8_t arrived_[1 << 16];
    size_t arrived_n_ = 0;
    TxSpan tx_;
    RxSpan rx_;
    std::vector<uint8_t> sent_, queue_;
    const ModemInputs* in_;
};

// Bytes through the spans a line lends take shorter paths through the model
// than bytes handed over by call. Two models, one on each kind of line, get
// the same accesses, arrivals and services in a random order; after each,
// both must show the same IIR, interrupt line and value read, whatever else
// is pending, and in the end both sent the same bytes. The accesses go to the
// models directly, not through the bus, so that no pump comes between the
// two models' turns.
TEST(UartTwins, SpansAndCallsShowTheSameRegistersAndInterruptLine)
{
    machine_init();
    sim_time_start();
    ModemInputs in;
    Uart16550* model[2] = {add_uart(0x3F8, 4, UartVariant::U16550), add_uart(0x2F8, 3, UartVariant::U16550)};
    TwinLine* line[2];
    for (int i = 0; i < 2; i++) {
        auto l = std::make_unique<TwinLine>(i == 0, &in);
        line[i] = l.get();
        model[i]->attach(std::move(l));
    }
    std::mt19937 rng(17);
    auto pick = [&](unsigned n) { return unsigned(rng() % n); };
    uint8_t mcr = MCR_DTR | MCR_RTS | MCR_OUT2;
    uint8_t byte = 0;
    size_t arrived = 0;
    for (int step = 0; step < 100000; step++) {
        unsigned op = pick(16);
        uint8_t ier = uint8_t(pick(16)), err = pick(4) == 0 ? LINE_ERR_FRAMING : LINE_ERR_NONE;
        uint8_t fcr = pick(2) ? uint8_t(FCR_ENABLE | pick(4) << 6) : 0;
        bool refifo = pick(8) == 0;
        if (op == 8) mcr ^= pick(2) ? MCR_OUT2 : 0;
        if (op == 9) in.cts = !in.cts;
        if (op == 12 && pick(4) == 0) {              // the far end sends a few bytes
            std::vector<uint8_t> bytes(1 + pick(16));
            for (auto& b : bytes) b = uint8_t(rng());
            for (TwinLine* l : line) l->arrive(bytes);
            arrived += bytes.size();
        }
        if (op == 13) sim_advance(pick(4) ? 100'000 : 5'000'000);   // a time-out, now and then
        uint8_t got[2] = {};
        for (int i = 0; i < 2; i++) {
            Uart16550* u = model[i];
            switch (op) {
            case 0: case 1: case 2: got[i] = u->io_read(UART_IIR); break;   // the driver's loop
            case 3: got[i] = u->io_read(UART_LSR); break;
            case 4: got[i] = u->io_read(UART_MSR); break;
            case 5: case 6: u->io_write(UART_THR, byte); break;
            case 7: u->io_write(UART_IER, ier); break;
            case 8: case 9: u->io_write(UART_MCR, mcr); break;          // MCR also rereads the inputs
            case 10: u->receive(byte, err); break;
            case 11: if (refifo) u->io_write(UART_FCR, fcr); break;
            case 13: u->service(monotonic_ns()); break;                  // the pump's turn
            default: got[i] = u->io_read(UART_RBR); break;
            }
        }
        if (op == 5 || op == 6) byte++;
        ASSERT_EQ(got[0], got[1]) << "step " << step << ", access " << op;
        ASSERT_EQ(model[0]->peek_iir(), model[1]->peek_iir()) << "step " << step << ", access " << op;
        ASSERT_EQ(model[0]->irq_asserted(), model[1]->irq_asserted()) << "step " << step;
    }
    EXPECT_EQ(line[0]->sent(), line[1]->sent());
    EXPECT_GT(line[0]->sent().size(), 3000u);
    EXPECT_GT(arrived, 5000u);
    machine_init();
}

TEST_F(Uart, NoLineAttachedIsADisconnectedConnector)
{
    machine_init();
    uint16_t com2 = 0x2F8;
    outp(com2 + UART_MCR, MCR_DTR | MCR_RTS);
    EXPECT_EQ(inp(com2 + UART_MSR) & 0xF0, 0) << "no CTS, DSR, DCD or RI";
    outp(com2 + UART_THR, 'z');
    EXPECT_EQ(inp(com2 + UART_LSR) & (LSR_THRE | LSR_TEMT | LSR_DR), LSR_THRE | LSR_TEMT);
}

// ---- Modem ------------------------------------------------------------------

TEST_F(Uart, ModemOutputsAndInputsWithDeltas)
{
    struct Out_ { uint8_t mcr; bool dtr, rts; };
    for (Out_ c : {Out_{0, false, false}, Out_{MCR_DTR, true, false}, Out_{MCR_RTS, false, true},
                   Out_{MCR_DTR | MCR_RTS | MCR_OUT1 | MCR_OUT2, true, true}}) {
        Out(UART_MCR, c.mcr);
        EXPECT_EQ(In(UART_MCR), c.mcr);
        EXPECT_EQ(peer->dtr(), c.dtr);
        EXPECT_EQ(peer->rts(), c.rts);
    }

    ModemInputs in;
    in.cts = in.dsr = in.dcd = false;
    in.ri = true;
    peer->set_inputs(in);
    In(UART_MSR);
    In(UART_MSR);
    struct Step { bool cts, dsr, dcd, ri; uint8_t msr; };
    // RI reports only its trailing edge (TERI); the others every change.
    for (Step s : {Step{true, false, false, true, MSR_CTS | MSR_RI | MSR_DCTS},
                   Step{true, true, false, false, MSR_CTS | MSR_DSR | MSR_DDSR | MSR_TERI},
                   Step{true, true, false, true, MSR_CTS | MSR_DSR | MSR_RI},
                   Step{false, true, true, true, MSR_DSR | MSR_RI | MSR_DCD | MSR_DCTS | MSR_DDCD}}) {
        in.cts = s.cts; in.dsr = s.dsr; in.dcd = s.dcd; in.ri = s.ri;
        peer->set_inputs(in);
        EXPECT_EQ(In(UART_MSR), s.msr);
        EXPECT_EQ(In(UART_MSR), s.msr & 0xF0);
    }
}

TEST_F(Uart, LoopbackTurnsTheModelOnItself)
{
    Out(UART_MCR, MCR_LOOP | MCR_DTR | MCR_RTS | MCR_OUT1 | MCR_OUT2);
    EXPECT_FALSE(peer->dtr());
    EXPECT_FALSE(peer->rts()) << "the connector's outputs go inactive";
    EXPECT_EQ(In(UART_MSR) & 0xF0, MSR_CTS | MSR_DSR | MSR_RI | MSR_DCD);
    peer->push('p');
    Out(UART_THR, 0x5A);
    EXPECT_EQ(In(UART_LSR) & LSR_DR, LSR_DR);
    EXPECT_EQ(In(UART_RBR), 0x5A);
    EXPECT_TRUE(peer->sent().empty()) << "nothing reaches the wire";
    EXPECT_EQ(peer->pending(), 1u) << "nothing is taken from it";
    Out(UART_MCR, MCR_RTS);
    EXPECT_TRUE(peer->rts());
    pump();
    EXPECT_EQ(In(UART_RBR), 'p');
}

// ---- Receive ----------------------------------------------------------------

TEST_F(Uart, RtsOffTakesNothingAndUnpacedFillsOneByteAtATime)
{
    Out(UART_FCR, FCR_ENABLE);
    peer->push({1, 2, 3, 4, 5});
    for (int i = 0; i < 200; i++) pump();
    EXPECT_EQ(u->rx_fifo_count(), 0);
    EXPECT_EQ(peer->pending(), 5u) << "RTS off: the peer is held back";
    Out(UART_MCR, MCR_RTS);
    for (int i = 0; i < 200; i++) pump();
    EXPECT_EQ(u->rx_fifo_count(), 1) << "one byte into an empty FIFO, no refill to 16";
    Out(UART_MCR, 0);
    EXPECT_EQ(In(UART_RBR), 1);
    for (int i = 0; i < 200; i++) pump();
    EXPECT_EQ(u->rx_fifo_count(), 0) << "RTS dropped after the read: nothing more came";
    Out(UART_MCR, MCR_RTS);
    std::vector<uint8_t> got;
    while (In(UART_LSR) & LSR_DR) got.push_back(In(UART_RBR));
    EXPECT_EQ(got, (std::vector<uint8_t>{2, 3, 4, 5}));
}

TEST_F(Uart, TimedArrivalsWaitForTheirTime)
{
    Out(UART_MCR, MCR_RTS);
    int64_t t = monotonic_ns() + 3'000'000;
    peer->push('t', LINE_ERR_NONE, t);
    pump();
    EXPECT_EQ(In(UART_LSR) & LSR_DR, 0);
    while (monotonic_ns() < t + 1'000'000 && !(In(UART_LSR) & LSR_DR))
        idle_wait(5);
    EXPECT_GE(monotonic_ns(), t);
    EXPECT_EQ(In(UART_RBR), 't');
}

} // namespace
