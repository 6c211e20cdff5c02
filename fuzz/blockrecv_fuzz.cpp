// Fuzz target: block receive over the real driver.
//
// The stand-in PC is booted once, with a scripted peer on COM1's connector and
// the link opened at 115200 baud. Each input is what the peer puts on the
// line; its first byte chooses how the receiver is called:
//   bit 0  largest body 259 (the command loop) or 31744 (the file receiver)
//   bit 1  with places for the body length and the type byte, or without
//   bit 2  the last byte arrives with a framing error (a line error)
// ReceiveNextBlock is called again and again, as its callers do, until the
// operator's stop ends a call. The stop comes only when the line has nothing
// more to give: every byte has been read by the driver and nothing is waiting
// in the UART, so each input is read whole and every wait that would run into
// a time limit ends at once instead.
//
// The buffer is exactly as large as the largest body, so a body written past
// it is caught by the address sanitizer. A good block must fit the buffer and
// carry a command letter the header rules allow.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "pc/bios.h"
#include "pc/bus.h"
#include "pc/conio.h"
#include "pc/line_pair.h"
#include "pc/machine.h"
#include "pc/uart16550.h"
#include "src/blockio.h"
#include "src/gui_util.h"
#include "src/hdl/serial.h"
#include "src/lowlvlio.h"

namespace {

constexpr uint16_t COM1_BASE = 0x3F8;
constexpr uint16_t SPEED_115200 = 1152;
constexpr uint16_t KEY_ESC = 0x011B;
constexpr int64_t RING_STUCK_NS = 20'000'000;   // bytes left in the ring this long: stop anyway

// Presses ESC whenever the line has run dry, so that the receiver's waits end
// as soon as there is nothing left to read.
class Stopper : public pc::EventSource {
public:
    std::shared_ptr<pc::ScriptPeer> line;
    bool armed = false;
    int64_t dry_since = 0;      // when the peer's bytes were all taken, 0: not yet

    bool dry(int64_t now)
    {
        if (!armed || line->pending() != 0)
            return false;
        if (dry_since == 0)
            dry_since = now;
        pc::Uart16550* uart = pc::com_uart(0);
        if (uart != nullptr && uart->rx_fifo_count() != 0)
            return false;
        bool ring_empty = hSerialPort == nullptr || hSerialPort->port->rxQueue.count == 0;
        return ring_empty || now - dry_since > RING_STUCK_NS;
    }
    void collect(std::vector<pollfd>&, int64_t* deadline_ns) override
    {
        int64_t now = pc::monotonic_ns();
        if (dry(now))
            *deadline_ns = now;
    }
    void service(int64_t now_ns) override
    {
        if (dry(now_ns))
            pc::bios_push_key(KEY_ESC);    // a full keyboard buffer drops it
    }
};

Stopper* g_stopper;
std::shared_ptr<pc::ScriptPeer> g_line;

void record_pause(unsigned) { pc::pump(); }

void setup()
{
    // Log mode writes the log lines to standard output: away with them.
    pc::console_init(pc::ConsoleMode::Log);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ndeb = 5;                   // every log line is formatted, with the fuzzed text in it
    LinkPause = record_pause;
    pc::machine_init();
    g_line = std::make_shared<pc::ScriptPeer>();
    pc::attach_line(0, pc::ScriptPeer::line(g_line));
    g_stopper = new Stopper;
    g_stopper->line = g_line;
    pc::bus_add_source(g_stopper);
    if (!ConnectToPort(COM1_BASE, SPEED_115200))
        abort();
}

bool is_status(uint8_t r)
{
    return r == RB_ABORT || r == RB_RECVERR || r == RB_CRCERR || r == RB_TIMEOUT;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    const uint32_t maxbody = (mode & 1) ? 31744 : 259;
    const bool places = (mode & 2) != 0;

    terminate = 0;
    pc::keyboard_clear();
    ClearInputBuffer();
    g_line->clear_pending();
    g_line->take_sent();

    std::vector<uint8_t> input(data + 1, data + size);
    for (size_t i = 0; i < input.size(); i++) {
        bool last = i + 1 == input.size();
        g_line->push(input[i], (last && (mode & 4)) ? pc::LINE_ERR_FRAMING : pc::LINE_ERR_NONE);
    }
    g_stopper->dry_since = 0;
    g_stopper->armed = true;
    pc::bus_kick();

    std::unique_ptr<uint8_t[]> buf(new uint8_t[maxbody]);
    for (int call = 0; call < 256; call++) {
        uint32_t bodylen = 0xDEADBEEF;
        uint8_t type = 0;
        uint8_t r = ReceiveNextBlock(buf.get(), maxbody, places ? &bodylen : nullptr,
                                     places ? &type : nullptr);
        if (r == RB_ABORT)
            break;
        if (places && !is_status(r)) {
            // A good block: its body fits, and its header kept the type rule.
            if (bodylen > maxbody)
                __builtin_trap();
            if (type != BLK_TYPE_H && r != BLK_BODY)
                __builtin_trap();
        }
    }
    g_stopper->armed = false;
    // Nothing is answered by the receiver itself.
    if (!g_line->take_sent().empty())
        __builtin_trap();
    return 0;
}
