// uart16550: the UART model. A 16550A with its 16-byte FIFOs, or the older
// 16450 (no FIFO) and 8250 (no FIFO, no scratch register). It decodes its eight
// registers at base..base+7, drives its interrupt line (gated by OUT2, as on a
// PC serial card) and moves bytes between its shift registers and a host line.
//
// Receive: the model pulls from its line only while RTS is on (so the host, or
// the pair cable, holds the far end back) and, for a line that is not paced,
// only into an empty receive FIFO: one byte at a time, so after RTS falls at
// most the byte already taken reaches the driver. A paced line hands out bytes
// at their arrival times; each arriving byte goes into the FIFO and overruns it
// when it is full, as on the real part.
//
// Transmit: THR (or the transmit FIFO) -> TSR -> line.write_byte(). While the
// line refuses a byte the TSR stays full and THRE/TEMT show a busy transmitter;
// the pump retries. Where the line lends room (TxSpan), the TSR's byte is
// stored there instead, and RBR is refilled from the bytes it lends (RxSpan).
//
// Interrupt identification in the 16550's priority order: line status, then
// received data or character time-out, then THR empty, then modem status.
// update() recomputes IIR and the IRQ line from the state after every register
// access and every line event that changed it; the steps a busy driver takes
// at every byte come to the same IIR by a narrower way.
//
// Divisions: registers and the model, the access path.
#pragma once
#include <cstdint>
#include <memory>
#include "pc/bus.h"
#include "pc/line.h"
#include "pc/machine.h"

namespace pc {

// ---- registers and the model ------------------------------------------------

// Register offsets from the base address.
enum : uint16_t {
    UART_RBR = 0, UART_THR = 0, UART_DLL = 0,   // DLL/DLM while LCR_DLAB is set
    UART_IER = 1, UART_DLM = 1,
    UART_IIR = 2, UART_FCR = 2,                 // IIR read, FCR write
    UART_LCR = 3, UART_MCR = 4, UART_LSR = 5, UART_MSR = 6, UART_SCR = 7,
};
enum : uint8_t {
    IER_RDI = 0x01,    // received data available (and FIFO time-out)
    IER_THRI = 0x02,   // transmitter holding register empty
    IER_RLSI = 0x04,   // receiver line status
    IER_MSI = 0x08,    // modem status

    IIR_NO_INT = 0x01, // nothing pending
    IIR_MSI = 0x00, IIR_THRI = 0x02, IIR_RDI = 0x04, IIR_RLSI = 0x06,
    IIR_CTI = 0x0C,    // character time-out (FIFO mode)
    IIR_ID_MASK = 0x0E,
    IIR_FIFO_ON = 0xC0, // both set while the FIFOs are enabled (16550A)

    FCR_ENABLE = 0x01, FCR_CLEAR_RX = 0x02, FCR_CLEAR_TX = 0x04, FCR_DMA = 0x08,
    FCR_TRIGGER_MASK = 0xC0, // 1, 4, 8, 14 bytes

    LCR_WLEN_MASK = 0x03, LCR_STOP = 0x04, LCR_PARITY = 0x08, LCR_EPAR = 0x10,
    LCR_SPAR = 0x20, LCR_SBC = 0x40, LCR_DLAB = 0x80,

    MCR_DTR = 0x01, MCR_RTS = 0x02, MCR_OUT1 = 0x04, MCR_OUT2 = 0x08, MCR_LOOP = 0x10,
    MCR_MASK = 0x1F,

    LSR_DR = 0x01, LSR_OE = 0x02, LSR_PE = 0x04, LSR_FE = 0x08, LSR_BI = 0x10,
    LSR_THRE = 0x20, LSR_TEMT = 0x40, LSR_FIFO_ERR = 0x80,
    LSR_ERRORS = LSR_OE | LSR_PE | LSR_FE | LSR_BI,

    MSR_DCTS = 0x01, MSR_DDSR = 0x02, MSR_TERI = 0x04, MSR_DDCD = 0x08,
    MSR_DELTAS = 0x0F,
    MSR_CTS = 0x10, MSR_DSR = 0x20, MSR_RI = 0x40, MSR_DCD = 0x80,
};

constexpr int UART_FIFO_SIZE = 16;
// Ring positions wrap by a mask (the positions and counts are never negative).
constexpr int UART_FIFO_WRAP = UART_FIFO_SIZE - 1;
static_assert((UART_FIFO_SIZE & UART_FIFO_WRAP) == 0, "the FIFO rings wrap by a mask");
constexpr uint32_t UART_CLOCK_BAUD = 115200; // 1.8432 MHz / 16: divisor 1

class Uart16550 final : public PortDevice, public EventSource {
public:
    Uart16550(uint16_t base, int irq, UartVariant variant);
    ~Uart16550() override;

    // PortDevice
    uint8_t io_read(uint16_t offset) override;
    void io_write(uint16_t offset, uint8_t value) override;
    // EventSource
    void collect(std::vector<pollfd>& fds, int64_t* deadline_ns) override;
    void service(int64_t now_ns) override;
    void polled(const pollfd* fds, size_t n) override
    {
        if (line_)
            line_->polled(fds, n);
    }

    // Connects the host line (null: a disconnected connector).
    void attach(std::unique_ptr<Line> line);
    Line* line() const { return line_.get(); }

    // A byte arriving from the wire now (tests and the loopback path): into the
    // FIFO, overrunning it when full. err: LINE_ERR_*.
    void receive(uint8_t byte, uint8_t err = LINE_ERR_NONE);

    // Test access without side effects.
    uint16_t base() const { return base_; }
    int irq() const { return irq_; }
    UartVariant variant() const { return variant_; }
    bool irq_asserted() const { return irq_level_; }
    uint8_t peek_iir() const { return iir_; }
    uint8_t peek_lsr() const;
    uint8_t peek_msr() const { return msr_; }
    uint8_t peek_mcr() const { return mcr_; }
    uint8_t peek_lcr() const { return lcr_; }
    uint8_t peek_ier() const { return ier_; }
    uint16_t divisor() const { return uint16_t(dll_ | dlm_ << 8); }
    uint32_t baud() const;
    int rx_fifo_count() const { return rx_count_; }
    int tx_fifo_count() const { return tx_count_; }
    bool fifo_enabled() const { return fcr_ & FCR_ENABLE; }
    uint64_t overruns() const { return overruns_; }

private:
    struct RxSlot { uint8_t byte; uint8_t err; };

public:
    // The access path for reads, inline in the bus's port access: it answers
    // the reads a busy driver makes at every byte when they change nothing.
    // offset: 0..7, as the bus registers the model.
    uint8_t access_read(uint16_t offset);
private:
    uint8_t read_reg(uint16_t offset);   // the decode of reads, with their side effects
    void write_reg(uint16_t offset, uint8_t value);
    struct Derived { uint8_t iir; bool irq; };
    Derived derive() const;              // IIR and the IRQ line update() sets, changing nothing
    void update();                       // IIR, the IRQ line and wire_due_ from the state
    void thre_taken();                   // update() after an IIR read took the THRE interrupt
    void thre_raised();                  // update() after THR emptied at once, THRE raised again
#ifdef COMDRIVE_CHECK_NARROW
    void narrow_checked(const char* step) const;   // aborts unless update() would change nothing
#else
    void narrow_checked(const char*) const {}
#endif
    void irq_to(bool level);             // the IRQ line at level, stepped when it moves
    bool wire_may_move() const           // what catch_up() would find to do
    {
        return ((rx_count_ == 0 || line_paced_) && rx_hint_ && rx_open_) || (tsr_full_ && tx_hint_);
    }
    uint8_t rbr_refilled();              // read_reg(): RBR popped and refilled from the line's span
    void rx_pull();                      // take what the line may give now
    __attribute__((noinline)) void rx_read();   // rx_pull(): the calls into the line
    void catch_up();                     // rx_pull() and tx_advance() where the wire may move
    void tx_advance();                   // THR/FIFO -> TSR -> line
    void tx_shift();                     // tx_advance(): all but the usual byte
    void rx_push(uint8_t byte, uint8_t err);
    void rx_overrun(uint8_t byte, uint8_t err);
    void rx_pop();
    void rx_clear();
    int rx_capacity() const { return (fcr_ & FCR_ENABLE) ? UART_FIFO_SIZE : 1; }
    int tx_capacity() const { return (fcr_ & FCR_ENABLE) ? UART_FIFO_SIZE : 1; }
    void modem_refresh();                // MSR inputs from the line (or loopback)
    void modem_outputs();                // DTR/RTS to the line on change; rx_open_
    void format_changed();
    int rx_trigger() const;
    int64_t char_ns() const;
    bool line_drained() const;

    // Registers. The fields the access path reads come first, together.
    uint8_t ier_ = 0;                    // interrupt enable, low 4 bits
    uint8_t iir_ = IIR_NO_INT;           // recomputed by update()
    uint8_t fcr_ = 0;                    // FIFO control as last written (enable, trigger)
    uint8_t lcr_ = 0;                    // line control
    uint8_t mcr_ = 0;                    // modem control, low 5 bits
    uint8_t lsr_err_ = 0;                // OE/PE/FE/BI latched until an LSR read
    uint8_t msr_ = 0;                    // modem status: inputs high nibble, deltas low
    uint8_t rbr_ = 0;                    // the last byte read: RBR gives it again when empty

    // Hidden state on the access path.
    bool wire_due_ = false;              // wire_may_move() as update() or collect() last found
                                         // it: false, a read answered inline needs no catch_up()
    int rx_head_ = 0, rx_count_ = 0;     // receive FIFO: ring position and fill
    int tx_head_ = 0, tx_count_ = 0;     // THR / transmit FIFO
    int rx_errs_ = 0;                    // FIFO entries carrying an error (LSR bit 7)
    int rx_level_ = 1;                   // received bytes that interrupt: the trigger level, 1 without FIFO
    int rx_backlog_ = 0;                 // bytes an unpaced line holds behind the FIFO's, all
                                         // arrived: they count towards the trigger level, so a
                                         // burst interrupts at once, not after the time-out
    bool tsr_full_ = false;              // a byte in the shift register the line has not taken
    bool thr_ipending_ = false;          // THRE interrupt: set when THR empties or IER_THRI
                                         // is enabled with THR empty; cleared by THR write
                                         // and by an IIR read that shows it
    bool timeout_ipending_ = false;      // FIFO character time-out (4 char times idle)
    bool irq_level_ = false;             // what we drive onto the IRQ line
    bool rx_open_ = false;               // a line, RTS on, no loopback: the model may take bytes
    bool rx_hint_ = true;                // the line may have a byte: ask it at accesses. Cleared
                                         // when it had none, set again by the pump's service
    bool tx_hint_ = true;                // the line may take a byte: offer it at accesses
    bool line_paced_ = false;            // the line delivers at arrival times
    bool drain_check_ = false;           // TEMT asks the line (paced or host lines)
    bool rx_active_ = false;             // a byte went in or out since the last service
    uint8_t tsr_ = 0;                    // the shift register
    RxSlot rx_[UART_FIFO_SIZE];          // receive FIFO (one slot used without FIFO)
    uint8_t tx_[UART_FIFO_SIZE];         // THR / transmit FIFO

    // The rest of the registers, the wiring, and state off the access path.
    uint8_t scr_ = 0;                    // scratch (none on the 8250)
    uint8_t dll_ = 0x0C, dlm_ = 0;       // divisor latch (9600 baud at reset, as BIOSes leave it)
    uint16_t base_;                      // I/O base address
    int irq_;                            // IRQ line 0..15
    IrqPin irq_pin_;                     // the bus's handle on it
    UartVariant variant_;
    int64_t rx_activity_ns_ = 0;         // last byte in or out of the receive FIFO, as the
                                         // pump saw it (the hot path reads no clock)
    bool out_dtr_ = false, out_rts_ = false; // what the line was last told
    bool break_out_ = false;             // what the line was last told about LCR_SBC
    uint32_t fmt_baud_ = 0; uint8_t fmt_lcr_ = 0xFF; // what set_format last gave
    bool line_cheap_ = false;            // the line is in-process: no system call per try
    int64_t host_next_ns_ = 0;           // next retry of a host line that had nothing or was full
    int64_t modem_next_ns_ = 0;          // next modem-line poll of a host line
    uint64_t overruns_ = 0;              // bytes lost to a full FIFO
    RxSpan* rx_span_;                    // the line's spans, or empty ones without a line
    TxSpan* tx_span_;
    std::unique_ptr<Line> line_;
};

// ---- the access path --------------------------------------------------------

inline int Uart16550::rx_trigger() const
{
    static constexpr int LEVELS[4] = {1, 4, 8, 14};
    return LEVELS[(fcr_ & FCR_TRIGGER_MASK) >> 6];
}

// The line has let the last byte go; asked only when its TxSpan cannot say.
inline bool Uart16550::line_drained() const
{
    TxDrain d = tx_span_->drain;
    return d == TxDrain::Idle || (d == TxDrain::Ask && line_->tx_drained());
}

inline uint8_t Uart16550::peek_lsr() const
{
    uint8_t v = lsr_err_;
    if (rx_count_) v |= LSR_DR;
    if (tx_count_ == 0) {
        v |= LSR_THRE;
        // TEMT: the shift register is empty too, and the line has let the last byte go.
        if (!tsr_full_ && (!drain_check_ || (mcr_ & MCR_LOOP) || line_drained())) v |= LSR_TEMT;
    }
    if (rx_errs_ && (fcr_ & FCR_ENABLE)) v |= LSR_FIFO_ERR;
    return v;
}

inline void Uart16550::rx_pop()
{
    rbr_ = rx_[rx_head_].byte;
    if (rx_[rx_head_].err) rx_errs_--;
    rx_head_ = (rx_head_ + 1) & UART_FIFO_WRAP;
    rx_active_ = true;
    timeout_ipending_ = false;
    // The next byte's errors show in LSR once it is at the head.
    if (--rx_count_ > 0) lsr_err_ |= rx_[rx_head_].err;
    else rx_backlog_ = 0;                // a refill counts the line again
}

// The usual byte, inline: the only one in THR, through the empty shift
// register into room the line lent.
inline void Uart16550::tx_advance()
{
    TxSpan* s = tx_span_;
    if (tx_count_ == 1 && !tsr_full_ && s->next < s->end && tx_hint_ && !(mcr_ & MCR_LOOP)) {
        *s->next++ = tx_[tx_head_];
        tx_head_ = (tx_head_ + 1) & UART_FIFO_WRAP;
        tx_count_ = 0;
        thr_ipending_ = true;            // THR empty: the THRE interrupt
        return;
    }
    tx_shift();
}

inline Uart16550::Derived Uart16550::derive() const
{
    uint8_t id = IIR_NO_INT;
    bool fifo = fcr_ & FCR_ENABLE;
    if (!ier_)
        ;                                   // the common case of a port not in use
    else if ((ier_ & IER_RLSI) && (lsr_err_ & LSR_ERRORS))
        id = IIR_RLSI;
    else if ((ier_ & IER_RDI) && rx_count_ && rx_count_ + rx_backlog_ >= rx_level_)
        id = IIR_RDI;
    else if ((ier_ & IER_RDI) && timeout_ipending_)
        id = IIR_CTI;
    else if ((ier_ & IER_THRI) && thr_ipending_)
        id = IIR_THRI;
    else if ((ier_ & IER_MSI) && (msr_ & MSR_DELTAS))
        id = IIR_MSI;
    // OUT2 gates the interrupt line on a PC serial card.
    return {uint8_t(id | (fifo ? IIR_FIFO_ON : 0)), id != IIR_NO_INT && (mcr_ & MCR_OUT2)};
}

inline void Uart16550::update()
{
    Derived d = derive();
    iir_ = d.iir;
    irq_to(d.irq);
    wire_due_ = wire_may_move();
}

inline void Uart16550::irq_to(bool level)
{
    if (level != irq_level_) {
        irq_level_ = level;
        bus_irq_step(irq_pin_, level);
    }
}

// The two halves of a sending driver's cycle at every byte, each changing
// only thr_ipending_ while the wire has nothing to move (wire_due_ false) and
// IIR is what update() last made it. THRE ranks below every receive event and
// above modem status alone, so the new IIR follows from the old one: what
// update() would find, without looking at the rest of the state. A build
// with COMDRIVE_CHECK_NARROW (the sanitizer build) compares each narrow
// step's outcome with update()'s.
inline void Uart16550::thre_taken()
{
    thr_ipending_ = false;               // IIR showed THRE: nothing above it is pending
    uint8_t id = (ier_ & IER_MSI) && (msr_ & MSR_DELTAS) ? IIR_MSI : IIR_NO_INT;
    iir_ = uint8_t(id | (iir_ & IIR_FIFO_ON));
    irq_to(id != IIR_NO_INT && (mcr_ & MCR_OUT2));
    narrow_checked("IIR read took THRE");
}

inline void Uart16550::thre_raised()
{
    thr_ipending_ = true;
    uint8_t id = iir_ & (IIR_ID_MASK | IIR_NO_INT);
    if ((ier_ & IER_THRI) && (id == IIR_NO_INT || id == IIR_MSI)) {
        iir_ = uint8_t(IIR_THRI | (iir_ & IIR_FIFO_ON));
        irq_to(mcr_ & MCR_OUT2);
    }
    narrow_checked("THR byte into lent room");
}

// A read with no wire to catch up and no side effect due but the THRE
// interrupt's is answered here: IIR (which takes THRE when it shows it), LSR
// without errors (and without a call into the line for TEMT), MSR without
// deltas, MCR. The rest goes to the register decode, out of line, so that the
// bus's access needs few registers.
__attribute__((always_inline)) inline uint8_t Uart16550::access_read(uint16_t offset)
{
    if (!wire_due_) {
        switch (offset) {
        case UART_IIR: {
            uint8_t v = iir_;
            if ((v & (IIR_ID_MASK | IIR_NO_INT)) == IIR_THRI) thre_taken();
            return v;
        }
        case UART_LSR:
            if (lsr_err_) break;
            if (!drain_check_) return peek_lsr();
            if (tx_span_->drain != TxDrain::Ask) return peek_lsr();   // TEMT without a call
            break;
        case UART_MSR:
            if (!(msr_ & MSR_DELTAS)) return msr_;
            break;
        case UART_MCR:
            return mcr_;
        }
    }
    return read_reg(offset);
}

} // namespace pc
