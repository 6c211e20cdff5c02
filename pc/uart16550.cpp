// uart16550: the UART model: every register and its side effects (the inline
// access path in the header answers only the reads that change nothing), the
// receive and transmit paths, the modem lines.
//
// Every register access and every line event that changes the state ends in
// update(), which derives IIR and the IRQ line from it. Only the steps a
// busy driver takes at every byte are narrower: its THRE cycle (thre_taken,
// thre_raised) and an RBR read the line's span refills (rbr_refilled). They
// come to the same IIR, which the sanitizer build checks at each of them.
//
// Divisions: construction and the line, register decode, receive and
// transmit paths, modem lines, the pump's service.
#include "pc/uart16550.h"

#ifdef COMDRIVE_CHECK_NARROW
#include <cstdio>
#include <cstdlib>
#endif

namespace pc {

namespace {
constexpr int64_t HOST_RETRY_NS = 50000;     // a host line that had nothing: ask again after 50 us
constexpr int64_t MODEM_POLL_NS = 1000000;   // a host line's modem inputs: at most every 1 ms
constexpr int PACED_PULL_MAX = 32;           // arrivals taken at one go from a paced line
constexpr uint8_t ERR_BITS = LSR_PE | LSR_FE | LSR_BI;
static_assert(int(LINE_ERR_PARITY) == int(LSR_PE) && int(LINE_ERR_FRAMING) == int(LSR_FE) &&
              int(LINE_ERR_BREAK) == int(LSR_BI));
}

// ---- construction and the line ----------------------------------------------

Uart16550::Uart16550(uint16_t base, int irq, UartVariant variant)
    : base_(base), irq_(irq), irq_pin_(bus_irq_pin(irq)), variant_(variant), rx_span_(&no_rx_span),
      tx_span_(&no_tx_span)
{
    bus_register_uart(base, this);
    bus_add_source(this);
    update();
}

Uart16550::~Uart16550()
{
    bus_unregister(this);
    bus_remove_source(this);
    if (irq_level_) bus_irq_step(irq_pin_, false);
}

void Uart16550::attach(std::unique_ptr<Line> line)
{
    line_ = std::move(line);
    rx_span_ = line_ ? line_->rx_span() : &no_rx_span;
    tx_span_ = line_ ? line_->tx_span() : &no_tx_span;
    line_cheap_ = line_ && line_->in_process();
    line_paced_ = line_ && line_->paced();
    drain_check_ = line_ && (line_paced_ || !line_cheap_);
    rx_hint_ = tx_hint_ = true;
    // Tell the new line everything once.
    out_dtr_ = out_rts_ = false;
    fmt_baud_ = 0;
    fmt_lcr_ = 0xFF;
    if (line_) {
        line_->attached(this);
        line_->set_modem(false, false);
        line_->set_break(false);
    }
    break_out_ = false;
    modem_outputs();
    format_changed();
    if (line_ && (lcr_ & LCR_SBC) && !(mcr_ & MCR_LOOP)) {
        line_->set_break(true);
        break_out_ = true;
    }
    modem_refresh();
    bus_kick();
    update();
}

uint32_t Uart16550::baud() const
{
    uint32_t div = divisor();
    return UART_CLOCK_BAUD / (div ? div : 65536);
}

// Start bit, 5 to 8 data bits, parity, one or two stop bits: 10 bits for 8N1.
int64_t Uart16550::char_ns() const
{
    int bits = 1 + 5 + (lcr_ & LCR_WLEN_MASK) + ((lcr_ & LCR_PARITY) ? 1 : 0) + ((lcr_ & LCR_STOP) ? 2 : 1);
    uint32_t b = baud();
    return int64_t(bits) * 1000000000 / (b ? b : 1);
}

// ---- register decode --------------------------------------------------------

uint8_t Uart16550::io_read(uint16_t offset) { return access_read(offset & 7); }

// A write moves the wire after it (a THR byte goes out at once) and ends in
// update(). THR, written at every byte, is decoded here, the rest in write_reg().
void Uart16550::io_write(uint16_t offset, uint8_t value)
{
    offset &= 7;
    if (offset == UART_THR && !(lcr_ & LCR_DLAB)) {
        // The usual byte of a sending driver: THR and the shift register are
        // empty and the line has room, so it passes through both at once.
        TxSpan* s = tx_span_;
        if (!wire_due_ && tx_count_ == 0 && !tsr_full_ && s->next < s->end && tx_hint_ &&
            !(mcr_ & MCR_LOOP)) {
            *s->next++ = value;
            thre_raised();
            return;
        }
        // A write into a full transmit FIFO is lost, as on the part.
        if (tx_count_ < tx_capacity()) {
            tx_[(tx_head_ + tx_count_) & UART_FIFO_WRAP] = value;
            tx_count_++;
        }
        thr_ipending_ = false;
    } else {
        write_reg(offset, value);
    }
    if (rx_open_ && rx_hint_ && (line_paced_ || rx_count_ == 0)) rx_pull();
    if (tsr_full_ || tx_count_) tx_advance();
    update();
}

// Each read first lets the wire catch up, so that it sees what has arrived
// and what has left; an RBR read then refills from an unpaced line at once.
// IIR and the IRQ line are recomputed only when the read changed the state
// they derive from: most reads of a busy driver change nothing.
uint8_t Uart16550::read_reg(uint16_t offset)
{
    // wire_due_ stays as it is until update(): it says at the end too
    // whether the wire was caught up, which saves keeping that across calls.
    if (wire_due_) catch_up();
    bool changed = false;
    uint8_t v;
    switch (offset) {
    case UART_RBR:
        if (lcr_ & LCR_DLAB) {
            v = dll_;
            break;
        }
        if (!wire_due_ && rx_count_ == 1 && (iir_ & (IIR_ID_MASK | IIR_NO_INT)) == IIR_RDI &&
            !rx_[rx_head_].err && !line_paced_ && rx_open_ && rx_hint_ &&
            rx_span_->next < rx_span_->end)
            return rbr_refilled();
        // RBR pops the FIFO.
        if (rx_count_) rx_pop();
        v = rbr_;
        if (rx_count_ == 0 && rx_open_ && rx_hint_) rx_pull();
        changed = true;
        break;
    case UART_IER:
        v = (lcr_ & LCR_DLAB) ? dlm_ : ier_;
        break;
    case UART_IIR:
        // Reading IIR while it shows THRE acknowledges that interrupt.
        v = iir_;
        if ((v & (IIR_ID_MASK | IIR_NO_INT)) == IIR_THRI) {
            thr_ipending_ = false;
            changed = true;
        }
        break;
    case UART_LCR:
        v = lcr_;
        break;
    case UART_MCR:
        v = mcr_;
        break;
    case UART_LSR:
        // Reading LSR clears the error bits.
        v = peek_lsr();
        if (lsr_err_) {
            lsr_err_ = 0;
            changed = true;
        }
        break;
    case UART_MSR:
        // Reading MSR clears the deltas. The inputs are current: in-process
        // lines kick the pump when they change, host lines are polled by it.
        v = msr_;
        if (msr_ & MSR_DELTAS) {
            msr_ &= uint8_t(~MSR_DELTAS);
            changed = true;
        }
        break;
    default: // UART_SCR
        v = variant_ == UartVariant::U8250 ? 0xFF : scr_;   // no latch: the bus floats high
        break;
    }
    if (changed || wire_due_) update();
    return v;
}

// The usual byte of a receiving driver: the only one in the FIFO, without an
// error, read while IIR shows it, and the line has lent the next one, which
// takes its place at once. IIR stays as it was while the bytes behind still
// reach the trigger level, and the wire has nothing more to move.
uint8_t Uart16550::rbr_refilled()
{
    rbr_ = rx_[rx_head_].byte;
    rx_head_ = (rx_head_ + 1) & UART_FIFO_WRAP;
    rx_[rx_head_] = RxSlot{*rx_span_->next++, LINE_ERR_NONE};
    rx_backlog_ = int(rx_span_->end - rx_span_->next);
    rx_active_ = true;
    timeout_ipending_ = false;           // below RDI in IIR: nothing shows it
    if (1 + rx_backlog_ < rx_level_) update();
    narrow_checked("RBR read refilled from the span");
    return rbr_;
}

#ifdef COMDRIVE_CHECK_NARROW
// A narrow step that disagrees with update() is a fault of the model: stop
// there, with the state that shows why.
void Uart16550::narrow_checked(const char* step) const
{
    Derived d = derive();
    bool wire_due = wire_may_move();
    if (d.iir == iir_ && d.irq == irq_level_ && wire_due == wire_due_) return;
    std::fprintf(stderr,
                 "uart16550 at 0x%X: %s left IIR %02X, IRQ %d, wire due %d; update() makes IIR %02X, "
                 "IRQ %d, wire due %d\n"
                 "  IER %02X FCR %02X MCR %02X MSR %02X LSR errors %02X; rx %d + backlog %d, level %d; "
                 "THRE pending %d, time-out %d, TSR full %d, tx %d\n",
                 base_, step, iir_, irq_level_, wire_due_, d.iir, d.irq, wire_due, ier_, fcr_, mcr_, msr_,
                 lsr_err_, rx_count_, rx_backlog_, rx_level_, thr_ipending_, timeout_ipending_, tsr_full_,
                 tx_count_);
    std::abort();
}
#endif

void Uart16550::write_reg(uint16_t offset, uint8_t value)
{
    switch (offset) {
    case UART_THR:                                     // THR itself is written in io_write
        dll_ = value;
        format_changed();
        return;
    case UART_IER: {
        if (lcr_ & LCR_DLAB) {
            dlm_ = value;
            format_changed();
            return;
        }
        uint8_t changed = (ier_ ^ value) & 0x0F;
        ier_ = value & 0x0F;
        // Enabling the THRE interrupt with the holding register empty raises it at once.
        if (changed & IER_THRI)
            thr_ipending_ = (ier_ & IER_THRI) && tx_count_ == 0;
        // Turning it off is how a driver ends a transmission whose queue has
        // drained; once the last byte has also left the shift register, a
        // pause that waited for those bytes can end.
        if ((changed & IER_THRI) && !(ier_ & IER_THRI) && tx_count_ == 0 && !tsr_full_)
            bus_note_tx_idle();
        return;
    }
    case UART_FCR: {
        if (variant_ != UartVariant::U16550) return;   // no FIFO: the write goes nowhere
        bool toggled = (value ^ fcr_) & FCR_ENABLE;
        if (line_) line_->purge(value & FCR_CLEAR_RX, value & FCR_CLEAR_TX);
        if (toggled || (value & FCR_CLEAR_RX)) rx_clear();
        if (toggled || (value & FCR_CLEAR_TX)) {
            if (tx_count_) thr_ipending_ = true;       // THR has just become empty
            tx_count_ = 0;
            tx_head_ = 0;
        }
        fcr_ = (value & FCR_ENABLE) ? uint8_t(value & (FCR_ENABLE | FCR_TRIGGER_MASK)) : 0;
        rx_level_ = (fcr_ & FCR_ENABLE) ? rx_trigger() : 1;
        return;
    }
    case UART_LCR: {
        lcr_ = value;
        bool brk = (lcr_ & LCR_SBC) && !(mcr_ & MCR_LOOP);
        if (line_ && brk != break_out_) {
            line_->set_break(brk);
            break_out_ = brk;
        }
        format_changed();
        return;
    }
    case UART_MCR:
        mcr_ = value & MCR_MASK;
        modem_outputs();
        modem_refresh();
        if (line_ && (lcr_ & LCR_SBC)) {
            bool brk = !(mcr_ & MCR_LOOP);
            if (brk != break_out_) {
                line_->set_break(brk);
                break_out_ = brk;
            }
        }
        return;
    case UART_LSR:
    case UART_MSR:
        return;                                        // factory test registers: ignored
    default: // UART_SCR
        if (variant_ != UartVariant::U8250) scr_ = value;
        return;
    }
}

// ---- receive and transmit paths ---------------------------------------------

// A byte arriving at a full FIFO.
void Uart16550::rx_overrun(uint8_t byte, uint8_t err)
{
    lsr_err_ |= LSR_OE;
    overruns_++;
    // The 16450 overwrites its holding register; the 16550 loses the byte
    // in its shift register and keeps the FIFO.
    if (!(fcr_ & FCR_ENABLE)) {
        if (rx_[rx_head_].err) rx_errs_--;
        rx_[rx_head_] = RxSlot{byte, uint8_t(err & ERR_BITS)};
        if (err & ERR_BITS) rx_errs_++;
        lsr_err_ |= err & ERR_BITS;
    }
}

inline void Uart16550::rx_push(uint8_t byte, uint8_t err)
{
    rx_active_ = true;
    timeout_ipending_ = false;
    if (rx_count_ >= rx_capacity()) {
        rx_overrun(byte, err);
        return;
    }
    if (err & ERR_BITS) rx_errs_++;
    rx_[(rx_head_ + rx_count_) & UART_FIFO_WRAP] = RxSlot{byte, uint8_t(err & ERR_BITS)};
    // A byte's errors show when it reaches the head of the FIFO.
    if (rx_count_++ == 0) lsr_err_ |= err & ERR_BITS;
}

void Uart16550::rx_clear()
{
    rx_count_ = 0;
    rx_backlog_ = 0;
    rx_head_ = 0;
    rx_errs_ = 0;
    timeout_ipending_ = false;
}

void Uart16550::receive(uint8_t byte, uint8_t err)
{
    rx_push(byte, err);
    update();
}

// Takes from the line what a wire would have delivered by now. Nothing while
// RTS is off: the far end is held back instead.
void Uart16550::rx_pull()
{
    if (!rx_hint_ || !rx_open_) return;
    RxSpan* s = rx_span_;
    if (!line_paced_ && rx_count_ == 0 && s->next < s->end) {
        // Read already: no call, and the rest of them is the backlog.
        rx_push(*s->next++, LINE_ERR_NONE);
        rx_backlog_ = int(s->end - s->next);
        return;
    }
    rx_read();
}

// The calls into the line, out of line: the byte from a span saves no registers.
void Uart16550::rx_read()
{
    uint8_t b, e;
    if (line_paced_) {
        int i = 0;
        for (; i < PACED_PULL_MAX && line_->read_byte(&b, &e); i++)
            rx_push(b, e);
        if (i == 0) rx_hint_ = false;
        return;
    }
    if (rx_count_ != 0) return;
    if (line_->read_byte(&b, &e)) {
        rx_push(b, e);
        // In-process lines hold nothing behind the wire's next byte.
        rx_backlog_ = line_cheap_ ? 0 : int(line_->rx_buffered());
    } else {
        rx_hint_ = false;
        rx_backlog_ = 0;
    }
}

// Out of line, so that an access that finds nothing to move keeps few registers.
void Uart16550::catch_up()
{
    if (rx_open_ && rx_hint_ && (line_paced_ || rx_count_ == 0)) rx_pull();
    if (tsr_full_ && tx_hint_) tx_advance();
}

// The transmit path whatever the state: a refused byte, loopback, a FIFO's run.
void Uart16550::tx_shift()
{
    for (;;) {
        if (!tsr_full_) {
            if (tx_count_ == 0) return;
            tsr_ = tx_[tx_head_];
            tx_head_ = (tx_head_ + 1) & UART_FIFO_WRAP;
            tsr_full_ = true;
            if (--tx_count_ == 0) thr_ipending_ = true;   // THR empty: the THRE interrupt
        }
        if (mcr_ & MCR_LOOP) {
            rx_push(tsr_, LINE_ERR_NONE);                  // loopback: into our own receiver
        } else if (line_) {
            if (!tx_hint_) return;
            TxSpan* s = tx_span_;
            if (s->next < s->end) {
                *s->next++ = tsr_;                         // room the line lent: no call
            } else if (!line_->write_byte(tsr_)) {
                tx_hint_ = false;
                return;                                    // the transmitter stays busy
            }
        }
        // Without a line the byte leaves into a disconnected connector.
        tsr_full_ = false;
    }
}

// ---- modem lines ------------------------------------------------------------

void Uart16550::modem_refresh()
{
    uint8_t in = 0;
    if (mcr_ & MCR_LOOP) {
        // Loopback wires the outputs to the inputs: RTS-CTS, DTR-DSR, OUT1-RI, OUT2-DCD.
        if (mcr_ & MCR_RTS) in |= MSR_CTS;
        if (mcr_ & MCR_DTR) in |= MSR_DSR;
        if (mcr_ & MCR_OUT1) in |= MSR_RI;
        if (mcr_ & MCR_OUT2) in |= MSR_DCD;
    } else if (line_) {
        ModemInputs m = line_->modem();
        if (m.cts) in |= MSR_CTS;
        if (m.dsr) in |= MSR_DSR;
        if (m.ri) in |= MSR_RI;
        if (m.dcd) in |= MSR_DCD;
    }
    uint8_t old = msr_ & 0xF0;
    if (in == old) return;
    uint8_t d = 0;
    uint8_t ch = in ^ old;
    if (ch & MSR_CTS) d |= MSR_DCTS;
    if (ch & MSR_DSR) d |= MSR_DDSR;
    if (ch & MSR_DCD) d |= MSR_DDCD;
    if ((ch & MSR_RI) && !(in & MSR_RI)) d |= MSR_TERI;   // trailing edge of RI only
    msr_ = uint8_t(in | (msr_ & MSR_DELTAS) | d);
}

void Uart16550::modem_outputs()
{
    rx_open_ = line_ && (mcr_ & (MCR_LOOP | MCR_RTS)) == MCR_RTS;
    if (!line_) return;
    // In loopback the connector's outputs are held inactive.
    bool loop = mcr_ & MCR_LOOP;
    bool dtr = !loop && (mcr_ & MCR_DTR);
    bool rts = !loop && (mcr_ & MCR_RTS);
    if (dtr != out_dtr_ || rts != out_rts_) {
        out_dtr_ = dtr;
        out_rts_ = rts;
        line_->set_modem(dtr, rts);
    }
}

void Uart16550::format_changed()
{
    if (!line_ || (lcr_ & LCR_DLAB)) return;   // the driver is between divisor bytes
    uint32_t b = baud();
    uint8_t l = lcr_ & uint8_t(~(LCR_DLAB | LCR_SBC));
    if (b != fmt_baud_ || l != fmt_lcr_) {
        fmt_baud_ = b;
        fmt_lcr_ = l;
        line_->set_format(b, l);
    }
}

// ---- the pump's service -----------------------------------------------------

void Uart16550::collect(std::vector<pollfd>& fds, int64_t* deadline_ns)
{
    if (line_) {
        bool rts = (mcr_ & (MCR_LOOP | MCR_RTS)) == MCR_RTS;
        bool want_rx = rts && (line_paced_ || rx_count_ == 0);
        line_->collect(fds, want_rx, tsr_full_, deadline_ns);
        // After the wait, ask the line again whatever it said before.
        rx_hint_ = tx_hint_ = true;
        wire_due_ = wire_may_move();
        host_next_ns_ = 0;
    }
    if ((fcr_ & FCR_ENABLE) && rx_count_ && !timeout_ipending_ && (ier_ & IER_RDI)) {
        int64_t t = rx_activity_ns_ + 4 * char_ns();
        if (t < *deadline_ns) *deadline_ns = t;
    }
}

void Uart16550::service(int64_t now_ns)
{
    // A UART without a line and with nothing in its FIFOs has nothing to do:
    // its state has not changed since the access that last changed it.
    if (!line_ && rx_count_ == 0 && tx_count_ == 0 && !tsr_full_) return;
    if (line_) {
        if (line_cheap_) {
            line_paced_ = line_->paced();
            drain_check_ = line_paced_;
            rx_hint_ = tx_hint_ = true;
            modem_refresh();
        } else {
            // Bytes stored into the line's span call nothing: a run that
            // comes due by its age goes as the clock moves.
            if (tx_span_->drain == TxDrain::Busy) line_->send_due();
            if (now_ns >= host_next_ns_) {
                rx_hint_ = tx_hint_ = true;
                host_next_ns_ = now_ns + HOST_RETRY_NS;
            }
            if (now_ns >= modem_next_ns_) {
                modem_refresh();
                modem_next_ns_ = now_ns + MODEM_POLL_NS;
            }
        }
    }
    rx_pull();
    tx_advance();
    // The FIFO time-out: bytes below the trigger level and 4 character times
    // without a byte in or out.
    if (rx_active_ || rx_count_ == 0) {
        rx_active_ = false;
        rx_activity_ns_ = now_ns;
    } else if ((fcr_ & FCR_ENABLE) && now_ns - rx_activity_ns_ >= 4 * char_ns()) {
        timeout_ipending_ = true;
    }
    update();
}

} // namespace pc
