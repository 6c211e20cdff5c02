// The serial driver against one UART model whose far end is a scripted peer:
// real register traffic through the bus, the PIC and the interrupt service.
// Groups:
//   Open        slots, refusals, the scratch-register test
//   Setup       divisors, FIFO detection, refusals and what they leave behind
//   Vectors     the shared IRQ 4 entry point, the PIC operations
//   Rings       wrap at exactly size, full rings, direct mode
//   Handshake   RTS/CTS at the ring margin, the modes' may-send tests, turn-around
//   Errors      line errors and drops as ReadComm reports them
//   Operations  time-outs, purge, callbacks, escape functions, last error
//
// Divisions: Open, Setup, Vectors, Rings, Handshake, Errors, Operations.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "pc/bus.h"
#include "pc/line_pair.h"
#include "pc/machine.h"
#include "pc/pic8259.h"
#include "pc/uart16550.h"
#include "src/hdl/serial.h"
#include "src/hdl/ser_itf.h"
#include "tests/support/fixtures.h"

namespace {

constexpr uint16_t COM1 = 0x3F8, COM2 = 0x2F8, COM3 = 0x3E8, COM4 = 0x2E8;
constexpr int IRQ4_VECTOR = 0x0C;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 0)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(i * 7 + seed);
    return v;
}

// Serves interrupts in 1 ms steps until pred holds or ms have passed.
bool WaitUntil(const std::function<bool()>& pred, int ms = 2000)
{
    for (int i = 0; i < ms; i++) {
        if (pred())
            return true;
        delay(1);
    }
    return pred();
}

void Settle(int ms = 20) { delay(ms); }

using fixtures::ResetDriver;

RS_Setup LinkSetup(uint16_t speed = 1152, int16_t hs = 5, uint16_t tx = 2048, uint16_t rx = 2048)
{
    RS_Setup s{};
    s.version = RS_SETUP_VERSION;
    s.size = RS_SETUP_SIZE;
    s.mask = 0xBF;
    s.speed = speed;
    s.dataBits = 3;
    s.hsMode = hs;
    s.txSize = tx;
    s.rxSize = rx;
    return s;
}

RS_Port* PortOf(HCOMM h) { return h->port; }

class Driver : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetDriver();
        pc::machine_init();
        pc::sim_time_start();  // character times and time limits are model time
        peer = std::make_shared<pc::ScriptPeer>();
        pc::attach_line(0, pc::ScriptPeer::line(peer));
    }
    void TearDown() override
    {
        ResetDriver();
        pc::machine_init();
    }

    // COM1 open and set up; fails the test otherwise.
    HCOMM Open(const RS_Setup& s = LinkSetup())
    {
        uint16_t err = 0;
        HCOMM h = OpenComm(COM1, &err);
        EXPECT_NE(h, nullptr);
        EXPECT_EQ(err, RS_OK);
        if (h) {
            EXPECT_EQ(SetupComm(h, &s), RS_OK);
        }
        return h;
    }
    // Modes other than 5 leave RTS alone; the model takes nothing while it is off.
    void RaiseRts(HCOMM h) { ASSERT_EQ(EscapeCommFunction(h, 5, 0, nullptr), RS_OK); }

    uint8_t Reg(uint16_t off) { return pc::com_uart(0)->io_read(off); }
    pc::Uart16550* Uart() { return pc::com_uart(0); }

    std::vector<uint8_t> ReadAll(HCOMM h, size_t want, int ms = 2000)
    {
        std::vector<uint8_t> got;
        WaitUntil([&] {
            uint8_t buf[512];
            uint16_t n = 0;
            ReadComm(h, buf, sizeof buf, &n, 0);
            got.insert(got.end(), buf, buf + n);
            return got.size() >= want;
        }, ms);
        return got;
    }

    std::shared_ptr<pc::ScriptPeer> peer;
};

// ---- Open -------------------------------------------------------------------

TEST_F(Driver, OpenRefusesASecondOpenAndUnknownAddresses)
{
    uint16_t err = 0;
    HCOMM h = OpenComm(COM1, &err);
    ASSERT_EQ(h, &pOpenInfo[0]);
    EXPECT_EQ(err, RS_OK);
    EXPECT_EQ(PortOf(h)->slot, 1);
    EXPECT_EQ(PortOf(h)->hsMode, -2);

    EXPECT_EQ(OpenComm(COM1, &err), nullptr);
    EXPECT_EQ(err, RS_ALREADYOPEN);
    EXPECT_EQ(OpenComm(0x300, &err), nullptr);
    EXPECT_EQ(err, RS_NOPORT);
    EXPECT_EQ(OpenComm(0x300, nullptr), nullptr);  // no place for the code: nothing stored

    // Closed, the handle is dead and the port can be opened again.
    EXPECT_EQ(CloseComm(h), RS_OK);
    EXPECT_EQ(CloseComm(h), RS_BADHANDLE);
    EXPECT_EQ(GetLastCommError(h), RS_BADHANDLE);
    EXPECT_EQ(OpenComm(COM1, &err), &pOpenInfo[0]);
}

TEST_F(Driver, OpenSlotsSurviveTheOpenCountReachingItsTop)
{
    // The slots are cleared only before the very first open; 65536 opens
    // later the count must not come round to 0 and clear them again.
    _OpenCount = 0xFFFE;
    HCOMM h1 = OpenComm(COM1, nullptr);
    HCOMM h2 = OpenComm(COM2, nullptr);
    ASSERT_NE(h1, nullptr);
    ASSERT_NE(h2, nullptr);
    EXPECT_EQ(CloseComm(h2), RS_OK);
    HCOMM h3 = OpenComm(COM3, nullptr);
    ASSERT_NE(h3, nullptr);
    EXPECT_NE(h3, h1);
    EXPECT_EQ(h1->port, &RS_PortGroup_1[0]);  // COM1 still holds its slot
    EXPECT_EQ(GetLastCommError(h1), RS_OK);
    EXPECT_EQ(OpenComm(COM1, nullptr), nullptr);
    EXPECT_EQ(CloseComm(h1), RS_OK);
    EXPECT_EQ(CloseComm(h3), RS_OK);
}

TEST_F(Driver, UartWithoutScratchRegisterIsRefusedWithoutTakingASlot)
{
    pc::add_uart(COM4, 3, pc::UartVariant::U8250);
    uint16_t err = 0;
    EXPECT_EQ(OpenComm(COM4, &err), nullptr);
    EXPECT_EQ(err, RS_BADHANDLE);
    for (const OpenInfo& s : pOpenInfo)
        EXPECT_EQ(s.inUse, 0);
    EXPECT_EQ(RS_PortGroup_2[1].slot, 0);
    // The next open gets the first slot.
    EXPECT_EQ(OpenComm(COM2, &err), &pOpenInfo[0]);
}

TEST_F(Driver, HandlesThatAreNotOpenSlotsAreRejected)
{
    OpenInfo fake{1, &RS_GroupArray[0], &RS_PortGroup_1[0]};
    uint8_t b = 0;
    uint16_t n = 0;
    EXPECT_EQ(WriteComm(&fake, &b, 1, &n, 0), RS_BADHANDLE);
    EXPECT_EQ(ReadComm(nullptr, &b, 1, &n, 0), RS_BADHANDLE);

    HCOMM h = OpenComm(COM1, nullptr);
    ASSERT_NE(h, nullptr);
    std::memcpy(PortOf(h)->tag, "XXXX", 4);  // a clobbered record
    EXPECT_EQ(PurgeComm(h, 0), RS_BADHANDLE);
    std::memcpy(PortOf(h)->tag, "PORT", 4);
    EXPECT_EQ(PurgeComm(h, 0), RS_OK);
}

// ---- Setup ------------------------------------------------------------------

TEST_F(Driver, SetupProgramsDivisorFormatAndInterrupts)
{
    struct Case { uint16_t speed; uint16_t divisor; };
    for (Case c : {Case{1152, 1}, Case{96, 12}, Case{24, 48}}) {
        SCOPED_TRACE(c.speed);
        HCOMM h = Open(LinkSetup(c.speed));
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(Uart()->divisor(), c.divisor);
        EXPECT_EQ(Uart()->peek_lcr(), 0x03);          // 8N1, DLAB off again
        EXPECT_EQ(Uart()->peek_ier(), 0x0D);          // RX, line status, modem status
        EXPECT_TRUE(Uart()->fifo_enabled());
        EXPECT_TRUE(PortOf(h)->flags & PF_FIFO);
        EXPECT_EQ(Uart()->peek_mcr() & (MCR_OUT2 | MCR_RTS | MCR_DTR), MCR_OUT2 | MCR_RTS);
        EXPECT_EQ(pc::pic_imr(0) & (1 << 4), 0);
        EXPECT_EQ(getvect(IRQ4_VECTOR), &_IsrGroup1);
        EXPECT_EQ(CloseComm(h), RS_OK);
    }
}

TEST_F(Driver, SetupLeavesTheFifoOffOnA16450)
{
    pc::add_uart(COM2, 3, pc::UartVariant::U16450);
    HCOMM h = OpenComm(COM2, nullptr);
    ASSERT_NE(h, nullptr);
    RS_Setup s = LinkSetup();
    ASSERT_EQ(SetupComm(h, &s), RS_OK);
    EXPECT_FALSE(PortOf(h)->flags & PF_FIFO);
    EXPECT_TRUE(PortOf(h)->flags & PF_ACTIVE);
}

TEST_F(Driver, RefusedSettingsLeaveThePortInactive)
{
    struct Case { const char* what; uint16_t speed; int16_t hs; uint16_t rx; uint16_t code; };
    const Case cases[] = {
        {"speed above clock", 1153, 5, 2048, RS_SPEEDHIGH},
        {"speed not dividing clock", 500, 5, 2048, RS_BADSPEED},
        {"speed 0", 0, 5, 2048, RS_BADSPEED},
        {"hsMode 6", 1152, 6, 2048, RS_BADHSMODE},
        {"hsMode -3", 1152, -3, 2048, RS_BADHSMODE},
        {"receive ring of 0", 1152, 5, 0, RS_RXSIZE0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HCOMM h = Open();
        ASSERT_NE(h, nullptr);
        RS_Setup s = LinkSetup(c.speed, c.hs, 2048, c.rx);
        EXPECT_EQ(SetupComm(h, &s), c.code);
        EXPECT_EQ(GetLastCommError(h), c.code);
        EXPECT_FALSE(PortOf(h)->flags & PF_ACTIVE);
        EXPECT_EQ(Uart()->peek_ier(), 0);
        uint8_t b = 'x';
        uint16_t n = 7;
        EXPECT_EQ(WriteComm(h, &b, 1, &n, 0), RS_NOTSETUP);
        // The last active port of the group is gone: IRQ 4 masked.
        EXPECT_NE(pc::pic_imr(0) & (1 << 4), 0);
        EXPECT_EQ(CloseComm(h), RS_OK);
    }
}

TEST_F(Driver, WrongRecordVersionOrSizeLeavesAnActivePortActive)
{
    HCOMM h = Open();
    ASSERT_NE(h, nullptr);
    RS_Setup s = LinkSetup();
    s.version = 0x0100;
    EXPECT_EQ(SetupComm(h, &s), RS_BADSETUP);
    s = LinkSetup();
    s.size = 29;
    EXPECT_EQ(SetupComm(h, &s), RS_BADSETUP);
    EXPECT_EQ(SetupComm(h, nullptr), RS_BADSETUP);
    EXPECT_TRUE(PortOf(h)->flags & PF_ACTIVE);
    uint16_t n = 0;
    EXPECT_EQ(WriteComm(h, Bytes("ok").data(), 2, &n, 0), RS_OK);
    EXPECT_EQ(n, 2);
    EXPECT_TRUE(WaitUntil([&] { return peer->sent().size() == 2; }));
}

// ---- Vectors ----------------------------------------------------------------

int g_sentinelCalls = 0;
void SentinelIsr() { g_sentinelCalls++; }

TEST_F(Driver, PortsSharingIrq4InstallTheEntryPointOnceAndRestoreItAtTheLastClose)
{
    setvect(IRQ4_VECTOR, &SentinelIsr);
    HCOMM h1 = Open();
    ASSERT_NE(h1, nullptr);
    EXPECT_EQ(getvect(IRQ4_VECTOR), &_IsrGroup1);
    EXPECT_EQ(RS_GroupArray[0].oldVector, &SentinelIsr);

    HCOMM h3 = OpenComm(COM3, nullptr);
    ASSERT_NE(h3, nullptr);
    RS_Setup s = LinkSetup();
    ASSERT_EQ(SetupComm(h3, &s), RS_OK);
    EXPECT_EQ(RS_GroupArray[0].activeCount, 2);
    EXPECT_EQ(RS_GroupArray[0].oldVector, &SentinelIsr);  // not overwritten by our own entry

    // Reconfiguring one port detaches and attaches it; the vector stays ours.
    ASSERT_EQ(SetupComm(h3, &s), RS_OK);
    EXPECT_EQ(RS_GroupArray[0].oldVector, &SentinelIsr);

    EXPECT_EQ(CloseComm(h1), RS_OK);
    EXPECT_EQ(getvect(IRQ4_VECTOR), &_IsrGroup1);
    EXPECT_EQ(pc::pic_imr(0) & (1 << 4), 0);
    EXPECT_EQ(CloseComm(h3), RS_OK);
    EXPECT_EQ(getvect(IRQ4_VECTOR), &SentinelIsr);
    EXPECT_NE(pc::pic_imr(0) & (1 << 4), 0);
    EXPECT_EQ(RS_GroupArray[0].activeCount, 0);
    EXPECT_EQ(g_sentinelCalls, 0);
}

int g_group1Entries = 0;
void CountingGroup1() { g_group1Entries++; _IsrGroup1(); }

TEST_F(Driver, OneEntryServicesBothPortsOfAGroup)
{
    auto peer3 = std::make_shared<pc::ScriptPeer>();
    pc::attach_line(2, pc::ScriptPeer::line(peer3));
    HCOMM h1 = Open();
    HCOMM h3 = OpenComm(COM3, nullptr);
    ASSERT_NE(h1, nullptr);
    ASSERT_NE(h3, nullptr);
    RS_Setup s = LinkSetup();
    ASSERT_EQ(SetupComm(h3, &s), RS_OK);
    Settle();
    setvect(IRQ4_VECTOR, &CountingGroup1);
    g_group1Entries = 0;

    // Both UARTs raise their request while the CPU has interrupts off; one
    // entry must drain both before it returns.
    disable();
    peer->push('a');
    peer3->push('c');
    pc::pump();
    pc::pump();
    enable();
    EXPECT_EQ(g_group1Entries, 1);
    EXPECT_EQ(PortOf(h1)->rxQueue.count, 1);
    EXPECT_EQ(PortOf(h3)->rxQueue.count, 1);
    setvect(IRQ4_VECTOR, &_IsrGroup1);
}

// A device standing in for a PIC's command port, recording what is written.
struct PortRecorder : pc::PortDevice {
    std::vector<std::pair<uint16_t, uint8_t>>* log = nullptr;
    uint16_t base = 0;
    uint8_t io_read(uint16_t) override { return 0; }
    void io_write(uint16_t off, uint8_t v) override { log->push_back({uint16_t(base + off), v}); }
};

TEST_F(Driver, SlaveIrqsAcknowledgeBothControllersAndOpenTheCascade)
{
    {
        using Writes = std::vector<std::pair<uint16_t, uint8_t>>;
        Writes log;
        PortRecorder master, slave;
        master.log = slave.log = &log;
        master.base = 0x20;
        slave.base = 0xA0;
        pc::bus_register(0x20, 1, &master);
        pc::bus_register(0xA0, 1, &slave);
        PhysEOI(10);
        EXPECT_EQ(log, (Writes{{0xA0, 0x20}, {0x20, 0x20}}));  // slave first
        log.clear();
        PhysEOI(3);
        EXPECT_EQ(log, (Writes{{0x20, 0x20}}));
        pc::bus_unregister(&master);
        pc::bus_unregister(&slave);
    }
    pc::machine_init();  // the real controllers again
    outp(0x21, 0xFF);
    outp(0xA1, 0xFF);
    PhysUnMask(10);
    EXPECT_EQ(inp(0xA1), 0xFB);
    EXPECT_EQ(inp(0x21), 0xFB);  // cascade input opened
    PhysMask(10);
    EXPECT_EQ(inp(0xA1), 0xFF);
    EXPECT_EQ(inp(0x21), 0xFB);  // masking a slave line leaves the cascade alone
    PhysUnMask(4);
    EXPECT_EQ(inp(0x21), 0xEB);
    PhysMask(4);
    EXPECT_EQ(inp(0x21), 0xFB);
}

// ---- Rings ------------------------------------------------------------------

TEST_F(Driver, ReceiveRingWrapsAtExactlyItsSize)
{
    uint8_t storage[32];
    RS_Setup s = LinkSetup(1152, -2, 2048, sizeof storage);
    s.rxBuffer = storage;
    HCOMM h = Open(s);
    ASSERT_NE(h, nullptr);
    RaiseRts(h);
    RS_Queue& q = PortOf(h)->rxQueue;

    std::vector<uint8_t> first = Pattern(32, 1);
    peer->push(first);
    ASSERT_TRUE(WaitUntil([&] { return q.count == 32; }));
    EXPECT_EQ(q.writePos, 0);
    std::vector<uint8_t> got(32);
    uint16_t n = 0;
    EXPECT_EQ(ReadComm(h, got.data(), 32, &n, 0), RS_OK);
    EXPECT_EQ(n, 32);
    EXPECT_EQ(got, first);
    EXPECT_EQ(q.readPos, 32);  // legal: acts as 0 next time

    std::vector<uint8_t> second = Pattern(8, 99);
    peer->push(second);
    ASSERT_TRUE(WaitUntil([&] { return q.count == 8; }));
    got.assign(8, 0);
    EXPECT_EQ(ReadComm(h, got.data(), 8, &n, 0), RS_OK);
    EXPECT_EQ(got, second);
    EXPECT_EQ(q.readPos, 8);

    // Across the end of the storage in two pieces.
    std::vector<uint8_t> third = Pattern(30, 7);
    peer->push(third);
    ASSERT_TRUE(WaitUntil([&] { return q.count == 30; }));
    got.assign(30, 0);
    EXPECT_EQ(ReadComm(h, got.data(), 30, &n, 0), RS_OK);
    EXPECT_EQ(got, third);
    EXPECT_EQ(q.readPos, 6);
}

TEST_F(Driver, TransmitRingWrapsAtExactlyItsSizeAndAFullRingTakesNothing)
{
    uint8_t storage[16];
    RS_Setup s = LinkSetup(1152, 5, sizeof storage, 2048);
    s.txBuffer = storage;
    peer->set_cts(false);  // hold the transmitter so the ring fills
    HCOMM h = Open(s);
    ASSERT_NE(h, nullptr);
    RS_Queue& q = PortOf(h)->txQueue;

    std::vector<uint8_t> a = Pattern(20, 3);
    uint16_t n = 0;
    EXPECT_EQ(WriteComm(h, a.data(), 20, &n, 0), RS_OK);
    EXPECT_EQ(n, 16);
    EXPECT_EQ(q.writePos, 16);
    EXPECT_EQ(WriteComm(h, a.data() + 16, 4, &n, 0), RS_OK);
    EXPECT_EQ(n, 0);
    Settle();
    EXPECT_TRUE(peer->sent().empty());
    EXPECT_EQ(PortOf(h)->txRunning, 1);

    // CTS back: the modem-status event resumes the held transmission.
    peer->set_cts(true);
    ASSERT_TRUE(WaitUntil([&] { return peer->sent().size() == 16; }));
    EXPECT_EQ(peer->take_sent(), std::vector<uint8_t>(a.begin(), a.begin() + 16));
    ASSERT_TRUE(WaitUntil([&] { return PortOf(h)->txRunning == 0; }));
    EXPECT_EQ(Uart()->peek_ier() & IER_THRI, 0);

    // The next write starts at index 0.
    EXPECT_EQ(WriteComm(h, a.data() + 16, 4, &n, 0), RS_OK);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(q.writePos, 4);
    ASSERT_TRUE(WaitUntil([&] { return peer->sent().size() == 4; }));
    EXPECT_EQ(peer->take_sent(), std::vector<uint8_t>(a.begin() + 16, a.end()));
}

TEST_F(Driver, WithoutATransmitRingTheCallersBytesAreSentInPlace)
{
    RS_Setup s = LinkSetup(1152, 5, 0, 2048);
    HCOMM h = Open(s);
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(PortOf(h)->flags & PF_TXQUEUE);
    std::vector<uint8_t> data = Pattern(100, 5);
    uint16_t n = 0;
    EXPECT_EQ(WriteComm(h, data.data(), 100, &n, 0), RS_OK);
    EXPECT_EQ(n, 100);
    EXPECT_EQ(PortOf(h)->txQueue.buffer, data.data());
    ASSERT_TRUE(WaitUntil([&] { return PortOf(h)->txRunning == 0; }));
    EXPECT_EQ(peer->take_sent(), data);
}

TEST_F(Driver, OutOfRangeWriteCountsAndRingSizesAreHandledSafely)
{
    {
        SCOPED_TRACE("negative count, direct mode");
        HCOMM h = Open(LinkSetup(1152, 5, 0, 2048));
        ASSERT_NE(h, nullptr);
        uint8_t b[4] = {1, 2, 3, 4};
        uint16_t n = 9;
        EXPECT_EQ(WriteComm(h, b, -1, &n, 0), RS_OK);  // nothing to send, nothing read past b
        EXPECT_EQ(n, 0);
        EXPECT_EQ(PortOf(h)->txQueue.count, 0);
        Settle();
        EXPECT_TRUE(peer->sent().empty());
        EXPECT_EQ(CloseComm(h), RS_OK);
    }
    {
        // A ring above 32767 bytes: its free space does not fit a signed
        // 16-bit value, yet it must still take bytes.
        SCOPED_TRACE("40000-byte transmit ring");
        HCOMM h = Open(LinkSetup(1152, 5, 40000, 2048));
        ASSERT_NE(h, nullptr);
        std::vector<uint8_t> data = Pattern(100);
        uint16_t n = 0;
        EXPECT_EQ(WriteComm(h, data.data(), 100, &n, 0), RS_OK);
        EXPECT_EQ(n, 100);
        EXPECT_TRUE(WaitUntil([&] { return peer->sent().size() == 100; }));
        EXPECT_EQ(peer->take_sent(), data);
        EXPECT_EQ(CloseComm(h), RS_OK);
    }
    {
        // The 0xFFFF wait is computed from the speed; a port set up without
        // one must not divide by zero.
        SCOPED_TRACE("0xFFFF wait without a speed");
        RS_Setup s = LinkSetup();
        s.mask &= ~RSM_SPEED;
        RS_PortGroup_1[0].speed = 0;  // as at start: never given a speed
        HCOMM h = Open(s);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(PortOf(h)->speed, 0);
        uint16_t n = 0;
        EXPECT_EQ(WriteComm(h, Bytes("slow").data(), 4, &n, 0xFFFF), RS_OK);
        EXPECT_EQ(peer->take_sent(), Bytes("slow"));
    }
}

// ---- Handshake --------------------------------------------------------------

TEST_F(Driver, RtsFallsWhenTenOrFewerBytesAreFreeAndRisesAfterARead)
{
    RS_Setup s = LinkSetup(1152, 5, 2048, 64);
    HCOMM h = Open(s);
    ASSERT_NE(h, nullptr);
    RS_Queue& q = PortOf(h)->rxQueue;
    EXPECT_TRUE(peer->rts());

    // The 54th byte still sees 11 free; the 55th sees 10 and drops RTS
    // before it is stored.
    const std::vector<uint8_t> all = Pattern(60);
    peer->push(std::vector<uint8_t>(all.begin(), all.begin() + 54));
    ASSERT_TRUE(WaitUntil([&] { return q.count == 54; }));
    EXPECT_TRUE(peer->rts());
    peer->push(std::vector<uint8_t>(all.begin() + 54, all.end()));
    ASSERT_TRUE(WaitUntil([&] { return !peer->rts(); }));
    Settle();
    EXPECT_FALSE(peer->rts());
    // The model took the byte after the 55th while RTS was still on (it was
    // already on its way, as on a real line); then it took nothing more.
    EXPECT_GE(q.count, 55);
    EXPECT_LE(q.count, 56);
    EXPECT_EQ(q.count + peer->pending(), 60u);

    uint8_t buf[64];
    uint16_t n = 0;
    EXPECT_EQ(ReadComm(h, buf, 10, &n, 0), RS_OK);
    EXPECT_EQ(n, 10);
    ASSERT_TRUE(WaitUntil([&] { return q.count == 50; }));
    EXPECT_TRUE(peer->rts());
    EXPECT_EQ(ReadComm(h, buf + 10, 50, &n, 0), RS_OK);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 60), all);
}

TEST_F(Driver, EachModeSendsOnlyWhenItsModemLinesAllow)
{
    struct Case { int16_t mode; bool cts, dsr, sends; };
    const Case cases[] = {
        {5, false, true, false}, {5, true, false, true},
        {3, true, false, false}, {3, false, true, true},
        {4, true, false, false}, {4, false, true, false}, {4, true, true, true},
        {-2, false, false, true}, {2, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " cts " << c.cts << " dsr " << c.dsr);
        peer->take_sent();
        pc::ModemInputs in;
        in.cts = c.cts;
        in.dsr = c.dsr;
        peer->set_inputs(in);
        HCOMM h = Open(LinkSetup(1152, c.mode));
        ASSERT_NE(h, nullptr);
        Settle(5);
        uint16_t n = 0;
        EXPECT_EQ(WriteComm(h, Bytes("abcd").data(), 4, &n, 0), RS_OK);
        if (c.sends) {
            EXPECT_TRUE(WaitUntil([&] { return peer->sent().size() == 4; }));
        } else {
            Settle();
            EXPECT_EQ(peer->sent().size(), 0u);
            // The modem-status event of the lines coming back resumes it.
            in.cts = in.dsr = true;
            peer->set_inputs(in);
            EXPECT_TRUE(WaitUntil([&] { return peer->sent().size() == 4; }));
        }
        EXPECT_EQ(CloseComm(h), RS_OK);
    }
}

TEST_F(Driver, TurnAroundModesDriveTheLinesAroundATransmission)
{
    struct Case { int16_t mode; uint8_t during; uint8_t after; };
    // Mode 0 drops DTR while sending; mode 1 writes the whole register.
    const Case cases[] = {
        {0, MCR_OUT2, MCR_OUT2 | MCR_DTR},
        {1, MCR_DTR | MCR_RTS | MCR_OUT2, MCR_OUT2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        peer->take_sent();
        peer->set_accepting(false);  // the line is busy: the transmission stays running
        HCOMM h = Open(LinkSetup(1152, c.mode));
        ASSERT_NE(h, nullptr);
        uint16_t n = 0;
        EXPECT_EQ(WriteComm(h, Bytes("xyz").data(), 3, &n, 0), RS_OK);
        Settle();
        EXPECT_EQ(PortOf(h)->txRunning, 1);
        EXPECT_EQ(Uart()->peek_mcr() & 0x0F, c.during);
        peer->set_accepting(true);
        ASSERT_TRUE(WaitUntil([&] { return PortOf(h)->txRunning == 0; }));
        EXPECT_EQ(Uart()->peek_mcr() & 0x0F, c.after);
        EXPECT_EQ(peer->take_sent(), Bytes("xyz"));
        EXPECT_EQ(CloseComm(h), RS_OK);
    }
}

TEST_F(Driver, HalfDuplexModesIgnoreWhatArrivesDuringTheirOwnTransmission)
{
    // Mode -1 drops bytes received while sending; mode 1 forgets line errors
    // reported while sending.
    {
        SCOPED_TRACE("mode -1");
        HCOMM h = Open(LinkSetup(1152, -1));
        ASSERT_NE(h, nullptr);
        RaiseRts(h);
        peer->set_accepting(false);
        uint16_t n = 0;
        WriteComm(h, Bytes("tx").data(), 2, &n, 0);
        peer->push(Bytes("echo"));
        ASSERT_TRUE(WaitUntil([&] { return peer->pending() == 0; }));
        Settle();
        EXPECT_EQ(PortOf(h)->rxQueue.count, 0);
        peer->set_accepting(true);
        ASSERT_TRUE(WaitUntil([&] { return PortOf(h)->txRunning == 0; }));
        peer->push(Bytes("reply"));
        EXPECT_EQ(ReadAll(h, 5), Bytes("reply"));
        EXPECT_EQ(CloseComm(h), RS_OK);
    }
    {
        SCOPED_TRACE("mode 1");
        peer->take_sent();
        HCOMM h = Open(LinkSetup(1152, 1));
        ASSERT_NE(h, nullptr);
        peer->set_accepting(false);
        uint16_t n = 0;
        WriteComm(h, Bytes("tx").data(), 2, &n, 0);  // RTS on for the transmission
        Settle();
        peer->push('!', pc::LINE_ERR_FRAMING);
        ASSERT_TRUE(WaitUntil([&] { return peer->pending() == 0; }));
        Settle();
        EXPECT_EQ(PortOf(h)->errorBits, 0);
        EXPECT_TRUE(PortOf(h)->lastLsr & LSR_FE);
        peer->set_accepting(true);
        ASSERT_TRUE(WaitUntil([&] { return PortOf(h)->txRunning == 0; }));
    }
}

// ---- Errors -----------------------------------------------------------------

TEST_F(Driver, LineErrorsAreReportedOnceWithTheGoodBytes)
{
    struct Case { const char* what; uint8_t err1, err2; uint16_t code; };
    const Case cases[] = {
        {"framing", pc::LINE_ERR_FRAMING, 0, RS_FRAMING},
        {"break", pc::LINE_ERR_BREAK, 0, RS_BREAK},
        {"parity and break: the lowest bit wins", pc::LINE_ERR_BREAK, pc::LINE_ERR_PARITY, RS_PARITY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HCOMM h = Open();
        ASSERT_NE(h, nullptr);
        peer->push(Bytes("AB"));
        peer->push('X', c.err1);
        peer->push('C');
        if (c.err2)
            peer->push('Y', c.err2);
        peer->push('D');
        ASSERT_TRUE(WaitUntil([&] { return PortOf(h)->rxQueue.count == 4; }));
        Settle();
        uint8_t buf[16];
        uint16_t n = 0;
        EXPECT_EQ(ReadComm(h, buf, 16, &n, 0), c.code);
        EXPECT_EQ(std::string((char*)buf, n), "ABCD");  // the damaged bytes are gone
        EXPECT_EQ(ReadComm(h, buf, 16, &n, 0), RS_OK);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(CloseComm(h), RS_OK);
    }
}

TEST_F(Driver, AnOverrunAndAParityErrorAreReportedByOneCallAsTheOverrun)
{
    HCOMM h = Open();
    ASSERT_NE(h, nullptr);
    // With interrupts off nobody empties the FIFO: 20 bytes arriving on a
    // paced line overrun its 16 places.
    peer->set_wire(true);
    disable();
    peer->push(Pattern(20));
    for (int i = 0; i < 200 && peer->pending() > 0; i++)
        pc::pump();
    enable();
    ASSERT_GT(Uart()->overruns(), 0u);
    peer->push('P', pc::LINE_ERR_PARITY);
    ASSERT_TRUE(WaitUntil([&] { return peer->pending() == 0; }));
    Settle();
    EXPECT_EQ(PortOf(h)->errorBits, RSE_OVERRUN | RSE_PARITY);
    uint8_t buf[32];
    uint16_t n = 0;
    EXPECT_EQ(ReadComm(h, buf, 32, &n, 0), RS_OVERRUN);
    // The FIFO's bytes but the one that carried the overrun.
    EXPECT_EQ(n, 15);
    EXPECT_EQ(PortOf(h)->errorBits, 0);
    EXPECT_EQ(ReadComm(h, buf, 32, &n, 0), RS_OK);
}

TEST_F(Driver, BytesFindingTheRingFullAreDroppedAndReported)
{
    uint8_t storage[16];
    RS_Setup s = LinkSetup(1152, -2, 2048, sizeof storage);
    s.rxBuffer = storage;
    HCOMM h = Open(s);
    ASSERT_NE(h, nullptr);
    RaiseRts(h);  // no flow control: the peer is not held back
    peer->push(Pattern(20));
    ASSERT_TRUE(WaitUntil([&] { return peer->pending() == 0; }));
    Settle();
    EXPECT_TRUE(Uart()->peek_mcr() & MCR_RTS);  // a full ring does not touch RTS
    uint8_t buf[32];
    uint16_t n = 0;
    EXPECT_EQ(ReadComm(h, buf, 32, &n, 0), RS_RXDROPPED);
    EXPECT_EQ(n, 16);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 16), Pattern(16));
    EXPECT_EQ(ReadComm(h, buf, 32, &n, 0), RS_OK);
}

// ---- Operations -------------------------------------------------------------

TEST_F(Driver, ReadCommWaitsOnlyWhenAskedTo)
{
    HCOMM h = Open();
    ASSERT_NE(h, nullptr);
    peer->push(Bytes("abc"));
    ASSERT_TRUE(WaitUntil([&] { return PortOf(h)->rxQueue.count == 3; }));
    uint8_t buf[10];
    uint16_t n = 0;
    EXPECT_EQ(ReadComm(h, buf, 10, &n, 0), RS_OK);  // no wait: the smaller count, success
    EXPECT_EQ(n, 3);

    peer->push('d');
    int64_t t0 = pc::monotonic_ns();
    EXPECT_EQ(ReadComm(h, buf, 10, &n, 50), RS_TIMEOUT);
    EXPECT_GE(pc::monotonic_ns() - t0, 50'000'000);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(buf[0], 'd');

    EXPECT_EQ(ReadComm(h, buf, 0, &n, 50), RS_OK);  // nothing asked, nothing missing
    EXPECT_EQ(ReadComm(h, buf, -5, nullptr, 0), RS_OK);
}

TEST_F(Driver, WriteCommTimeOutStopsTheTransmissionOnlyWhenWrittenIsGiven)
{
    HCOMM h = Open();
    ASSERT_NE(h, nullptr);
    peer->set_cts(false);
    Settle(5);
    uint16_t n = 99;
    EXPECT_EQ(WriteComm(h, Bytes("0123456789").data(), 10, &n, 30), RS_TIMEOUT);
    EXPECT_EQ(n, 0);  // asked 10, 10 still queued
    EXPECT_EQ(PortOf(h)->txRunning, 0);
    EXPECT_EQ(PortOf(h)->txQueue.count, 0);
    EXPECT_EQ(Uart()->peek_ier() & IER_THRI, 0);
    peer->set_cts(true);
    Settle();
    EXPECT_TRUE(peer->sent().empty());

    peer->set_cts(false);
    Settle(5);
    EXPECT_EQ(WriteComm(h, Bytes("later").data(), 5, nullptr, 30), RS_TIMEOUT);
    EXPECT_EQ(PortOf(h)->txRunning, 1);  // goes on in the background
    peer->set_cts(true);
    ASSERT_TRUE(WaitUntil([&] { return PortOf(h)->txRunning == 0; }));
    EXPECT_EQ(peer->take_sent(), Bytes("later"));

    // 0xFFFF waits as long as the bytes take; they flow, so it succeeds.
    std::vector<uint8_t> data = Pattern(500);
    EXPECT_EQ(WriteComm(h, data.data(), 500, &n, 0xFFFF), RS_OK);
    EXPECT_EQ(n, 500);
    EXPECT_EQ(PortOf(h)->txRunning, 0);
    EXPECT_EQ(peer->take_sent(), data);
}

TEST_F(Driver, PurgeEmptiesOneQueueAndRefusesOthers)
{
    HCOMM h = Open();
    ASSERT_NE(h, nullptr);
    peer->set_cts(false);
    Settle(5);
    uint16_t n = 0;
    WriteComm(h, Bytes("discard me").data(), 10, &n, 0);
    peer->push(Bytes("old"));
    ASSERT_TRUE(WaitUntil([&] { return PortOf(h)->rxQueue.count == 3; }));

    EXPECT_EQ(PurgeComm(h, 0), RS_OK);
    EXPECT_EQ(PortOf(h)->txRunning, 0);
    EXPECT_EQ(PortOf(h)->txQueue.count, 0);
    EXPECT_EQ(PurgeComm(h, 1), RS_OK);
    uint8_t buf[8];
    EXPECT_EQ(ReadComm(h, buf, 8, &n, 0), RS_OK);
    EXPECT_EQ(n, 0);
    peer->set_cts(true);
    Settle();
    EXPECT_TRUE(peer->sent().empty());

    // A bad selector changes nothing, the interrupt state included.
    EXPECT_EQ(PurgeComm(h, 2), RS_BADQUEUE);
    EXPECT_TRUE(pc::interrupt_flag());
    disable();
    EXPECT_EQ(PurgeComm(h, 2), RS_BADQUEUE);
    EXPECT_FALSE(pc::interrupt_flag());
    enable();
    EXPECT_EQ(GetLastCommError(h), RS_BADQUEUE);
    EXPECT_EQ(GetLastCommError(h), RS_OK);

    // New bytes after the purge arrive normally.
    peer->push(Bytes("new"));
    EXPECT_EQ(ReadAll(h, 3), Bytes("new"));
}

struct CallbackLog {
    std::vector<std::tuple<HCOMM, uint32_t, uint32_t>> calls;
};
CallbackLog g_cb;
void RecordCallback(HCOMM h, uint32_t user, uint32_t event) { g_cb.calls.emplace_back(h, user, event); }

TEST_F(Driver, ThresholdCallbacksFireOnceUntilReArmed)
{
    g_cb = {};
    HCOMM h = Open();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(SetReadCallback(h, 4, &RecordCallback, 77), RS_OK);
    peer->push(Pattern(6));
    ASSERT_TRUE(WaitUntil([&] { return PortOf(h)->rxQueue.count == 6; }));
    ASSERT_EQ(g_cb.calls.size(), 1u);
    EXPECT_EQ(g_cb.calls[0], std::make_tuple(h, 77u, 1u));

    uint8_t buf[8];
    uint16_t n = 0;
    ReadComm(h, buf, 8, &n, 0);  // below the threshold again: re-armed
    peer->push(Pattern(4));
    ASSERT_TRUE(WaitUntil([&] { return PortOf(h)->rxQueue.count == 4; }));
    EXPECT_EQ(g_cb.calls.size(), 2u);

    ASSERT_EQ(SetReadCallback(h, 4, nullptr, 0), RS_OK);
    EXPECT_EQ(PortOf(h)->rxThreshold, 2048);  // no callback: threshold is the ring size

    g_cb = {};
    ASSERT_EQ(SetWriteCallback(h, 0, &RecordCallback, 5), RS_OK);
    EXPECT_EQ(WriteComm(h, Pattern(8).data(), 8, &n, 0), RS_OK);
    ASSERT_TRUE(WaitUntil([&] { return PortOf(h)->txRunning == 0; }));
    ASSERT_EQ(g_cb.calls.size(), 1u);
    EXPECT_EQ(g_cb.calls[0], std::make_tuple(h, 5u, 2u));
}

TEST_F(Driver, EscapeFunctionsDriveAndSenseTheModemLines)
{
    HCOMM h = Open(LinkSetup(1152, -2));
    ASSERT_NE(h, nullptr);
    uint16_t r = 9;
    struct Step { uint32_t fn; int expect; bool peer_dtr, peer_rts; };
    const Step steps[] = {
        {2, -1, true, false}, {3, 1, true, false},   // DTR on, read back
        {5, -1, true, true}, {6, 1, true, true},     // RTS on
        {1, -1, false, true}, {3, 0, false, true},   // DTR off
        {4, -1, false, false}, {6, 0, false, false}, // RTS off
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.fn);
        r = 9;
        EXPECT_EQ(EscapeCommFunction(h, s.fn, 0, &r), RS_OK);
        if (s.expect >= 0) {
            EXPECT_EQ(r, s.expect);
        }
        Settle(2);
        EXPECT_EQ(peer->dtr(), s.peer_dtr);
        EXPECT_EQ(peer->rts(), s.peer_rts);
    }
    pc::ModemInputs in;
    in.cts = true;
    in.dsr = false;
    peer->set_inputs(in);
    Settle(2);
    EXPECT_EQ(EscapeCommFunction(h, 7, 0, &r), RS_OK);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(EscapeCommFunction(h, 8, 0, &r), RS_OK);
    EXPECT_EQ(r, 0);

    RaiseRts(h);
    peer->push(Bytes("12345"));
    ASSERT_TRUE(WaitUntil([&] { return PortOf(h)->rxQueue.count == 5; }));
    EXPECT_EQ(EscapeCommFunction(h, 16, 0, &r), RS_OK);
    EXPECT_EQ(r, 5);
    EXPECT_EQ(EscapeCommFunction(h, 16, 0, nullptr), RS_OK);

    EXPECT_EQ(EscapeCommFunction(h, 9, 0, &r), RS_BADFUNC);
    EXPECT_EQ(EscapeCommFunction(h, 0x10001, 0, &r), RS_BADFUNC);  // upper half counts
    EXPECT_EQ(GetLastCommError(h), RS_BADFUNC);
    EXPECT_EQ(GetLastCommError(h), RS_OK);
}

}  // namespace
