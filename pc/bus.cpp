// bus: the stand-in PC's processor side: port decode, the interrupt flag, the
// vector table, delay, and the event pump with its idle wait.
//
// The pump is on the hot path (it runs after every port access), so it touches
// an event source only when a kick named it (bus_kick), and all of them every
// SERVICE_EVERY pumps, reading the clock only then. Host descriptors are
// polled only in idle_wait().
//
// Divisions: state, platform calls, the host side (sources, IRQ lines, the
// pump, the idle wait).
#include "pc/bus.h"
#include "pc/pic8259.h"
#include "pc/uart16550.h"
#include <algorithm>
#include <cerrno>
#include <ctime>

pc::bus_detail::IrqLine pc::bus_detail::g_irq[16];   // IRQ 0..15: who holds each line high
pc::CpuPins pc::cpu_pins;                            // INTR as the PIC drives it, IF as the bus keeps it

namespace {

// ---- state ------------------------------------------------------------------

struct PortSlot {
    pc::PortDevice* dev;   // null: nothing decodes the port (reads float high)
    uint16_t offset;       // the port's offset from the device's range base
    bool uart;             // dev is a UART model, registered as one: called
                           // directly, as the access path's one indirect call
                           // is mispredicted whenever the device changes
};
PortSlot g_ports[65536];

bool& g_if = pc::cpu_pins.if_flag;       // the CPU's interrupt flag
IntVector g_vectors[256];                // the interrupt vector table
std::vector<pc::EventSource*> g_sources; // serviced by the pump, polled when idle
bool g_kick = true;                      // service the kicked sources at the next pump
bool g_kick_all = true;                  // ...and those are all of them
constexpr size_t KICKED_MAX = 4;         // named sources kept; more stand for all
pc::EventSource* g_kicked[KICKED_MAX];   // the sources the kicks named, when not all
size_t g_kicked_n = 0;
pc::EventSource* g_serving[KICKED_MAX];  // those a kick's service is calling now
size_t g_serving_n = 0;
constexpr int SERVICE_EVERY = 256;       // pumps between services without a kick
int g_due = 1;                           // pumps until the pump's next service, 1 or more between
                                         // pumps (the pump tests for 0); a kick sets it to 1
int g_left = SERVICE_EVERY;              // what the last kick found in g_due: the count towards
                                         // the clock's next read, which kicked services go on with
int64_t g_now = 0;                       // the clock as last read: kicked services use it
bool g_activity = false;                 // an interrupt was delivered since the last wait
unsigned g_irqs = 0;                     // interrupts delivered since start
unsigned g_tx_idle = 0;                  // transmitters gone idle, counted for delay()
unsigned g_tx_idle_seen = 0;             // g_tx_idle when the foreground last slept or a pause used it

using pc::bus_detail::IrqLine;
using pc::bus_detail::g_irq;             // the IRQ lines, for the inline bus_irq_step

bool g_end_requested = false;            // the host asked the program to end (SIGTERM, SIGINT)

std::vector<pollfd> g_fds;               // idle_wait's scratch, kept to avoid allocations
std::vector<size_t> g_fd_starts;         // where each source's descriptors begin in g_fds

bool g_sim = false;                      // simulated time: the clock moves only when told or waited on
int64_t g_sim_now = 0;                   // the simulated clock in nanoseconds
int64_t g_sim_start = 0;                 // g_sim_now when simulated time began
int64_t g_sim_wall_ms = 0;               // the time of day then, ms since the epoch

void service_all()
{
    g_kick = g_kick_all = false;
    g_kicked_n = 0;
    // By index: a source's service may add or remove sources.
    for (size_t i = 0; i < g_sources.size(); i++)
        g_sources[i]->service(g_now);
}

// A kick's service: only the sources it named, unless it named none. They
// are taken out of the list first, as a service may kick again for the next
// turn; one removed meanwhile is cleared from both (bus_remove_source).
void service_kicked_sources()
{
    if (g_kick_all) {
        service_all();
        return;
    }
    g_kick = false;
    g_serving_n = g_kicked_n;
    for (size_t j = 0; j < g_serving_n; j++) g_serving[j] = g_kicked[j];
    g_kicked_n = 0;
    for (size_t j = 0; j < g_serving_n; j++)
        if (g_serving[j]) g_serving[j]->service(g_now);
    g_serving_n = 0;
}

void service_now()
{
    g_due = SERVICE_EVERY;
    g_now = pc::monotonic_ns();
    service_all();
}

// src null: every source.
void kick(pc::EventSource* src)
{
    if (!g_kick) {
        g_left = g_due;
        g_due = 1;
        g_kick = true;
    }
    if (g_kick_all) return;
    if (!src) {
        g_kick_all = true;
        return;
    }
    for (size_t j = 0; j < g_kicked_n; j++)
        if (g_kicked[j] == src) return;
    if (g_kicked_n == KICKED_MAX)
        g_kick_all = true;
    else
        g_kicked[g_kicked_n++] = src;
}

// The pump's turn, once g_due has run out: after a kick the sources are
// serviced with the clock as last read, and the count towards the clock's
// next read goes on (this pump counted); when that count ends the clock is read.
void service_due()
{
    if (g_kick && --g_left > 0) {
        g_due = g_left;
        service_kicked_sources();
        return;
    }
    service_now();
}

// A kick served before a port access, so that the access sees its effect: no
// pump, so nothing counted.
void service_kicked()
{
    g_due = g_left;
    service_kicked_sources();
}

// Irq numbers of the PC's hardware vectors (0x08-0x0F, 0x70-0x77), or -1.
int vector_irq(int v)
{
    if (v >= 0x08 && v <= 0x0F) return v - 0x08;
    if (v >= 0x70 && v <= 0x77) return v - 0x70 + 8;
    return -1;
}

void deliver()
{
    while (pc::cpu_interrupt_due()) {
        int v = pc::pic_acknowledge();
        if (v < 0)
            return;
        IntVector isr = g_vectors[v];
        g_activity = true;
        ++g_irqs;
        g_if = false;                    // the CPU clears IF on the way in...
        if (isr) {
            isr();
        } else {
            // No handler installed: the BIOS's default handler acknowledges the
            // controller, so a stray line cannot block lower priorities.
            int irq = vector_irq(v);
            if (irq >= 0) pc::pic_eoi_irq(irq);
        }
        g_if = true;                     // ...and IRET restores the flags it saved
    }
}

// Sleeps in ppoll() until a descriptor is ready or limit_ns (CLOCK_MONOTONIC;
// negative: no limit but the sources' deadlines), then pumps.
void wait_until(int64_t limit_ns)
{
    service_now();
    if (pc::cpu_interrupt_due()) {
        deliver();
        return;
    }
    if (g_kick)
        return;                          // something already happened
    if (g_activity) {
        g_activity = false;              // news since the last wait: look before sleeping
        return;
    }
    g_fds.clear();
    int64_t deadline = limit_ns < 0 ? INT64_MAX : limit_ns;
    g_fd_starts.clear();
    for (size_t i = 0; i < g_sources.size(); i++) {
        g_fd_starts.push_back(g_fds.size());
        g_sources[i]->collect(g_fds, &deadline);
    }
    g_fd_starts.push_back(g_fds.size());
    // Each source hears what poll() said of its own descriptors.
    auto tell = [](int r) {
        if (r < 0)
            return;
        for (size_t i = 0; i + 1 < g_fd_starts.size(); i++)
            g_sources[i]->polled(g_fds.data() + g_fd_starts[i], g_fd_starts[i + 1] - g_fd_starts[i]);
    };
    int64_t now = pc::monotonic_ns();
    if (g_sim && deadline > now) {
        // Nothing to sleep through: look at the descriptors, then jump to the
        // deadline. Without one the clock stays and the caller looks again.
        g_tx_idle_seen = g_tx_idle;
        timespec zero{};
        tell(ppoll(g_fds.data(), g_fds.size(), &zero, nullptr));
        if (deadline != INT64_MAX) g_sim_now = deadline;
    } else if (deadline > now) {
        g_tx_idle_seen = g_tx_idle;      // what finished before this sleep is old news
        timespec ts{}, *tsp = nullptr;
        if (deadline != INT64_MAX) {
            int64_t d = deadline - now;
            ts.tv_sec = d / 1000000000;
            ts.tv_nsec = d % 1000000000;
            tsp = &ts;
        }
        // EINTR: a signal is news too; the caller looks again.
        tell(ppoll(g_fds.data(), g_fds.size(), tsp, nullptr));
    }
    service_now();
    if (pc::cpu_interrupt_due())
        deliver();
    g_activity = false;
}

// The pump, in two parts. The count and the test are inlined into the port
// accesses, its hottest callers; the work, when there is any, is out of line,
// so that an access keeps no value across a call but its own result. One
// count stands for both reasons to service the sources, a kick and the
// clock's turn.
__attribute__((always_inline)) inline bool pump_due()
{
    return --g_due == 0 || pc::cpu_interrupt_due();
}

__attribute__((noinline)) void pump_work()
{
    if (g_due == 0)
        service_due();
    if (pc::cpu_interrupt_due())
        deliver();
}

// A read's value through the pump's work.
__attribute__((noinline)) uint8_t pump_work_after(uint8_t v)
{
    pump_work();
    return v;
}

__attribute__((always_inline)) inline uint8_t port_read(uint16_t port)
{
    const PortSlot& s = g_ports[port];
    if (s.uart) return static_cast<pc::Uart16550*>(s.dev)->access_read(s.offset);
    return s.dev ? s.dev->io_read(s.offset) : 0xFF;
}

__attribute__((always_inline)) inline void port_write(uint16_t port, uint8_t value)
{
    const PortSlot& s = g_ports[port];
    if (s.uart)
        static_cast<pc::Uart16550*>(s.dev)->io_write(s.offset, value);   // final: a direct call
    else if (s.dev)
        s.dev->io_write(s.offset, value);
}

// An access after a kick's service (service_kicked): apart, as the access
// itself would otherwise keep the port across a call.
__attribute__((noinline)) uint8_t inp_kicked(uint16_t port)
{
    service_kicked();
    uint8_t v = port_read(port);
    return pump_due() ? pump_work_after(v) : v;
}

__attribute__((noinline)) void outp_kicked(uint16_t port, uint8_t value)
{
    service_kicked();
    port_write(port, value);
    if (pump_due()) pump_work();
}

// Runs the machine for ms milliseconds, serving interrupts, or less as the
// flags allow.
enum : unsigned {
    PAUSE_ENDS_ON_REQUEST = 1,       // the host asked the program to end
    PAUSE_ENDS_ON_TX_IDLE = 2,       // a transmitter went idle (bus_note_tx_idle)
};
void pause(unsigned ms, unsigned ends)
{
    int64_t end = pc::monotonic_ns() + int64_t(ms) * 1000000;
    pc::pump();
    while (pc::monotonic_ns() < end) {
        if ((ends & PAUSE_ENDS_ON_REQUEST) && g_end_requested)
            break;
        if ((ends & PAUSE_ENDS_ON_TX_IDLE) && g_tx_idle != g_tx_idle_seen)
            break;
        wait_until(end);
    }
    if (ends & PAUSE_ENDS_ON_TX_IDLE)
        g_tx_idle_seen = g_tx_idle;
}

} // namespace

// ---- platform calls ---------------------------------------------------------

// The flag tells of a kick to serve before the access; g_due is left for the
// pump after it.
uint8_t inp(uint16_t port)
{
    if (g_kick) return inp_kicked(port);
    uint8_t v = port_read(port);
    return pump_due() ? pump_work_after(v) : v;
}

void outp(uint16_t port, uint8_t value)
{
    if (g_kick) return outp_kicked(port, value);
    port_write(port, value);
    if (pump_due()) pump_work();
}

void disable() { g_if = false; }

void enable()
{
    g_if = true;
    pc::pump();
}

uint16_t save_flags() { return g_if ? 0x0200 : 0; }   // IF is bit 9 of FLAGS

void restore_flags(uint16_t flags)
{
    g_if = (flags & 0x0200) != 0;
    if (g_if)
        pc::pump();
}

IntVector getvect(int intno) { return (intno >= 0 && intno < 256) ? g_vectors[intno] : nullptr; }

void setvect(int intno, IntVector isr)
{
    if (intno >= 0 && intno < 256)
        g_vectors[intno] = isr;
}

void delay(unsigned ms) { pause(ms, PAUSE_ENDS_ON_REQUEST); }

// Ends early when a transmission finishes during the pause, or finished since
// the foreground last slept: on a line faster than a real PC's the bytes are
// gone long before the pause is over, and an unpaced line empties the link's
// whole queue before the pause even begins. Each finished
// transmission ends one pause at most, so a second one runs its full length.
void delay_until_tx_idle(unsigned ms) { pause(ms, PAUSE_ENDS_ON_REQUEST | PAUSE_ENDS_ON_TX_IDLE); }

// ---- the host side ----------------------------------------------------------

void pc::bus_register(uint16_t base, uint16_t count, PortDevice* dev)
{
    for (uint32_t p = base; p < uint32_t(base) + count && p < 65536; p++)
        g_ports[p] = PortSlot{dev, uint16_t(p - base), false};
}

void pc::bus_register_uart(uint16_t base, Uart16550* uart)
{
    for (uint32_t p = base; p < uint32_t(base) + 8u && p < 65536; p++)
        g_ports[p] = PortSlot{uart, uint16_t(p - base), true};
}

void pc::bus_unregister(PortDevice* dev)
{
    for (auto& s : g_ports)
        if (s.dev == dev) s = PortSlot{nullptr, 0, false};
}

void pc::bus_add_source(EventSource* src)
{
    for (auto* s : g_sources)
        if (s == src) return;
    g_sources.push_back(src);
    kick(src);
}

void pc::bus_remove_source(EventSource* src)
{
    for (size_t i = 0; i < g_sources.size(); i++)
        if (g_sources[i] == src) {
            g_sources.erase(g_sources.begin() + long(i));
            break;
        }
    for (size_t j = 0; j < g_kicked_n; j++)
        if (g_kicked[j] == src) g_kicked[j] = nullptr;
    for (size_t j = 0; j < g_serving_n; j++)
        if (g_serving[j] == src) g_serving[j] = nullptr;
}

void pc::bus_set_irq(int irq, bool level)
{
    if (irq < 0 || irq > 15 || g_irq[irq].set == level) return;
    g_irq[irq].set = level;
    bus_irq_step(irq, level);
}

void pc::bus_kick(EventSource* src) { kick(src); }

void pc::bus_note_tx_idle() { ++g_tx_idle; }

void pc::wait_ms(unsigned ms) { pause(ms, 0); }

void pc::pump()
{
    if (pump_due()) pump_work();
}

void pc::idle_wait(int max_ms)
{
    wait_until(max_ms < 0 ? -1 : monotonic_ns() + int64_t(max_ms) * 1000000);
}

int64_t pc::pump_clock_ns() { return g_now; }

int64_t pc::monotonic_ns()
{
    if (g_sim) return g_sim_now;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void pc::request_end()
{
    g_end_requested = true;
    kick(nullptr);
}

bool pc::end_requested() { return g_end_requested; }

int64_t pc::wall_clock_ms()
{
    if (g_sim) return g_sim_wall_ms + (g_sim_now - g_sim_start) / 1000000;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool pc::sim_time_on() { return g_sim; }

bool pc::interrupt_flag() { return g_if; }

unsigned pc::interrupt_count() { return g_irqs; }

void pc::bus_reset()
{
    for (auto& s : g_ports) s = PortSlot{nullptr, 0, false};
    for (auto& v : g_vectors) v = nullptr;
    for (auto& l : g_irq) l = IrqLine{};
    g_sources.clear();
    g_if = true;
    g_kick = g_kick_all = true;
    g_kicked_n = g_serving_n = 0;
    g_due = 1;
    g_left = SERVICE_EVERY;
    g_activity = false;
    g_tx_idle = g_tx_idle_seen = 0;
    g_end_requested = false;
    g_sim = false;
    pic_init();
}

void pc::sim_time_start()
{
    // From the host's time on, or from where an earlier simulation left the
    // clock if that is later: what was stamped before (by this program's
    // statics too) is never in the future.
    int64_t host = monotonic_ns();
    int64_t start = std::max(host, g_sim_now);
    g_sim_wall_ms = wall_clock_ms() + (start - host) / 1000000;
    g_sim_now = g_sim_start = start;
    g_sim = true;
    kick(nullptr);
}

void pc::sim_advance(int64_t ns)
{
    if (!g_sim || ns <= 0) return;
    g_sim_now += ns;
    kick(nullptr);                       // what was due in between is due now
}
