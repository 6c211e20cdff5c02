// LOWLVLIO: the timed byte link. Owns the one serial port of the server, opens
// and closes it, and moves byte runs to and from it under time limits in
// milliseconds, serving the keyboard while it waits. The only caller of the
// comm port operations; calls besides only MessageLoop, ShowStatus, delay,
// delay_until_tx_idle, expect_rx and GetTickCount. Every port call passes a
// wait of 0: all waiting happens in the loops here, where the keyboard is
// served.
//
// Divisions: state and set-up record, time limit, connect and close, send,
// receive, queues.
#include "lowlvlio.h"
#include "platform/bus.h"
#include "server.h"
#include "utils.h"

// ---- state and set-up record ------------------------------------------------

HCOMM hSerialPort = nullptr;    // the open port, or null; set by ConnectToPort, cleared by ClosePorts

void (*LinkPause)(unsigned ms) = delay;   // the repeat schedules' long pauses; tests record them

// Bytes of the block being received still to come (0: not known); set by
// ExpectBytes, counted down by the receives.
static uint32_t rx_expected = 0;

namespace {

constexpr uint16_t READ_MAX = 2048;     // one read asks for at most the receive ring's size
constexpr unsigned SEND_RETRY_MS = 10;  // pause after a partial write
constexpr uint16_t DRAIN_WAIT = 0xFFFF; // WriteComm wait: as long as the queued bytes take to send
constexpr unsigned FIFO_DRAIN_MS = 70;  // 16 characters at 2400 baud, the slowest speed

// The built-in settings: 8N1, RTS/CTS, 2048-byte rings the driver allocates.
// ConnectToPort copies it and puts the caller's speed in.
const RS_Setup setup_template = {
    RS_SETUP_VERSION,           // version
    RS_SETUP_SIZE,              // size
    RSM_SPEED | RSM_PARITY | RSM_DATABITS | RSM_STOPBITS | RSM_HSMODE
        | RSM_TXQUEUE | RSM_RXQUEUE, // mask 0x00BF
    0,                          // reserved
    1152,                       // speed: 115200 baud unless the caller says otherwise
    0,                          // parity: none
    3,                          // dataBits: 8
    0,                          // stopBits: one
    HS_RTS_CTS,                 // hsMode
    2048,                       // txSize
    nullptr,                    // txBuffer: the driver allocates
    2048,                       // rxSize
    nullptr,                    // rxBuffer: the driver allocates
};
static_assert(RSM_SPEED + RSM_PARITY + RSM_DATABITS + RSM_STOPBITS + RSM_HSMODE
              + RSM_TXQUEUE + RSM_RXQUEUE == 0x00BF, "the link's set-up mask");

// ---- time limit -------------------------------------------------------------

// True once timeout milliseconds have passed since start (never for a
// negative timeout). The elapsed time is the distance between the two
// readings, so a wait that spans midnight, when the count restarts at 0, sees
// a large elapsed time and ends at its next check.
bool time_up(uint32_t start, int32_t timeout)
{
    if (timeout < 0)
        return false;
    int64_t diff = int64_t(GetTickCount()) - int64_t(start);
    uint64_t elapsed = uint64_t(diff < 0 ? -diff : diff);
    return elapsed >= uint64_t(timeout);
}

} // namespace

// ---- connect and close ------------------------------------------------------

bool ConnectToPort(uint16_t portid, uint16_t speed)
{
    if (hSerialPort)
        return true;            // already open: the first speed stays
    uint16_t err = 0;
    HCOMM h = OpenComm(portid, &err);
    if (!h)
        return false;
    RS_Setup setup = setup_template;
    setup.speed = speed;
    if (SetupComm(h, &setup) != RS_OK) {
        CloseComm(h);           // so that a later connect starts afresh
        hSerialPort = nullptr;
        return false;
    }
    hSerialPort = h;
    return true;
}

void ClosePorts(void)
{
    if (!hSerialPort)
        return;
    // The last reply (the ESC to an ABORT) may still be in the transmit queue
    // or the UART's FIFO, and closing the port discards both: let the queue
    // empty (for as long as its bytes take at the line's speed; the one wait
    // inside the driver), then give the FIFO the time of its 16 characters.
    static const uint8_t nothing = 0;
    WriteComm(hSerialPort, &nothing, 0, nullptr, DRAIN_WAIT);
    delay(FIFO_DRAIN_MS);
    CloseComm(hSerialPort);
    ShowStatus(" Not connected");
    hSerialPort = nullptr;
}

bool Connected(void)
{
    return hSerialPort != nullptr;
}

// ---- send -------------------------------------------------------------------

int TimedSendBytes(const uint8_t* buf, uint16_t count, int32_t timeout)
{
    uint32_t start = GetTickCount();
    if (!hSerialPort)
        return LL_TXFAIL;
    uint16_t left = count;
    while (left > 0 && !time_up(start, timeout)) {
        // WriteComm takes a signed count; no caller sends more than 32767 at once,
        // but a longer run is simply offered in two calls.
        uint16_t ask = left > 0x7FFF ? 0x7FFF : left;
        uint16_t took = 0;
        if (WriteComm(hSerialPort, buf, int16_t(ask), &took, 0) != RS_OK)
            return LL_TXFAIL;
        if (took > ask)
            took = ask;
        if (took == left)
            return LL_OK;
        buf += took;
        left = uint16_t(left - took);
        if (took == ask)
            continue;           // the ring took all we offered: offer the rest at once
        if (MessageLoop())
            return LL_USERSTOP;
        // The pause lets the queued bytes go; on a line faster than a real
        // PC's they are gone long before it is over.
        delay_until_tx_idle(SEND_RETRY_MS);
    }
    return left ? LL_TXFAIL : LL_OK;
}

int TimedSendChar(uint8_t byte, int16_t timeout)
{
    return TimedSendBytes(&byte, 1, int32_t(timeout));
}

// ---- receive ----------------------------------------------------------------

int TimedReceiveBytes(uint8_t* buf, uint32_t* count, int32_t timeout)
{
    uint16_t wanted = uint16_t(*count & 0xFFFF);
    uint16_t left = wanted;
    uint32_t start = GetTickCount();
    while (left > 0 && !time_up(start, timeout)) {
        if (!hSerialPort) {
            *count = uint32_t(wanted - left);
            return LL_RXFAIL;
        }
        uint16_t ask = left < READ_MAX ? left : READ_MAX;
        uint16_t got = 0;
        if (ReadComm(hSerialPort, buf, int16_t(ask), &got, 0) != RS_OK) {
            // A failing read (a line error) may deliver bytes; they are not counted.
            *count = uint32_t(wanted - left);
            return LL_RXFAIL;
        }
        if (got > ask)
            got = ask;
        buf += got;
        left = uint16_t(left - got);
        if (rx_expected)
            rx_expected = got < rx_expected ? rx_expected - got : 0;
        // A short read took all the queue held: what the block still needs
        // is on its way, and the line may wait for exactly that much.
        if (got < ask && rx_expected)
            expect_rx(rx_expected);
        // No pause: the queue is polled continuously, the keyboard between polls.
        if (got < ask && MessageLoop())
            return LL_USERSTOP;     // the count is left as it was given
    }
    *count = uint32_t(wanted - left);
    return left ? LL_RXFAIL : LL_OK;
}

int TimedReceiveChar(uint8_t* byte, int32_t timeout)
{
    uint32_t count = 1;
    return TimedReceiveBytes(byte, &count, timeout);
}

void ExpectBytes(uint32_t n)
{
    rx_expected = n;
}

// ---- queues -----------------------------------------------------------------

void ClearInputBuffer(void)
{
    if (hSerialPort)
        PurgeComm(hSerialPort, 1);
}

void ClearOutputBuffer(void)
{
    if (hSerialPort)
        PurgeComm(hSerialPort, 0);
}
