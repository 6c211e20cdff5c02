// The stand-in PC's processor side: port decode, the interrupt flag and the
// vector table, synchronous delivery at calls into the PC, nesting, and the
// idle wait that sleeps in poll() until a descriptor or a deadline.
// Groups:
//   Ports      decode, offsets, replacement, float
//   Flag       disable/enable/save/restore and where interrupts are delivered
//   Nesting    an ISR that enables lets a higher IRQ in; EOI rules
//   Drivers    the edge-triggered PIC with a level UART: a driver that services
//              until IIR is clear loses nothing, one that does not stalls
//   Idle       idle_wait and delay wake on descriptors and deadlines; on
//              simulated time a wait jumps to its end or the next deadline
//   Pump       the sources serviced after a kick, and every few hundred pumps
//              without one, wherever the kick fell
//
// Divisions: Flag, Nesting, Drivers, Idle, Pump.
#include <gtest/gtest.h>

#include <memory>
#include <vector>
#include <unistd.h>

#include "pc/bus.h"
#include "pc/line_pair.h"
#include "pc/machine.h"
#include "pc/pic8259.h"
#include "pc/uart16550.h"

using namespace pc;

namespace {

class Bus : public ::testing::Test {
protected:
    void SetUp() override
    {
        machine_init();
        events.clear();
    }
    void TearDown() override { machine_init(); }
public:
    static std::vector<int> events;   // what the ISRs saw, in order
};
std::vector<int> Bus::events;

struct Regs : PortDevice {
    uint8_t r[4] = {0, 0, 0, 0};
    uint8_t io_read(uint16_t off) override { return r[off]; }
    void io_write(uint16_t off, uint8_t v) override { r[off] = v; }
};

TEST_F(Bus, PortsDecodeByRangeAndFloatElsewhere)
{
    Regs a, b;
    bus_register(0x300, 4, &a);
    outp(0x302, 0x42);
    EXPECT_EQ(a.r[2], 0x42);
    EXPECT_EQ(inp(0x302), 0x42);
    EXPECT_EQ(inp(0x304), 0xFF) << "past the range";
    bus_register(0x302, 2, &b);                      // replaces the upper half
    outp(0x303, 7);
    EXPECT_EQ(b.r[1], 7);
    EXPECT_EQ(a.r[3], 0);
    outp(0x300, 9);
    EXPECT_EQ(a.r[0], 9);
    bus_unregister(&a);
    EXPECT_EQ(inp(0x300), 0xFF);
    EXPECT_EQ(inp(0x303), 7);
    bus_unregister(&b);
}

// ---- Flag -------------------------------------------------------------------

// ISRs of the tests. Each records its IRQ (negative while entered, positive
// when done) and whether the flag was clear on entry, then ends the interrupt.
int g_flag_on_entry = -1;
void Isr4()
{
    g_flag_on_entry = interrupt_flag();
    Bus::events.push_back(4);
    outp(PIC_MASTER_CMD, PIC_OCW2_EOI);
}

TEST_F(Bus, FlagSaveRestoreAndVectors)
{
    EXPECT_TRUE(interrupt_flag());
    uint16_t f = save_flags();
    EXPECT_NE(f, 0);
    disable();
    EXPECT_FALSE(interrupt_flag());
    EXPECT_EQ(save_flags(), 0);
    restore_flags(f);
    EXPECT_TRUE(interrupt_flag());
    disable();
    uint16_t off = save_flags();
    enable();
    restore_flags(off);
    EXPECT_FALSE(interrupt_flag());
    enable();

    EXPECT_EQ(getvect(0x0C), nullptr);
    setvect(0x0C, &Isr4);
    EXPECT_EQ(getvect(0x0C), &Isr4);
    EXPECT_EQ(getvect(300), nullptr);
    setvect(300, &Isr4);                              // out of the table: ignored
}

TEST_F(Bus, DeliveredAtCallsIntoThePcOnlyWhileTheFlagIsSet)
{
    setvect(0x0C, &Isr4);
    outp(PIC_MASTER_DATA, 0xA8);                      // IRQ 4 open
    auto raise = [] { bus_set_irq(4, false); bus_set_irq(4, true); };

    uint16_t saved = save_flags();
    disable();
    raise();
    inp(0x80);
    outp(0x80, 0);
    delay(1);
    pump();
    EXPECT_TRUE(events.empty()) << "nothing while the flag is clear";
    enable();
    EXPECT_EQ(events, std::vector<int>{4});
    EXPECT_EQ(g_flag_on_entry, 0) << "the vector runs with the flag clear";
    EXPECT_TRUE(interrupt_flag()) << "and it is set again afterwards";

    disable();
    raise();
    restore_flags(0);
    EXPECT_EQ(events.size(), 1u) << "restore_flags that keeps the flag clear";
    restore_flags(saved);
    EXPECT_EQ(events.size(), 2u) << "restore_flags that sets it";

    // Each way in with the flag set.
    raise();
    EXPECT_EQ(events.size(), 2u) << "a line change alone runs nothing";
    inp(0x80);
    EXPECT_EQ(events.size(), 3u) << "a port read";
    raise();
    outp(0x80, 0);
    EXPECT_EQ(events.size(), 4u) << "a port write";
    raise();
    delay(0);
    EXPECT_EQ(events.size(), 5u) << "delay";
    raise();
    pump();
    EXPECT_EQ(events.size(), 6u) << "pump, as kbhit and tick reads call it";
    bus_set_irq(4, false);
}

// ---- Nesting ----------------------------------------------------------------

void Isr3()
{
    Bus::events.push_back(3);
    outp(PIC_MASTER_CMD, PIC_OCW2_EOI);
}

void Isr5()
{
    Bus::events.push_back(5);
    outp(PIC_MASTER_CMD, PIC_OCW2_EOI);
}

// Acknowledges first, then lets interrupts in and makes IRQ 3 happen.
void Isr4Nesting()
{
    Bus::events.push_back(-4);
    outp(PIC_MASTER_CMD, PIC_OCW2_EOI);
    enable();
    bus_set_irq(3, true);
    bus_set_irq(3, false);
    inp(0x80);                                        // IRQ 3 runs here, inside
    disable();
    Bus::events.push_back(4);
}

// Leaves its level in service.
void Isr4NoEoi() { Bus::events.push_back(4); }

void Pulse(int irq)
{
    bus_set_irq(irq, true);
    bus_set_irq(irq, false);
}

TEST_F(Bus, NestedInterruptsAndTheInServiceRule)
{
    outp(PIC_MASTER_DATA, 0x00);
    setvect(0x0B, &Isr3);
    setvect(0x0C, &Isr4Nesting);
    setvect(0x0D, &Isr5);
    Pulse(4);
    inp(0x80);
    EXPECT_EQ(events, (std::vector<int>{-4, 3, 4}));
    EXPECT_EQ(pic_isr(0), 0);

    events.clear();
    setvect(0x0C, &Isr4NoEoi);
    Pulse(4);
    inp(0x80);
    Pulse(4);
    Pulse(5);
    inp(0x80);
    EXPECT_EQ(events, std::vector<int>{4}) << "IRQ 4 and 5 wait while 4 is in service";
    Pulse(3);
    inp(0x80);
    EXPECT_EQ(events, (std::vector<int>{4, 3})) << "a higher level still comes";
    outp(PIC_MASTER_CMD, PIC_OCW2_EOI);               // the foreground ends IRQ 4
    EXPECT_EQ(events, (std::vector<int>{4, 3, 4})) << "the second 4, left in service again";
    outp(PIC_MASTER_CMD, PIC_OCW2_EOI);
    EXPECT_EQ(events, (std::vector<int>{4, 3, 4, 5}));
}

TEST_F(Bus, NoVectorGetsTheBiosDefaultEoi)
{
    outp(PIC_MASTER_DATA, 0x00);
    Pulse(5);
    inp(0x80);
    EXPECT_EQ(pic_isr(0), 0) << "nothing left in service";
    setvect(0x0C, &Isr4);
    Pulse(4);
    inp(0x80);
    EXPECT_EQ(events, std::vector<int>{4});
}

// ---- Drivers ----------------------------------------------------------------

// Two minimal receive drivers for a UART at 0x3F8 on IRQ 4. Both acknowledge
// the controller before they service, as the server's driver does.
std::vector<uint8_t> g_rx;
void ServiceUntilClear()
{
    outp(PIC_MASTER_DATA, uint8_t(inp(PIC_MASTER_DATA) | 0x10));
    outp(PIC_MASTER_CMD, PIC_OCW2_EOI);
    enable();
    while (!(inp(0x3F8 + UART_IIR) & IIR_NO_INT))
        if (inp(0x3F8 + UART_LSR) & LSR_DR) g_rx.push_back(inp(0x3F8 + UART_RBR));
    disable();
    outp(PIC_MASTER_DATA, uint8_t(inp(PIC_MASTER_DATA) & ~0x10));
}
void ServiceOnce()
{
    outp(PIC_MASTER_CMD, PIC_OCW2_EOI);
    if (!(inp(0x3F8 + UART_IIR) & IIR_NO_INT))
        g_rx.push_back(inp(0x3F8 + UART_RBR));
}

TEST_F(Bus, EdgeTriggeredPicWithLevelUart)
{
    struct Case { const char* name; IntVector isr; bool all; };
    for (Case c : {Case{"services until IIR is clear", &ServiceUntilClear, true},
                   Case{"services one event", &ServiceOnce, false}}) {
        machine_init();
        g_rx.clear();
        auto peer = std::make_shared<ScriptPeer>();
        attach_line(0, ScriptPeer::line(peer));
        setvect(0x0C, c.isr);
        outp(0x3F8 + UART_FCR, FCR_ENABLE);
        outp(0x3F8 + UART_MCR, MCR_RTS | MCR_OUT2);
        outp(0x3F8 + UART_IER, IER_RDI);
        outp(PIC_MASTER_DATA, 0xA8);
        std::vector<uint8_t> sent;
        for (int i = 0; i < 100; i++) sent.push_back(uint8_t(i));
        // Bytes come in bursts while the driver runs, and between them.
        for (int burst = 0; burst < 10; burst++) {
            peer->push(std::vector<uint8_t>(sent.begin() + burst * 10, sent.begin() + burst * 10 + 10));
            for (int i = 0; i < 50; i++) inp(0x80);
        }
        if (c.all) {
            EXPECT_EQ(g_rx, sent) << c.name;
        } else {
            // The second byte refills the FIFO while the line is still high: no
            // new edge, and the model's interrupt is lost for good.
            EXPECT_LT(g_rx.size(), 3u) << c.name;
            EXPECT_TRUE(com_uart(0)->irq_asserted());
        }
    }
}

// ---- Idle -------------------------------------------------------------------

struct PipeSource : EventSource {
    int fd[2] = {-1, -1};
    int64_t deadline = INT64_MAX;
    int services = 0;
    PipeSource() { EXPECT_EQ(pipe(fd), 0); }
    ~PipeSource() override { close(fd[0]); close(fd[1]); }
    void collect(std::vector<pollfd>& fds, int64_t* d) override
    {
        fds.push_back(pollfd{fd[0], POLLIN, 0});
        if (deadline < *d) *d = deadline;
    }
    void service(int64_t now) override
    {
        services++;
        if (now >= deadline) deadline = INT64_MAX;
    }
    std::vector<pollfd> told;                // what the last wait's poll() said of ours
    void polled(const pollfd* fds, size_t n) override { told.assign(fds, fds + n); }
};

TEST_F(Bus, IdleWaitWakesOnDescriptorOrDeadline)
{
    PipeSource src;
    bus_add_source(&src);
    int64_t t0 = monotonic_ns();
    idle_wait(30);
    int64_t waited = monotonic_ns() - t0;
    EXPECT_GE(waited, 30'000'000) << "nothing happened: the whole time";

    ASSERT_EQ(write(src.fd[1], "x", 1), 1);
    t0 = monotonic_ns();
    idle_wait(5000);
    EXPECT_LT(monotonic_ns() - t0, 2'000'000'000) << "a ready descriptor ends the wait";
    char c;
    ASSERT_EQ(read(src.fd[0], &c, 1), 1);

    src.deadline = monotonic_ns() + 10'000'000;
    int before = src.services;
    t0 = monotonic_ns();
    idle_wait(5000);
    EXPECT_GE(monotonic_ns() - t0, 9'000'000);
    EXPECT_LT(monotonic_ns() - t0, 2'000'000'000) << "the source's deadline ends the wait";
    EXPECT_GT(src.services, before);
    EXPECT_EQ(src.deadline, INT64_MAX) << "and it was serviced after it";
    bus_remove_source(&src);
}

TEST_F(Bus, EachSourceHearsWhatThePollSaidOfItsOwnDescriptors)
{
    PipeSource quiet, ready;
    bus_add_source(&quiet);
    bus_add_source(&ready);
    ASSERT_EQ(write(ready.fd[1], "x", 1), 1);
    idle_wait(5000);
    ASSERT_EQ(quiet.told.size(), 1u);
    EXPECT_EQ(quiet.told[0].fd, quiet.fd[0]);
    EXPECT_EQ(quiet.told[0].revents, 0);
    ASSERT_EQ(ready.told.size(), 1u);
    EXPECT_EQ(ready.told[0].fd, ready.fd[0]);
    EXPECT_EQ(ready.told[0].revents, POLLIN);
    bus_remove_source(&ready);
    bus_remove_source(&quiet);
}

TEST_F(Bus, DelayServesInterruptsWhileItWaits)
{
    auto peer = std::make_shared<ScriptPeer>();
    attach_line(0, ScriptPeer::line(peer));
    static int64_t got_at;
    got_at = 0;
    setvect(0x0C, [] {
        outp(PIC_MASTER_CMD, PIC_OCW2_EOI);
        while (inp(0x3F8 + UART_LSR) & LSR_DR) inp(0x3F8 + UART_RBR);
        got_at = monotonic_ns();
    });
    outp(0x3F8 + UART_MCR, MCR_RTS | MCR_OUT2);
    outp(0x3F8 + UART_IER, IER_RDI);
    outp(PIC_MASTER_DATA, 0xA8);
    int64_t t0 = monotonic_ns();
    peer->push('d', LINE_ERR_NONE, t0 + 10'000'000);
    delay(40);
    int64_t t1 = monotonic_ns();
    ASSERT_NE(got_at, 0);
    EXPECT_GE(got_at, t0 + 10'000'000);
    EXPECT_LT(got_at, t1) << "inside the delay, not after it";
    EXPECT_GE(t1 - t0, 40'000'000);
}

// Simulated time: code takes none, a wait jumps to the first of its end and
// the sources' deadlines, and the time of day moves with it.
TEST_F(Bus, SimulatedTimeMovesOnlyByWaits)
{
    sim_time_start();
    PipeSource src;
    bus_add_source(&src);
    int64_t t0 = monotonic_ns();
    int64_t wall0 = wall_clock_ms();
    for (int i = 0; i < 1000; i++) inp(0x80);
    EXPECT_EQ(monotonic_ns(), t0) << "port accesses take no time";
    idle_wait(30);
    EXPECT_EQ(monotonic_ns() - t0, 30'000'000) << "nothing happened: the whole time";
    src.deadline = monotonic_ns() + 7'000'000;
    idle_wait(5000);
    EXPECT_EQ(monotonic_ns() - t0, 37'000'000) << "the source's deadline ends the wait";
    EXPECT_EQ(src.deadline, INT64_MAX) << "and it was serviced then";
    delay(10);
    sim_advance(3'000'000);
    EXPECT_EQ(monotonic_ns() - t0, 50'000'000);
    EXPECT_EQ(wall_clock_ms() - wall0, 50);
    bus_remove_source(&src);
    bus_reset();
    EXPECT_FALSE(sim_time_on()) << "the host's clock again";
}

TEST_F(Bus, IdleWaitLooksBeforeSleepingAfterAnInterrupt)
{
    outp(PIC_MASTER_DATA, 0x00);
    setvect(0x0C, &Isr4);
    Pulse(4);
    inp(0x80);                                        // delivered: the caller has news
    ASSERT_EQ(events, std::vector<int>{4});
    int64_t t0 = monotonic_ns();
    idle_wait(2000);
    EXPECT_LT(monotonic_ns() - t0, 1'000'000'000) << "no sleep with news not yet looked at";
    t0 = monotonic_ns();
    idle_wait(30);
    EXPECT_GE(monotonic_ns() - t0, 30'000'000) << "the next wait sleeps";
}

// A pause for the bytes to leave that began while a transmission ran ends
// when the driver turns the transmit interrupt off; delay() itself runs its
// whole time whatever the transmitters do.
TEST_F(Bus, PauseForTheTransmitterEndsWhenItGoesIdle)
{
    auto peer = std::make_shared<ScriptPeer>();
    attach_line(0, ScriptPeer::line(peer));
    // The transmitter runs (THRI on) until a byte arrives: then its driver
    // turns the transmit interrupt off, as one does when its queue drained.
    setvect(0x0C, [] {
        outp(PIC_MASTER_CMD, PIC_OCW2_EOI);
        while (!(inp(0x3F8 + UART_IIR) & IIR_NO_INT))
            if (inp(0x3F8 + UART_LSR) & LSR_DR) {
                inp(0x3F8 + UART_RBR);
                outp(0x3F8 + UART_IER, IER_RDI);
            }
    });
    outp(0x3F8 + UART_MCR, MCR_RTS | MCR_OUT2);
    outp(0x3F8 + UART_IER, IER_RDI | IER_THRI);
    outp(PIC_MASTER_DATA, 0xA8);
    int64_t t0 = monotonic_ns();
    peer->push('x', LINE_ERR_NONE, t0 + 10'000'000);
    delay_until_tx_idle(2000);
    int64_t took = monotonic_ns() - t0;
    EXPECT_GE(took, 10'000'000);
    EXPECT_LT(took, 1'000'000'000);
    t0 = monotonic_ns();
    delay_until_tx_idle(30);
    EXPECT_GE(monotonic_ns() - t0, 30'000'000) << "after the transmission ended: the whole time";

    // Once more with delay(): the transmitter goes idle inside it, and it goes on.
    outp(0x3F8 + UART_IER, IER_RDI | IER_THRI);
    t0 = monotonic_ns();
    peer->push('y', LINE_ERR_NONE, t0 + 10'000'000);
    delay(200);
    EXPECT_EQ(inp(0x3F8 + UART_IER), IER_RDI) << "the transmitter went idle during the delay";
    EXPECT_GE(monotonic_ns() - t0, 200'000'000) << "delay() waits its whole time";
}

// ---- Pump -------------------------------------------------------------------

// A device that kicks the pump from inside an access, as a cable does when a
// byte written fills it: every source, or the one it names, as a cable names
// the model at its far end.
struct KickingRegs : Regs {
    EventSource* named = nullptr;
    void io_write(uint16_t off, uint8_t v) override
    {
        Regs::io_write(off, v);
        bus_kick(named);
    }
};

TEST_F(Bus, SourcesAreServicedAfterAKickAndEveryFewHundredPumps)
{
    Regs r;
    KickingRegs k;
    bus_register(0x300, 4, &r);
    bus_register(0x310, 4, &k);
    PipeSource src;
    bus_add_source(&src);
    auto serviced = [&](int accesses) {
        int before = src.services;
        for (int i = 0; i < accesses; i++) inp(0x300);
        return src.services - before;
    };
    // The count goes on from where a kick left it: neither at every pump nor never.
    auto counting = [&] {
        EXPECT_LE(serviced(100), 1);
        for (int round = 0; round < 3; round++)
            EXPECT_GE(serviced(1000), 1) << "round " << round;
    };
    // Each kick, then the call that serves it: the access after it, the pump
    // after the access that kicked, the pump it came before.
    struct Case { const char* kick; void (*make)(); };
    for (Case c : {Case{"before an access", [] { bus_kick(); inp(0x300); }},
                   Case{"during an access", [] { outp(0x310, 1); }},
                   Case{"before a pump outside an access", [] { bus_kick(); pump(); }}}) {
        SCOPED_TRACE(c.kick);
        int before = src.services;
        c.make();
        EXPECT_GT(src.services, before) << "served at once";
        counting();
    }
    SCOPED_TRACE("after a reset, whose first call is no access");
    bus_reset();
    bus_register(0x300, 4, &r);
    bus_add_source(&src);
    int before = src.services;
    pump();
    EXPECT_GT(src.services, before);
    counting();
    bus_remove_source(&src);
}

// A source that removes another when serviced.
struct RemovingSource : PipeSource {
    EventSource* victim = nullptr;
    void service(int64_t now) override
    {
        PipeSource::service(now);
        if (victim) bus_remove_source(victim);
    }
};

TEST_F(Bus, ANamedKickServicesThatSourceAtOnceAndTheOthersAtTheirTurn)
{
    Regs r;
    KickingRegs k;
    bus_register(0x300, 4, &r);
    bus_register(0x310, 4, &k);
    RemovingSource a;
    PipeSource b;
    bus_add_source(&a);
    bus_add_source(&b);
    k.named = &a;
    // The kick, then the call that serves it, as for a kick that names none.
    struct Case { const char* kick; bool before; void (*call)(); };
    for (Case c : {Case{"before an access", true, [] { inp(0x300); }},
                   Case{"during an access", false, [] { outp(0x310, 1); }},
                   Case{"before a pump outside an access", true, [] { pump(); }}}) {
        SCOPED_TRACE(c.kick);
        idle_wait(0);                    // the clock's turn just passed: the next is far
        int a0 = a.services, b0 = b.services;
        if (c.before) bus_kick(&a);
        c.call();
        EXPECT_EQ(a.services, a0 + 1) << "the named source, served at once";
        EXPECT_EQ(b.services, b0) << "the other one waits";
        for (int i = 0; i < 1000; i++) inp(0x300);
        EXPECT_GE(b.services, b0 + 1) << "at the clock's turn";
    }

    SCOPED_TRACE("a kick that names none, and a source removed before its kicked turn");
    idle_wait(0);
    int a0 = a.services, b0 = b.services;
    bus_kick();
    inp(0x300);
    EXPECT_EQ(a.services, a0 + 1);
    EXPECT_EQ(b.services, b0 + 1);
    a.victim = &b;
    bus_kick(&a);
    bus_kick(&b);
    inp(0x300);
    EXPECT_EQ(a.services, a0 + 2);
    EXPECT_EQ(b.services, b0 + 1) << "removed by the source served before it";
    a.victim = nullptr;
    bus_add_source(&b);
    idle_wait(0);
    b0 = b.services;
    bus_kick(&b);
    bus_remove_source(&b);
    inp(0x300);
    EXPECT_EQ(b.services, b0) << "removed after its kick";
    bus_remove_source(&a);
}

TEST_F(Bus, ResetStartsFromScratch)
{
    Regs r;
    bus_register(0x300, 4, &r);
    PipeSource src;
    bus_add_source(&src);
    setvect(0x0C, &Isr4);
    disable();
    bus_reset();
    EXPECT_EQ(inp(0x300), 0xFF);
    EXPECT_EQ(getvect(0x0C), nullptr);
    EXPECT_TRUE(interrupt_flag());
    int before = src.services;
    idle_wait(0);
    EXPECT_EQ(src.services, before) << "the source is gone";
    EXPECT_EQ(inp(PIC_MASTER_DATA), 0xB8) << "the controllers are at their boot state";
}

} // namespace
