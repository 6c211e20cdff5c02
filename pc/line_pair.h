// line_pair: two UART models wired as a null-modem cable inside one process
// (TX -> RX, RTS -> CTS, DTR -> DSR and DCD), and the scripted peer with which
// a test is the far end of one model itself.
//
// The cable carries a few bytes in flight each way. Unpaced, a byte written is
// there at once; paced, each end's transmitter takes a character time (10 bits
// at the baud rate its UART programs) per byte and the far end receives it
// when it has gone out. A model that keeps RTS off takes nothing, so the bytes
// wait in the cable and the far transmitter, once the cable is full, waits too.
//
// Fault injection is seeded and reproducible: per byte, with the given
// probabilities, a bit error (one data bit flipped; a parity error flagged when
// the receiving side uses parity), a drop, a framing error or a break; and
// one-shot faults on a byte chosen by its index.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>
#include "pc/line.h"

namespace pc {

struct PairOptions {
    bool paced = false;          // deliver at the programmed character time
    uint64_t seed = 1;           // fault injection is reproducible from here
    double bit_error_rate = 0;   // per byte: flip one data bit
    double drop_rate = 0;        // per byte: lost on the wire
    double framing_rate = 0;     // per byte: arrives with a framing error
    double break_rate = 0;       // per byte: a break arrives in its place
};

struct PairCounters {            // one direction of the cable
    uint64_t sent = 0;           // bytes the transmitter put on the wire
    uint64_t delivered = 0;      // bytes the receiver took (with or without error)
    uint64_t dropped = 0;        // lost on the wire
    uint64_t bit_errors = 0;
    uint64_t framing = 0;
    uint64_t breaks = 0;
    uint64_t max_in_flight = 0;  // the most bytes waiting in the cable at once
};

class PairCable;

// Limits of the cable: bytes in flight each way before the transmitter waits.
constexpr size_t PAIR_WIRE_BYTES = 16;


// The two ends of one cable. Attach them to two UART models (attach_line or
// Uart16550::attach); the cable lives as long as either end or this handle.
struct LinePair {
    std::unique_ptr<Line> a, b;
    std::shared_ptr<PairCable> cable;
};
LinePair make_line_pair(const PairOptions& options = {});

// Wires COM index a to COM index b of the machine and returns the cable.
std::shared_ptr<PairCable> connect_com_pair(int com_a, int com_b, const PairOptions& options = {});

class PairCable {
public:
    explicit PairCable(const PairOptions& options);
    // dir 0: from end a to end b; dir 1: from b to a.
    const PairCounters& counters(int dir) const { return dir_[dir & 1].count; }
    void set_options(const PairOptions& options);   // also reseeds
    // One-shot fault on the n-th byte (counted from 0 since the cable was made)
    // sent in direction dir: LINE_ERR_* to attach, or drop it.
    void inject(int dir, uint64_t index, uint8_t err, bool drop = false);
    size_t in_flight(int dir) const { return dir_[dir & 1].wire.size(); }

    // The end implementation (used by the two Line objects).
    struct Byte { uint8_t byte; uint8_t err; int64_t arrive_ns; };
    struct Shot { uint64_t index; uint8_t err; bool drop; };
    // Bytes in flight: a fixed ring, with room beyond the transmitter's limit
    // for the break characters that set_break puts on the wire.
    struct Wire {
        static constexpr size_t CAP = 2 * PAIR_WIRE_BYTES;
        Byte b[CAP];
        size_t head = 0, n = 0;
        size_t size() const { return n; }
        bool empty() const { return n == 0; }
        const Byte& front() const { return b[head]; }
        bool push_back(const Byte& x)
        {
            if (n == CAP) return false;
            b[(head + n++) % CAP] = x;
            return true;
        }
        void pop_front()
        {
            head = (head + 1) % CAP;
            n--;
        }
    };
    struct Dir {
        Wire wire;                       // bytes in flight toward the receiving end
        int64_t tx_busy_until = 0;       // paced: the sending transmitter's next free time
        int64_t rx_clock = 0;            // paced: when the receiver took its last byte
        bool stalled = false;            // the transmitter found the wire full
        std::vector<Shot> shots;
        PairCounters count;
    };
    struct Modem {
        bool dtr = false, rts = false, brk = false;  // what the end's UART drives
        uint32_t baud = 9600;                        // its programmed speed
        uint8_t lcr = 0x03;                          // its line control (8N1)
    };
    bool paced() const { return opt_.paced; }
    // A byte each way at every character: inline for the unpaced, clean wire,
    // the rest (pacing, faults, a stall) out of line.
    bool end_read(int end, uint8_t* byte, uint8_t* err)
    {
        int from = (end & 1) ^ 1;
        Dir& d = dir_[from];
        if (d.wire.empty()) return false;
        if (opt_.paced) return read_paced(from, byte, err);
        take(d, byte, err);
        return true;
    }
    bool end_write(int end, uint8_t byte)
    {
        Dir& d = dir_[end & 1];
        if (d.wire.size() >= PAIR_WIRE_BYTES) return stall(d);
        if (opt_.paced || faults_ || !d.shots.empty()) return write_slow(end, byte);
        d.count.sent++;
        d.wire.push_back(Byte{byte, LINE_ERR_NONE, 0});
        if (d.wire.size() > d.count.max_in_flight) d.count.max_in_flight = d.wire.size();
        return true;
    }
    bool end_drained(int end);
    void end_modem(int end, bool dtr, bool rts);
    ModemInputs end_inputs(int end) const;
    void end_format(int end, uint32_t baud, uint8_t lcr);
    void end_break(int end, bool on);
    void end_collect(int end, bool want_rx, bool want_tx, int64_t* deadline_ns);
    void end_attached(int end, EventSource* model) { model_[end & 1] = model; }

private:
    // The wire's head byte to the receiver.
    void take(Dir& d, uint8_t* byte, uint8_t* err)
    {
        const Byte& h = d.wire.front();
        *byte = h.byte;
        *err = h.err;
        d.wire.pop_front();
        d.count.delivered++;
        if (d.stalled && d.wire.empty()) unstall(d);
    }
    bool read_paced(int from, uint8_t* byte, uint8_t* err);   // end_read once its byte has arrived
    bool stall(Dir& d);                  // a write finding the wire full: false
    void unstall(Dir& d);                // the wire a stalled transmitter waits on has drained
    bool write_slow(int end, uint8_t byte);
    int64_t char_ns(int end) const;      // one character at that end's format
    uint64_t rand64();
    bool chance(double p);
    PairOptions opt_;
    bool faults_ = false;                // any rate above 0: draw for every byte
    uint64_t rng_;
    Dir dir_[2];
    Modem out_[2];
    EventSource* model_[2] = {};         // the model at each end, whom a stall's kicks name
};

// The scripted peer: the test stands at the far end of one model's connector.
// Bytes pushed arrive at the model (at once, or at given times); bytes the
// model sends are collected; the test drives CTS, DSR, DCD and RI and reads
// the model's DTR and RTS. Attach with Uart16550::attach or attach_line; the
// test keeps the shared handle.
class ScriptPeer {
public:
    ScriptPeer();
    // Bytes toward the model. at_ns: arrival time (monotonic_ns()); 0: now.
    void push(const std::vector<uint8_t>& bytes, uint8_t err = LINE_ERR_NONE, int64_t at_ns = 0);
    void push(uint8_t byte, uint8_t err = LINE_ERR_NONE, int64_t at_ns = 0);
    // Bytes toward the model spaced by gap_ns each, the first at first_ns (0: now).
    void push_spaced(const std::vector<uint8_t>& bytes, int64_t gap_ns, int64_t first_ns = 0);
    size_t pending() const { return rx_.size(); }  // pushed, not yet taken by the model
    void clear_pending() { rx_.clear(); }
    // Wire mode: pushed bytes arrive on their own time, into a full FIFO as an
    // overrun (a paced line); otherwise one byte into an empty FIFO.
    void set_wire(bool on) { wire_ = on; }

    std::vector<uint8_t> take_sent();             // what the model sent since the last take
    const std::vector<uint8_t>& sent() const { return tx_; }
    void set_accepting(bool on) { accepting_ = on; kick(); } // false: the line refuses bytes (busy)

    void set_inputs(const ModemInputs& in);
    ModemInputs inputs() const { return in_; }
    void set_cts(bool on) { in_.cts = on; kick(); }
    void set_dsr(bool on) { in_.dsr = on; kick(); }
    void set_dcd(bool on) { in_.dcd = on; kick(); }
    void set_ri(bool on) { in_.ri = on; kick(); }
    bool dtr() const { return dtr_; }
    bool rts() const { return rts_; }
    bool breaking() const { return break_; }
    uint32_t baud() const { return baud_; }
    uint8_t lcr() const { return lcr_; }

    // The Line the model holds (owns a reference to this peer).
    static std::unique_ptr<Line> line(std::shared_ptr<ScriptPeer> peer);

    struct Byte { uint8_t byte; uint8_t err; int64_t arrive_ns; };
    std::deque<Byte> rx_;
    std::vector<uint8_t> tx_;
    ModemInputs in_;
    bool accepting_ = true, wire_ = false;
    bool dtr_ = false, rts_ = false, break_ = false;
    uint32_t baud_ = 0;
    uint8_t lcr_ = 0;
private:
    void kick();
};


} // namespace pc
