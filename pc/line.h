// line: the seam between a UART model and what stands behind its serial
// connector. Implementations: line_pair (two models as a null-modem cable in
// one process), line_pty, line_tty, line_tcp (tcp, listen and rfc2217).
//
// The model pulls: it takes a byte only when its receive FIFO has room and its
// RTS is on, so a host line must never push. A line without modem lines keeps
// CTS, DSR and DCD asserted. Lines never throw; a dead peer reads as silence.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <poll.h>

namespace pc {

class EventSource;

// Receive errors a line may attach to a byte (they become LSR bits in the model).
enum : uint8_t {
    LINE_ERR_NONE = 0,
    LINE_ERR_PARITY = 0x04,   // same values as LSR_PE, LSR_FE, LSR_BI
    LINE_ERR_FRAMING = 0x08,
    LINE_ERR_BREAK = 0x10,
};

struct ModemInputs {           // what the far end drives onto our connector
    bool cts = true;
    bool dsr = true;
    bool dcd = true;
    bool ri = false;
};

// The per-byte seam. A host line lends the model the bytes it has already
// read (RxSpan) and room in the buffer its runs gather in (TxSpan), so that
// the common byte is a load or a store and a compare; read_byte() and
// write_byte() are called only when a span is used up. The spans are the
// line's own buffers, so a byte taken or stored is the line's news at once;
// the line moves the ends between its calls. A line that wants every byte
// through its calls lends empty spans.
struct RxSpan {
    const uint8_t* next = nullptr;   // the next received byte (without an error)...
    const uint8_t* end = nullptr;    // ...while next < end
};
enum class TxDrain : uint8_t {
    Ask,    // tx_drained() must be asked
    Busy,   // bytes wait in the line, and only a call into it lets them go
    Idle,   // nothing waits, and nothing will until a byte is handed over
};
struct TxSpan {
    uint8_t* next = nullptr;         // where the model stores the next byte to send...
    uint8_t* end = nullptr;          // ...while next < end
    TxDrain drain = TxDrain::Ask;    // tx_drained()'s answer, where the line can give it ahead
};
// Spans without room, for a line that lends none and a model without a line:
// nothing is ever stored in them.
inline RxSpan no_rx_span;
inline TxSpan no_tx_span;

class Line {
public:
    Line() = default;
    Line(const Line&) = delete;      // the spans lent point into the line itself
    Line& operator=(const Line&) = delete;
    virtual ~Line() = default;

    // Poll integration: descriptors to wait on. want_rx: the model could take a
    // byte now; want_tx: the model has a byte waiting to go out. *deadline_ns is
    // lowered when the line itself needs service at a time (pacing, reconnect).
    virtual void collect(std::vector<pollfd>& fds, bool want_rx, bool want_tx,
                         int64_t* deadline_ns) = 0;
    // What poll() then said of the model's descriptors (those of collect()
    // among them); not called when it was not asked.
    virtual void polled(const pollfd* fds, size_t n) {}

    // Takes one received byte if one is available now. *err gets LINE_ERR_*.
    virtual bool read_byte(uint8_t* byte, uint8_t* err) = 0;
    // Hands one byte to the line; false when it cannot take it now (try later).
    virtual bool write_byte(uint8_t byte) = 0;
    // True when every byte written has left (the transmitter-empty condition).
    virtual bool tx_drained() { return true; }
    // The pump's clock has moved: a line that gathers runs sends one that has
    // come due. The model calls it at every service while its TxSpan says
    // Busy, since the bytes stored into the span call nothing.
    virtual void send_due() {}
    RxSpan* rx_span() { return rx_span_; }
    TxSpan* tx_span() { return tx_span_; }
    // Received bytes the line holds that read_byte() hands over without a
    // system call: on the wire behind the one the model took, as far as the
    // model's receive FIFO trigger is concerned.
    virtual size_t rx_buffered() const { return 0; }

    // Modem control outputs of our UART (MCR), and the far end's inputs (MSR).
    virtual void set_modem(bool dtr, bool rts) = 0;
    virtual ModemInputs modem() = 0;
    // The programmed speed (baud) and line control register, when they change.
    virtual void set_format(uint32_t baud, uint8_t lcr) {}
    // A break condition on our transmit line.
    virtual void set_break(bool on) {}
    // The driver cleared its receive or transmit FIFO: a line with buffers of
    // its own at the far end (a console server's port) drops theirs too.
    virtual void purge(bool rx, bool tx) {}

    // One line for the screen and the log: what this line is connected to.
    virtual std::string describe() const = 0;
    // The host paths this line holds (a pty:PATH line: PATH and PATH.lock),
    // which the server keeps from its clients.
    virtual std::vector<std::string> host_files() const { return {}; }

    // In-process lines (the pair, the scripted peer) answer read_byte and
    // modem() without a system call, so the model may ask at every access;
    // host lines are asked only when the pump services them. An in-process
    // line calls bus_kick() when its modem inputs change, and when it has
    // bytes that should not wait for the pump's next round.
    virtual bool in_process() const { return false; }
    // The model this line is now attached to (null: none), which an
    // in-process line's kicks name, so that the pump services it alone.
    virtual void attached(EventSource* model) {}
    // A paced line hands out each byte at its arrival time, and the model puts
    // it into the FIFO whatever its fill (overrunning a full one); an unpaced
    // line is read one byte at a time into an empty receive FIFO.
    virtual bool paced() const { return false; }

protected:
    void lend(RxSpan* rx, TxSpan* tx)
    {
        rx_span_ = rx;
        tx_span_ = tx;
    }

private:
    RxSpan* rx_span_ = &no_rx_span;
    TxSpan* tx_span_ = &no_tx_span;
};

// What the configuration says of a host line besides its text.
struct LineOptions {
    // listen: a peer on whose connection no whole block has passed for this
    // long is dropped (0: never). One idle for a tenth of it (at most
    // LISTEN_TAKEOVER_MAX_NS) gives way to a new peer.
    int64_t listen_idle_ns = int64_t(300) * 1000000000;
    std::string pty_group;      // pty: the slave's group, a name or number; empty: the server's own
    unsigned pty_mode = 0660;   // pty: the slave's permission bits (the owner's read and write among them)
};
constexpr int64_t LISTEN_TAKEOVER_MAX_NS = int64_t(10) * 1000000000;

// Opens a host line from its configuration text:
//   a device path (/dev/ttyUSB0), "pty", "pty:PATH", "tcp:HOST:PORT", "listen:HOST:PORT",
//   "rfc2217:HOST:PORT" (with ",local": the far port's modem lines are not used).
// On failure returns null and puts a one-line reason in *error.
std::unique_ptr<Line> open_line(const std::string& spec, std::string* error,
                                const LineOptions& options = {});

} // namespace pc
