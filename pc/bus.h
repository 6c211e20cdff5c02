// bus: the stand-in PC's processor side. Byte port I/O, the interrupt flag,
// the interrupt vector table, the millisecond delay, and the event pump that
// delivers hardware interrupts.
//
// Event model: one flow of control. Whenever the foreground calls into the
// stand-in PC with the interrupt flag set (a port access, enable() or
// restore_flags() that sets the flag, delay(), kbhit(), a tick read), the bus
// runs the pump: every event source (UART models, the keyboard) moves what it
// can between its host descriptors and its model state, then the PIC is asked
// for a pending, unmasked IRQ; its vector is called with the flag cleared and
// the flag is restored afterwards. When nothing is pending, waits do not spin:
// idle_wait() sleeps in poll() on every source's descriptor until something
// happens or the next deadline comes.
//
// The pump runs at every port access, so it services a source only when it
// was kicked (bus_kick) or, all of them, every few hundred pumps; a source
// that needs a prompt turn kicks, one that waits for a time gives it as a
// deadline in collect(). A vector slot left empty acts as the BIOS's default
// handler: the interrupt is acknowledged at the controller and nothing else
// happens.
//
// This is the host side, used inside pc/ and by tests; the platform calls a
// DOS program makes are in platform/bus.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>
#include <poll.h>
#include "pc/pic8259.h"
#include "platform/bus.h"

namespace pc {

class Uart16550;

// A device decoding a range of I/O ports.
class PortDevice {
public:
    virtual ~PortDevice() = default;
    virtual uint8_t io_read(uint16_t offset) = 0;             // offset from the range's base
    virtual void io_write(uint16_t offset, uint8_t value) = 0;
};

// Registers ports base..base+count-1; a later registration of the same ports replaces it.
void bus_register(uint16_t base, uint16_t count, PortDevice* dev);
// A UART model at base..base+7: its access path is called directly.
void bus_register_uart(uint16_t base, Uart16550* uart);
void bus_unregister(PortDevice* dev);

// Something the pump services: a UART model with its host line, the keyboard.
class EventSource {
public:
    virtual ~EventSource() = default;
    // Adds the descriptors to wait on (with the events wanted now) and lowers
    // *deadline_ns (CLOCK_MONOTONIC) to the time it next needs service, if any.
    virtual void collect(std::vector<pollfd>& fds, int64_t* deadline_ns) = 0;
    // Does what can be done now without blocking: moves bytes, updates IRQ lines.
    virtual void service(int64_t now_ns) = 0;
    // What poll() reported for the descriptors of the last collect(), just
    // after it returned and before the next service. Not called when the
    // wait did not reach poll() or poll() failed: a source then knows nothing.
    virtual void polled(const pollfd* fds, size_t n) {}
};
void bus_add_source(EventSource* src);
void bus_remove_source(EventSource* src);

// Interrupt request lines into the PIC model (0..15), driven by devices. A
// line several devices share (COM1 and COM3 on IRQ 4) is high while any of
// its drivers holds it high. A driver keeps its own level and calls only when
// it changes (a UART model, whose line may move at every byte): up adds one
// driver holding the line high, down takes one away. A driver that steps its
// line often holds a pin, found once; inline: a sending UART's line falls and
// rises at every byte.
namespace bus_detail {                   // the lines' state; bus.cpp owns it
struct IrqLine {
    int high = 0;                        // drivers holding the line high
    bool set = false;                    // bus_set_irq's own level, one of them
};
extern IrqLine g_irq[16];
}
struct IrqPin {
    bus_detail::IrqLine* line = nullptr; // null: no such line
    PicInput input;                      // where the line enters the PIC
};
inline IrqPin bus_irq_pin(int irq)
{
    if (irq < 0 || irq > 15) return {};
    return {&bus_detail::g_irq[irq], pic_input(irq)};
}
inline void bus_irq_step(const IrqPin& pin, bool up)
{
    bus_detail::IrqLine* l = pin.line;
    if (!l) return;
    if (up) {
        if (++l->high == 1) pic_set_input(pin.input, true);
    } else if (l->high > 0) {            // none after a bus_reset
        if (--l->high == 0) pic_set_input(pin.input, false);
    }
}
inline void bus_irq_step(int irq, bool up) { bus_irq_step(bus_irq_pin(irq), up); }

// One more driver of a line that sets its level, calling whenever it likes.
void bus_set_irq(int irq, bool level);

// A source has work to do now (a byte put into an in-process cable, a modem
// line changed): the next pump, or the next access if that comes first,
// services it (a source added with bus_add_source). Null names no source:
// then it services every source. The sources no kick named wait for the
// clock's turn every few hundred pumps.
void bus_kick(EventSource* src = nullptr);

// A UART model's transmitter has gone idle: its driver turned the transmit
// interrupt off, which it does when its queue has drained. A
// delay_until_tx_idle() during which that happens ends there.
void bus_note_tx_idle();

// The host asks the program to end (SIGTERM, SIGINT): from now on every
// delay() ends at once, so that whatever the program waits out on its way to
// the end (a repeat schedule's pause, a drain) takes no time; the keyboard
// holds ESC down (bios). Cleared only by bus_reset.
void request_end();
bool end_requested();

// Runs the event sources once and, if the interrupt flag is set, delivers
// pending interrupts. Never blocks.
void pump();

// Waits until a source's descriptor is ready, a deadline passes, or max_ms
// milliseconds have gone by (negative: no limit other than deadlines), then pumps.
// It does not sleep when an interrupt was delivered since the last wait: the
// caller has news to look at first, and sleeping then would idle a busy line.
void idle_wait(int max_ms);

int64_t monotonic_ns();                  // CLOCK_MONOTONIC in nanoseconds (or simulated, below)
// The clock as the pump last read it: at most a few hundred port accesses or
// one wait old. For the per-byte paths of the host lines, which only need to
// know roughly how long a gathered run has waited.
int64_t pump_clock_ns();
int64_t wall_clock_ms();                 // the time of day, ms since the epoch (simulated likewise)

// Simulated time, for tests about character times: from sim_time_start()
// until bus_reset(), monotonic_ns() reads a clock that stands still while code
// runs and moves only by sim_advance() or a wait. A wait looks at the host
// descriptors without sleeping and then jumps the clock to its end or to the
// next deadline a source gave, whichever is first; a wait with neither leaves
// the clock where it is. Outcomes then depend on nothing but the model.
void sim_time_start();
void sim_advance(int64_t ns);
bool sim_time_on();

// Runs the machine for ms milliseconds, serving interrupts: delay() for the
// host's own code and tests.
void wait_ms(unsigned ms);

// Interrupts delivered since start: a cheap sign that the machine is busy.
unsigned interrupt_count();

// Test access: the interrupt flag as the CPU sees it; reset of the whole bus
// (devices, sources, vectors, flag set) between tests.
bool interrupt_flag();
void bus_reset();

} // namespace pc
