// line_tty: a real serial device as the host line: raw, exclusive (TIOCEXCL
// and flock), the UART's divisor and line control as the device's speed and
// format, DTR/RTS out and CTS/DSR/DCD/RI in through the modem-control ioctls.
//
// The kernel's own RTS/CTS handshake stays off: the server's driver does it
// through the modem lines. So that the peer's CTS stops us nearly as soon as
// it would stop a real UART, the device is given only a few milliseconds of
// bytes at a time (tx_window), not its whole output buffer; more only while
// it shows it drains faster than its speed (next_tx_window).
//
// A device that goes away (a USB adapter unplugged: EIO, ENODEV, a hang-up)
// is a dead cable: the descriptor is closed, the modem inputs read as off,
// bytes sent are dropped, and the path is opened again every TTY_REOPEN_NS
// until the device is back.
//
// Divisions: helpers, the line, opening.
#include "pc/line_tty.h"
#include "pc/line_host.h"

#include <cerrno>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include "pc/hostio.h"
#include "serial/device.h"
#include "serial/uucplock.h"

namespace pc {

// ---- helpers ----------------------------------------------------------------

namespace tty {

bool MarkDecoder::feed(uint8_t in, uint8_t* byte, uint8_t* err)
{
    switch (state) {
    case 0:
        if (in == 0xFF) {
            state = 1;
            return false;
        }
        *byte = in;
        *err = LINE_ERR_NONE;
        return true;
    case 1:
        if (in == 0x00) {
            state = 2;
            return false;
        }
        // 0xFF 0xFF is a data byte 0xFF; anything else cannot follow a mark,
        // and is passed on as it came.
        state = 0;
        *byte = in;
        *err = LINE_ERR_NONE;
        return true;
    default:
        state = 0;
        *byte = in;
        if (in == 0x00)
            *err = LINE_ERR_BREAK;   // a break: the UART shows a NUL with BI
        else
            *err = parity ? LINE_ERR_PARITY : LINE_ERR_FRAMING;
        return true;
    }
}

Format format_from_lcr(uint8_t lcr)
{
    static const unsigned sizes[4] = {CS5, CS6, CS7, CS8};
    Format f;
    f.cflag_size = sizes[lcr & 0x03];
    f.two_stop = lcr & 0x04;
    f.parity = lcr & 0x08;
    f.odd = f.parity && !(lcr & 0x10);
    f.stick = f.parity && (lcr & 0x20);
    return f;
}

int tx_window(uint32_t baud)
{
    int window = int(uint64_t(baud) * 3 / 10 / 1000);   // 10 bits a character, 3 ms
    return window < 16 ? 16 : window;
}

int next_tx_window(int window, int base, int held, int drained, int line_chars)
{
    if (held <= window / 8)
        return window * 2 < TX_WINDOW_MAX ? window * 2 : TX_WINDOW_MAX;
    if (held > window / 2 && drained <= 2 * line_chars + 16)
        return window / 2 > base ? window / 2 : base;
    return window;
}

int unwaited_tx_window(int window, int held, int line_chars)
{
    if (held <= window / 8 && window - held > 2 * line_chars + 16)
        return window * 2 < TX_WINDOW_MAX ? window * 2 : TX_WINDOW_MAX;
    return window;
}

} // namespace tty

namespace {

using namespace hostline;

constexpr int64_t TTY_REOPEN_NS = 1000 * NS_PER_MS;      // a vanished device is looked for this often
constexpr int64_t MODEM_CACHE_NS = NS_PER_MS;            // modem inputs read at most this often
constexpr int64_t MODEM_POLL_ACTIVE_NS = 5 * NS_PER_MS;  // modem inputs watched while the line is busy
constexpr int64_t MODEM_POLL_IDLE_NS = 100 * NS_PER_MS;  // ... and while it is quiet
constexpr int64_t ACTIVE_SPAN_NS = 1000 * NS_PER_MS;     // busy: traffic or a modem change this recently
constexpr int64_t OUTQ_CACHE_NS = NS_PER_MS;             // tx_drained() asks the kernel at most this often
// A device that drains faster than its speed (a grown window) is written a
// quarter window at a time, or when the run's oldest byte has waited this
// long: there the system call per short run, not the line, is the cost.
constexpr int64_t TX_RUN_FAST_NS = 4 * NS_PER_MS;

std::string in_use_message(const std::string& path)
{
    std::string who = serial::opener_of(path);
    std::string s = path + " is in use by ";
    s += who.empty() ? std::string("another program") : who;
    s += "; ModemManager and brltty are known to grab USB serial adapters";
    return s;
}

// Opens the device exclusively (its mode is set by the line); -1 with a reason.
int open_device(const std::string& path, std::string* error)
{
    serial::Device dev;
    serial::OpenFailure why;
    if (serial::open_device(path, true, &dev, &why))
        return dev.fd;
    int err = why.err;
    switch (why.step) {
    case serial::OpenStep::Open:
        if (err == EBUSY)
            *error = in_use_message(path) + " (it holds the device exclusively)";
        else if (err == EACCES)
            *error = "cannot open " + path + ": " + errno_text(err) +
                     " (the user needs access to the device, usually through the dialout group)";
        else
            *error = "cannot open " + path + ": " + errno_text(err);
        break;
    case serial::OpenStep::NotTty:
        *error = path + (err == ENOTTY ? std::string(" is not a serial device")
                                       : ": " + errno_text(err));
        break;
    case serial::OpenStep::Lock:
        if (err == EWOULDBLOCK)
            *error = in_use_message(path) + " (it holds a lock on the device)";
        else
            *error = "cannot lock " + path + ": " + errno_text(err);
        break;
    }
    return -1;
}

// ---- the line ---------------------------------------------------------------

class TtyLine final : public Line {
public:
    TtyLine(std::string path, int fd, std::unique_ptr<serial::UucpLock> lock)
        : path_(std::move(path)), fd_(fd), lock_(std::move(lock))
    {
        int64_t now = hostio::monotonic_ns();
        configure();
        tcflush(fd_, TCIOFLUSH);            // bytes from before we were here are no one's
        active_at_ = now;
    }

    ~TtyLine() override
    {
        if (fd_ >= 0)
            hostio::close(fd_);
    }

    void collect(std::vector<pollfd>& fds, bool want_rx, bool want_tx,
                 int64_t* deadline_ns) override
    {
        int64_t now = hostio::monotonic_ns();
        if (fd_ < 0) {
            if (now >= reopen_at_)
                reopen(now);
            if (fd_ < 0) {
                lower_deadline(deadline_ns, reopen_at_);
                return;
            }
        }
        // A device that went away reports a hang-up poll() cannot clear.
        if (hangup_.hung_up(fd_)) {
            vanished(now);
            lower_deadline(deadline_ns, reopen_at_);
            return;
        }
        send_pending(now);               // about to sleep: nothing may wait behind us
        if (fd_ < 0) {
            lower_deadline(deadline_ns, reopen_at_);
            return;
        }
        short events = rx_.poll_events(want_rx, now, deadline_ns) | tx_.poll_events(deadline_ns);
        if (want_tx && credit_wait_ns_ > now)
            lower_deadline(deadline_ns, credit_wait_ns_);
        add_fd(fds, fd_, events);
        if (has_modem_lines_) {
            // Modem inputs give no descriptor event; they are looked at often
            // while the line is busy, seldom while it is quiet.
            // Counted from the last look; if the model has not looked since
            // (loopback), from now: never a deadline already past.
            int64_t every = now - active_at_ < ACTIVE_SPAN_NS ? MODEM_POLL_ACTIVE_NS
                                                              : MODEM_POLL_IDLE_NS;
            int64_t next = modem_at_ + every;
            lower_deadline(deadline_ns, next > now ? next : now + every);
        }
    }

    void polled(const pollfd* fds, size_t n) override
    {
        hangup_.polled(fds, n, fd_);
        tell_polled(fds, n, fd_, rx_, tx_, hostio::monotonic_ns());
    }

    bool read_byte(uint8_t* byte, uint8_t* err) override
    {
        send_due();
        for (;;) {
            uint8_t raw;
            if (!rx_.pop(&raw)) {
                if (fd_ < 0)
                    return false;
                int64_t now = hostio::monotonic_ns();
                Io r = rx_.fill(fd_, now);
                if (r == Io::Gone)
                    vanished(now);
                if (r != Io::Ok)
                    return false;
                active_at_ = now;
                continue;
            }
            if (mark_.feed(raw, byte, err))
                return true;
        }
    }

    bool write_byte(uint8_t byte) override
    {
        if (fd_ < 0)
            return true;                      // a dead cable: the byte is lost
        int64_t now = pump_clock_ns();
        if (credit_ <= 0 && !refill_credit(hostio::monotonic_ns()))
            return false;
        rx_.note_sent();
        bool gone = false;
        if (!tx_.put(fd_, byte, now, [&] { gone = true; vanished(now); }))
            return false;
        if (gone)
            return true;                      // unplugged while it went: lost
        credit_--;
        unsent_ = true;
        active_at_ = now;
        return true;
    }

    size_t rx_buffered() const override { return rx_.size(); }
    void send_due() override
    {
        if (fd_ >= 0)
            tx_.send_due(fd_, [&] { vanished(hostio::monotonic_ns()); });
    }

    bool tx_drained() override
    {
        send_due();
        if (fd_ < 0)
            return true;
        if (!tx_.empty())
            return false;
        if (!unsent_)
            return true;
        int64_t now = hostio::monotonic_ns();
        if (now - outq_at_ < OUTQ_CACHE_NS)
            return false;
        outq_at_ = now;
        int queued = 0;
        if (hostio::ioctl(fd_, TIOCOUTQ, &queued) != 0)
            queued = 0;                        // cannot tell: call it gone
        unsent_ = queued > 0;
        return !unsent_;
    }

    void set_modem(bool dtr, bool rts) override
    {
        dtr_ = dtr;
        rts_ = rts;
        outputs_known_ = true;
        apply_outputs();
    }

    ModemInputs modem() override
    {
        if (fd_ < 0)
            return ModemInputs{false, false, false, false};   // unplugged: nothing drives them
        if (!has_modem_lines_)
            return ModemInputs{};
        int64_t now = hostio::monotonic_ns();
        if (now - modem_at_ < MODEM_CACHE_NS)
            return inputs_;
        modem_at_ = now;
        int bits = 0;
        if (hostio::ioctl(fd_, TIOCMGET, &bits) != 0) {
            if (errno_means_gone(errno) && errno != EINVAL) {
                vanished(now);
                return ModemInputs{false, false, false, false};
            }
            has_modem_lines_ = false;          // a device without them: keep them asserted
            return ModemInputs{};
        }
        ModemInputs m{bool(bits & TIOCM_CTS), bool(bits & TIOCM_DSR), bool(bits & TIOCM_CD),
                      bool(bits & TIOCM_RI)};
        if (m.cts != inputs_.cts || m.dsr != inputs_.dsr || m.dcd != inputs_.dcd ||
            m.ri != inputs_.ri)
            active_at_ = now;
        inputs_ = m;
        return m;
    }

    void set_format(uint32_t baud, uint8_t lcr) override
    {
        baud_ = baud;
        lcr_ = lcr;
        format_known_ = true;
        if (fd_ >= 0)
            configure();
    }

    void set_break(bool on) override
    {
        break_ = on;
        if (fd_ >= 0)
            hostio::ioctl(fd_, on ? TIOCSBRK : TIOCCBRK, nullptr);
    }

    std::string describe() const override
    {
        return fd_ >= 0 ? path_ : path_ + " (absent)";
    }

private:
    // Raw mode with the programmed format. Receive errors stay in the stream
    // as marks (INPCK, PARMRK), so that they reach the UART's LSR; breaks too.
    void configure()
    {
        uint8_t lcr = format_known_ ? lcr_ : 0x03;
        tty::Format f = tty::format_from_lcr(lcr);
        serial::Mode m;
        m.baud = format_known_ ? baud_ : 0;
        m.data_bits = 5 + unsigned(lcr & 0x03);
        m.parity = !f.parity ? serial::Parity::None
                   : f.stick ? (f.odd ? serial::Parity::Mark : serial::Parity::Space)
                             : (f.odd ? serial::Parity::Odd : serial::Parity::Even);
        m.two_stop = f.two_stop;
        m.mark_errors = true;
        m.vmin = 1;
        bool getting;
        if (serial::set_raw_mode(fd_, m, &getting) != 0 && getting)
            return;
        mark_.parity = f.parity;
        uint32_t rate = baud_ > 0 ? baud_ : 9600;
        base_window_ = window_ = tty::tx_window(rate);
        int bits = 1 + 5 + (lcr_ & 0x03) + (f.parity ? 1 : 0) + (f.two_stop ? 2 : 1);
        char_ns_ = int64_t(bits) * 1000000000 / rate;
        pace(rx_, tx_, char_ns_);
        tx_.set_run(TX_BUFFER_SIZE, TX_GATHER_NS);
        credit_ = 0;
        refilled_ns_ = 0;
    }

    void apply_outputs()
    {
        if (fd_ < 0 || !outputs_known_)
            return;
        int on = (dtr_ ? TIOCM_DTR : 0) | (rts_ ? TIOCM_RTS : 0);
        serial::set_modem_lines(fd_, on, (TIOCM_DTR | TIOCM_RTS) & ~on);
    }

    // How many more bytes may be given to the device (and gathered for it)
    // before we ask it again how much it still holds.
    bool refill_credit(int64_t now)
    {
        if (now < credit_wait_ns_)
            return false;
        int queued = 0;
        if (hostio::ioctl(fd_, TIOCOUTQ, &queued) != 0)
            queued = 0;
        int held = queued + int(tx_.size());
        if (credit_wait_ns_ != 0)
            window_ = tty::next_tx_window(window_, base_window_, held, held_at_wait_ - held,
                                          int((now - waited_from_ns_) / char_ns_));
        else if (refilled_ns_ != 0)
            window_ = tty::unwaited_tx_window(window_, held, int((now - refilled_ns_) / char_ns_));
        refilled_ns_ = now;
        if (window_ > base_window_)
            tx_.set_run(size_t(window_ / 4), TX_RUN_FAST_NS);
        else
            tx_.set_run(TX_BUFFER_SIZE, TX_GATHER_NS);
        credit_wait_ns_ = 0;
        credit_ = window_ - held;
        if (credit_ > 0)
            return true;
        // Come back when about half the window has gone out; a grown window
        // belongs to a device that drains faster, so no later than half the
        // speed's own window would take.
        int64_t wait = int64_t(held - window_ / 2);
        if (wait > base_window_ / 2)
            wait = base_window_ / 2;
        wait *= char_ns_;
        credit_wait_ns_ = now + (wait < NS_PER_MS ? NS_PER_MS : wait);
        waited_from_ns_ = now;
        held_at_wait_ = held;
        return false;
    }

    // Writes what waits; false when the device took nothing now.
    bool send_pending(int64_t now)
    {
        if (fd_ < 0)
            return true;
        return tx_.send(fd_, now, [&] { vanished(now); });
    }

    void vanished(int64_t now)
    {
        if (fd_ >= 0)
            hostio::close(fd_);             // also gives up the lock
        fd_ = -1;
        reopen_at_ = now + TTY_REOPEN_NS;
        mark_.state = 0;
        tx_.clear();                        // unplugged: these never leave
        credit_ = 0;
        credit_wait_ns_ = 0;
        refilled_ns_ = 0;
        unsent_ = false;
        inputs_ = ModemInputs{false, false, false, false};
    }

    void reopen(int64_t now)
    {
        reopen_at_ = now + TTY_REOPEN_NS;
        std::string why;
        int fd = open_device(path_, &why);
        if (fd < 0)
            return;
        fd_ = fd;
        has_modem_lines_ = true;
        modem_at_ = 0;
        configure();
        tcflush(fd_, TCIOFLUSH);
        apply_outputs();
        if (break_)
            hostio::ioctl(fd_, TIOCSBRK, nullptr);
        active_at_ = now;
    }

    std::string path_;               // as configured; opened again by it after a loss
    int fd_;                         // -1 while the device is away
    int64_t reopen_at_ = 0;          // next attempt to open it again (while away)
    HangupWatch hangup_;             // asked before every wait while the device is open
    RxStream rx_;
    tty::MarkDecoder mark_;
    TxPath tx_{false};
    int64_t credit_wait_ns_ = 0;     // no new bytes before this: the device holds a window's worth
    int window_ = 16;                // bytes the device may hold unsent (next_tx_window)
    int base_window_ = 16;           // the programmed speed's window (tx_window)
    int64_t refilled_ns_ = 0;        // the last refill (0: none since the window was set)
    int64_t waited_from_ns_ = 0;     // when the wait for credit began...
    int held_at_wait_ = 0;           // ...and what the device and we held then
    int credit_ = 0;                 // bytes we may still take before asking TIOCOUTQ
    int64_t char_ns_ = 1041666;      // one character's time at the programmed format
    bool unsent_ = false;            // bytes written that may not have left yet
    int64_t outq_at_ = 0;            // last TIOCOUTQ for tx_drained()
    uint32_t baud_ = 0;              // programmed speed (0: none yet)
    uint8_t lcr_ = 0x03;             // programmed line control
    bool format_known_ = false;      // set_format() was called
    bool dtr_ = false, rts_ = false; // our modem outputs as the UART drives them
    bool outputs_known_ = false;     // set_modem() was called
    bool break_ = false;             // break condition on
    bool has_modem_lines_ = true;    // TIOCMGET works on this device
    ModemInputs inputs_;             // last read modem inputs
    std::unique_ptr<serial::UucpLock> lock_; // the UUCP lock, held while the line lives (also while the device is away)
    int64_t modem_at_ = 0;           // when they were read
    int64_t active_at_ = 0;          // last traffic or modem change
};

} // namespace

// ---- opening ----------------------------------------------------------------

std::unique_ptr<Line> open_tty_line(const std::string& path, std::string* error)
{
    // The lock first, as other serial programs take it: one that sees it
    // leaves the device alone before opening it.
    auto lock = std::make_unique<serial::UucpLock>();
    if (!lock->acquire(path, error))
        return nullptr;
    int fd = open_device(path, error);
    if (fd < 0)
        return nullptr;
    return std::make_unique<TtyLine>(path, fd, std::move(lock));
}

} // namespace pc
