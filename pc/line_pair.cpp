// line_pair: the in-process null-modem cable and the scripted peer.
//
// Divisions: the cable, its two ends, the scripted peer.
#include "pc/line_pair.h"
#include "pc/bus.h"
#include "pc/machine.h"
#include <algorithm>

namespace pc {

// ---- the cable --------------------------------------------------------------

PairCable::PairCable(const PairOptions& options) { set_options(options); }

void PairCable::set_options(const PairOptions& options)
{
    opt_ = options;
    rng_ = options.seed;
    faults_ = opt_.bit_error_rate > 0 || opt_.drop_rate > 0 || opt_.framing_rate > 0 || opt_.break_rate > 0;
    bus_kick();
}

void PairCable::inject(int dir, uint64_t index, uint8_t err, bool drop)
{
    dir_[dir & 1].shots.push_back(Shot{index, err, drop});
}

// splitmix64: small, seedable, the same sequence on every host.
uint64_t PairCable::rand64()
{
    uint64_t z = (rng_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

bool PairCable::chance(double p)
{
    if (p <= 0) return false;
    return double(rand64() >> 11) * (1.0 / 9007199254740992.0) < p;
}

int64_t PairCable::char_ns(int end) const
{
    const Modem& m = out_[end & 1];
    uint8_t l = m.lcr;
    int bits = 1 + 5 + (l & 3) + ((l & 0x08) ? 1 : 0) + ((l & 0x04) ? 2 : 1);
    return int64_t(bits) * 1000000000 / (m.baud ? m.baud : 1);
}

bool PairCable::stall(Dir& d)
{
    // The receiver has a full wire to take: let it know now, as it would
    // otherwise learn of it only at the pump's next round.
    if (!d.stalled) bus_kick(model_[(&d - dir_) ^ 1]);
    d.stalled = true;
    return false;
}

void PairCable::unstall(Dir& d)
{
    // The far transmitter, stalled on a full wire, goes on once the wire has
    // drained: it then refills it in one go and this end drains it in one go,
    // rather than each interrupt moving a single byte.
    d.stalled = false;
    bus_kick(model_[&d - dir_]);
}

bool PairCable::read_paced(int from, uint8_t* byte, uint8_t* err)
{
    Dir& d = dir_[from];
    int64_t now = monotonic_ns();
    int64_t ct = char_ns(from);
    int64_t t = std::max(d.wire.front().arrive_ns, d.rx_clock + ct);
    if (t > now) return false;
    // After a stall of the host, bytes come one character time apart from
    // now on, not in a burst that no wire could have carried.
    d.rx_clock = std::max(t, now - ct);
    take(d, byte, err);
    return true;
}

// A write with room on the wire that is paced or may meet a fault.
bool PairCable::write_slow(int end, uint8_t byte)
{
    Dir& d = dir_[end & 1];
    int64_t arrive = 0;
    if (opt_.paced) {
        int64_t now = monotonic_ns();
        if (now < d.tx_busy_until) return false;          // the previous byte is still going out
        int64_t ct = char_ns(end);
        // Back to back when the transmitter has just finished, else from now.
        int64_t start = d.tx_busy_until > now - ct ? d.tx_busy_until : now;
        d.tx_busy_until = start + ct;
        arrive = start + ct;
    }
    uint64_t index = d.count.sent++;
    uint8_t err = LINE_ERR_NONE;
    bool drop = false;
    for (auto it = d.shots.begin(); it != d.shots.end();)
        if (it->index == index) {
            err |= it->err;
            drop |= it->drop;
            it = d.shots.erase(it);
        } else {
            ++it;
        }
    if (faults_ && chance(opt_.drop_rate)) drop = true;
    if (drop) {
        d.count.dropped++;
        return true;                                      // the transmitter sent it; the wire lost it
    }
    if (faults_ && chance(opt_.break_rate)) err |= LINE_ERR_BREAK;
    if (faults_ && chance(opt_.framing_rate)) err |= LINE_ERR_FRAMING;
    if (faults_ && chance(opt_.bit_error_rate)) {
        const Modem& rx = out_[(end & 1) ^ 1];
        int data_bits = 5 + (rx.lcr & 3);
        byte ^= uint8_t(1u << (rand64() % uint64_t(data_bits)));
        if (rx.lcr & 0x08) err |= LINE_ERR_PARITY;        // one flipped bit always breaks parity
        d.count.bit_errors++;
    }
    if (err & LINE_ERR_BREAK) {
        byte = 0;                                         // a break reads as a zero character
        d.count.breaks++;
    }
    if (err & LINE_ERR_FRAMING) d.count.framing++;
    d.wire.push_back(Byte{byte, err, arrive});
    d.count.max_in_flight = std::max<uint64_t>(d.count.max_in_flight, d.wire.size());
    return true;
}

bool PairCable::end_drained(int end)
{
    return !opt_.paced || monotonic_ns() >= dir_[end & 1].tx_busy_until;
}

void PairCable::end_modem(int end, bool dtr, bool rts)
{
    Modem& m = out_[end & 1];
    if (m.dtr == dtr && m.rts == rts) return;
    m.dtr = dtr;
    m.rts = rts;
    bus_kick();                                           // the far UART's MSR changes
}

ModemInputs PairCable::end_inputs(int end) const
{
    // Null-modem wiring: the far RTS is our CTS, the far DTR our DSR and DCD.
    const Modem& far = out_[(end & 1) ^ 1];
    ModemInputs in;
    in.cts = far.rts;
    in.dsr = far.dtr;
    in.dcd = far.dtr;
    in.ri = false;
    return in;
}

void PairCable::end_format(int end, uint32_t baud, uint8_t lcr)
{
    out_[end & 1].baud = baud;
    out_[end & 1].lcr = lcr;
}

void PairCable::end_break(int end, bool on)
{
    Modem& m = out_[end & 1];
    if (on && !m.brk) {
        // The far receiver sees one break character when the break begins.
        Dir& d = dir_[end & 1];
        int64_t arrive = opt_.paced ? monotonic_ns() + char_ns(end) : 0;
        bool was_empty = d.wire.empty();
        d.wire.push_back(Byte{0, LINE_ERR_BREAK, arrive});
        d.count.breaks++;
        if (was_empty) bus_kick();
    }
    m.brk = on;
}

void PairCable::end_collect(int end, bool want_rx, bool want_tx, int64_t* deadline_ns)
{
    int from = (end & 1) ^ 1;
    Dir& in = dir_[from];
    if (want_rx && !in.wire.empty()) {
        int64_t t = opt_.paced ? std::max(in.wire.front().arrive_ns, in.rx_clock + char_ns(from)) : 0;
        *deadline_ns = std::min(*deadline_ns, t);
    }
    // A full wire wakes us through the far end's read (a kick); a paced
    // transmitter is free again at its time.
    Dir& out = dir_[end & 1];
    if (want_tx && opt_.paced && out.wire.size() < PAIR_WIRE_BYTES)
        *deadline_ns = std::min(*deadline_ns, out.tx_busy_until);
}

// ---- its two ends -----------------------------------------------------------

namespace {

class PairEnd final : public Line {
public:
    PairEnd(std::shared_ptr<PairCable> cable, int end) : cable_(std::move(cable)), end_(end) {}
    ~PairEnd() override { cable_->end_attached(end_, nullptr); }
    void collect(std::vector<pollfd>&, bool want_rx, bool want_tx, int64_t* deadline_ns) override
    {
        cable_->end_collect(end_, want_rx, want_tx, deadline_ns);
    }
    bool read_byte(uint8_t* byte, uint8_t* err) override { return cable_->end_read(end_, byte, err); }
    bool write_byte(uint8_t byte) override { return cable_->end_write(end_, byte); }
    bool tx_drained() override { return cable_->end_drained(end_); }
    void set_modem(bool dtr, bool rts) override { cable_->end_modem(end_, dtr, rts); }
    ModemInputs modem() override { return cable_->end_inputs(end_); }
    void set_format(uint32_t baud, uint8_t lcr) override { cable_->end_format(end_, baud, lcr); }
    void set_break(bool on) override { cable_->end_break(end_, on); }
    std::string describe() const override
    {
        return std::string("pair end ") + (end_ ? "b" : "a") + (cable_->paced() ? " (paced)" : "");
    }
    bool in_process() const override { return true; }
    void attached(EventSource* model) override { cable_->end_attached(end_, model); }
    bool paced() const override { return cable_->paced(); }

private:
    std::shared_ptr<PairCable> cable_;
    int end_;
};

} // namespace

LinePair make_line_pair(const PairOptions& options)
{
    auto cable = std::make_shared<PairCable>(options);
    LinePair p;
    p.a = std::make_unique<PairEnd>(cable, 0);
    p.b = std::make_unique<PairEnd>(cable, 1);
    p.cable = cable;
    return p;
}

std::shared_ptr<PairCable> connect_com_pair(int com_a, int com_b, const PairOptions& options)
{
    LinePair p = make_line_pair(options);
    attach_line(com_a, std::move(p.a));
    attach_line(com_b, std::move(p.b));
    return p.cable;
}

// ---- the scripted peer ------------------------------------------------------

ScriptPeer::ScriptPeer() = default;

void ScriptPeer::kick() { bus_kick(); }

void ScriptPeer::push(uint8_t byte, uint8_t err, int64_t at_ns)
{
    rx_.push_back(Byte{byte, err, at_ns});
    kick();
}

void ScriptPeer::push(const std::vector<uint8_t>& bytes, uint8_t err, int64_t at_ns)
{
    for (uint8_t b : bytes) rx_.push_back(Byte{b, err, at_ns});
    kick();
}

void ScriptPeer::push_spaced(const std::vector<uint8_t>& bytes, int64_t gap_ns, int64_t first_ns)
{
    int64_t t = first_ns ? first_ns : monotonic_ns();
    for (uint8_t b : bytes) {
        rx_.push_back(Byte{b, LINE_ERR_NONE, t});
        t += gap_ns;
    }
    kick();
}

std::vector<uint8_t> ScriptPeer::take_sent()
{
    std::vector<uint8_t> out;
    out.swap(tx_);
    return out;
}

void ScriptPeer::set_inputs(const ModemInputs& in)
{
    in_ = in;
    kick();
}

namespace {

class ScriptLine final : public Line {
public:
    explicit ScriptLine(std::shared_ptr<ScriptPeer> peer) : p_(std::move(peer)) {}
    void collect(std::vector<pollfd>&, bool want_rx, bool, int64_t* deadline_ns) override
    {
        if (want_rx && !p_->rx_.empty())
            *deadline_ns = std::min(*deadline_ns, p_->rx_.front().arrive_ns);
    }
    bool read_byte(uint8_t* byte, uint8_t* err) override
    {
        if (p_->rx_.empty()) return false;
        const auto& h = p_->rx_.front();
        if (h.arrive_ns && h.arrive_ns > monotonic_ns()) return false;
        *byte = h.byte;
        *err = h.err;
        p_->rx_.pop_front();
        return true;
    }
    bool write_byte(uint8_t byte) override
    {
        if (!p_->accepting_) return false;
        p_->tx_.push_back(byte);
        return true;
    }
    void set_modem(bool dtr, bool rts) override
    {
        p_->dtr_ = dtr;
        p_->rts_ = rts;
    }
    ModemInputs modem() override { return p_->in_; }
    void set_format(uint32_t baud, uint8_t lcr) override
    {
        p_->baud_ = baud;
        p_->lcr_ = lcr;
    }
    void set_break(bool on) override { p_->break_ = on; }
    std::string describe() const override { return "scripted peer"; }
    bool in_process() const override { return true; }
    bool paced() const override { return p_->wire_; }

private:
    std::shared_ptr<ScriptPeer> p_;
};

} // namespace

std::unique_ptr<Line> ScriptPeer::line(std::shared_ptr<ScriptPeer> peer)
{
    return std::make_unique<ScriptLine>(std::move(peer));
}

} // namespace pc
