// line_host: what the host lines (pty, tty, tcp, listen) share, and the
// constructors open_line() calls.
//
// Receiving pulls: a line reads from its descriptor only when its small
// user-space buffer is empty and the model asks for a byte, so a model that
// takes nothing (RTS off) leaves the bytes in the kernel, which holds the peer
// back. poll() is asked for POLLIN only then, for POLLOUT only after the
// descriptor refused a byte, and what it answers is taken at its word: a
// wake for something else tries no read or write it said would fail. A
// descriptor that hangs up is handled before it is handed to poll() again: a
// hang-up never becomes a busy loop.
//
// Divisions: constructors, what the lines share.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <poll.h>
#include "pc/bus.h"
#include "pc/line.h"

namespace pc {

// ---- constructors -----------------------------------------------------------
// In line_pty.cpp, line_tty.cpp and line_tcp.cpp.
// Each returns null with a one-line reason in *error when the line cannot be had.

// A new pseudo-terminal; with a link path, its slave's name is linked there.
// Its slave gets options.pty_group and options.pty_mode.
std::unique_ptr<Line> open_pty_line(const std::string& link, const LineOptions& options,
                                    std::string* error);
// A serial device, raw and exclusive.
std::unique_ptr<Line> open_tty_line(const std::string& path, std::string* error);
// A TCP peer to connect to (again and again), or one accepted on a listening socket.
std::unique_ptr<Line> open_tcp_line(const std::string& host, const std::string& port,
                                    std::string* error);
// A console server's port over Telnet with the COM-PORT option; local: its
// modem lines are not used (CTS, DSR and DCD read as on while connected).
std::unique_ptr<Line> open_rfc2217_line(const std::string& host, const std::string& port,
                                        bool local, std::string* error);
// A listening line drops a peer that holds it idle (options.listen_idle_ns).
std::unique_ptr<Line> open_listen_line(const std::string& host, const std::string& port,
                                       const LineOptions& options, std::string* error);

// ---- what the lines share ---------------------------------------------------

namespace hostline {

constexpr int64_t NS_PER_MS = 1000000;
constexpr size_t RX_BUFFER_SIZE = 4096;        // bytes taken from the kernel at once
// After a read found nothing, or a poll() asked for POLLIN did not report it,
// the system is asked again only after this long, or at once when a poll()
// since says POLLIN: a driver polling its UART in a loop then costs a system
// call now and then, not at every access, and a wake for something else (a
// time limit, the keyboard) costs no read that finds nothing.
constexpr int64_t RX_RETRY_NS = 200 * 1000;
// A read that failed with an error that is neither "later" nor "gone"
// (ENOMEM, ...) is tried again after this long.
constexpr int64_t RX_ERROR_RETRY_NS = 20 * NS_PER_MS;
// A write that failed with an error that is neither "later" nor "gone"
// (ENOSPC, ENOBUFS, ...) is tried again after this long; nothing is dropped.
constexpr int64_t TX_ERROR_RETRY_NS = 20 * NS_PER_MS;

enum class Io {
    Ok,      // moved bytes
    Again,   // nothing now (EAGAIN, or a write that took nothing)
    Gone,    // end of file, or an errno that says the far end or device went away
    Error,   // any other failure; worth trying again later
};

// EIO, ENXIO, ENODEV, EPIPE, ECONNRESET, ...: the peer or the device is gone.
bool errno_means_gone(int err);

// One character's time in nanoseconds at a programmed speed and line
// control register: start bit, 5 to 8 data bits, parity, stop bits.
int64_t char_time_ns(uint32_t baud, uint8_t lcr);

// A read that finds a few bytes, come no faster than the programmed speed
// brings them, is a line delivering at its own pace (a real serial line, a
// paced simulator): the next read waits until about RX_GATHER_BYTES more have
// had time to arrive, as a UART's receive FIFO interrupts at its trigger
// level, not at every byte. What the driver sees keeps its timing within
// those few character times. A peer that writes faster (a program on a
// pseudo-terminal) is read at once.
constexpr size_t RX_GATHER_BYTES = 32;
// ...but never longer than this, whatever the programmed speed.
constexpr int64_t RX_GATHER_MAX_NS = 5 * NS_PER_MS;
// A peer we talk with sends runs of about the same length between two of our
// sends (a block, then our answer; the next block). Once the run arriving is
// RX_GATHER_LONG_BYTES long, a read gathers half of what, by the length of
// the run before, is still to come, up to RX_GATHER_LONG_BYTES (and at most
// RX_GATHER_LONG_MAX_NS): a late read costs nothing while the peer is still
// sending. So the gathers shorten towards the run's expected end, and its
// last bytes, which our answer waits for, are held back no longer than
// RX_GATHER_BYTES would hold them. A run's start, a short run (a command)
// and a run longer than the one before gather RX_GATHER_BYTES; a run that
// ends well before the one before it did is held back once.
constexpr size_t RX_GATHER_LONG_BYTES = 512;
constexpr int64_t RX_GATHER_LONG_MAX_NS = 50 * NS_PER_MS;
constexpr size_t RX_TRICKLE_MAX = 2 * RX_GATHER_LONG_BYTES; // more at one read: a backlog, read on

// Finds the whole blocks in a byte stream, so that a line can tell a peer
// that speaks the protocol from one that only holds the connection. A block
// is the two marks, a header whose CRC is right and as many bytes as its
// length announces (the body and its CRC are counted, not checked: a good
// header is proof enough that the sender frames blocks). Bytes that start
// no good header are passed over one at a time, as the block receiver does.
class BlockWatch {
public:
    void feed(const uint8_t* p, size_t n);
    // True when a block has ended since the last call.
    bool take()
    {
        bool seen = seen_;
        seen_ = false;
        return seen;
    }
    void reset()
    {
        have_ = 0;
        rest_ = 0;
        seen_ = false;
    }

private:
    void header_byte(uint8_t b);
    uint8_t hdr_[8];                    // a header being gathered
    size_t have_ = 0;                   // its bytes so far
    size_t rest_ = 0;                   // bytes of a good header's block still to come
    bool seen_ = false;                 // a block ended since take()
};

// The receive buffer: filled by one read() only when empty. Its unread bytes
// are its span, which a line may lend the model to take from without a call.
class RxStream {
public:
    RxStream() = default;
    ~RxStream()
    {
        if (active_ == this)
            active_ = nullptr;
    }
    RxStream(const RxStream&) = delete;
    RxStream& operator=(const RxStream&) = delete;
    bool empty() const { return span_.next == span_.end; }
    size_t size() const { return size_t(span_.end - span_.next); }
    bool pop(uint8_t* byte)
    {
        if (empty())
            return false;
        *byte = *span_.next++;
        return true;
    }
    RxSpan* span() { return &span_; }
    // One read() into the empty buffer, unless the last one found nothing a
    // moment ago and poll() has not been asked since, or it found a trickle
    // and the next few bytes are still on their way (Again without a call).
    Io fill(int fd, int64_t now_ns);
    // What to ask poll() for when the model wants bytes: POLLIN while the
    // buffer is empty, and then the next fill() goes to the system; while a
    // trickle gathers, or after a read failed, nothing until then (*deadline_ns
    // is lowered).
    short poll_events(bool want_rx, int64_t now_ns, int64_t* deadline_ns)
    {
        if (!want_rx || !empty())
            return 0;
        if (now_ns < gather_until_) {
            if (deadline_ns && gather_until_ < *deadline_ns)
                *deadline_ns = gather_until_;
            return 0;
        }
        if (failed_ && now_ns < retry_at_) {
            if (deadline_ns && retry_at_ < *deadline_ns)
                *deadline_ns = retry_at_;
            return 0;
        }
        retry_at_ = 0;
        return POLLIN;
    }
    // What poll() said of the descriptor (events asked, revents reported):
    // asked for POLLIN and not readable, the next fill() waits RX_RETRY_NS
    // from now_ns, or for a poll() that says POLLIN.
    void polled(short events, short revents, int64_t now_ns)
    {
        if (!(events & POLLIN))
            return;
        if (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))
            return;
        failed_ = false;                // nothing to read: no error to pause for either
        retry_at_ = now_ns + RX_RETRY_NS;
    }
    // The next fill() goes to the system even if the last found nothing.
    void arm()
    {
        if (!failed_)
            retry_at_ = 0;
        gather_until_ = 0;
    }
    // We sent something: the peer's answer is read the moment it comes, and
    // what it sent since our last send is a whole run.
    void note_sent()
    {
        gather_until_ = 0;
        due_ = 0;
        if (run_bytes_ > 0) {
            last_run_ = run_bytes_;
            run_bytes_ = 0;
        }
    }
    // The programmed character time (0: unknown, read every trickle at once).
    void set_char_ns(int64_t ns) { char_ns_ = ns; }
    void clear() { span_.next = span_.end = buf_; }
    // The program waits for n more bytes of one run (expect_rx): those of
    // them not read yet are what the next gathers wait for at most. Goes to
    // the stream that last read bytes.
    static void expect(size_t n)
    {
        RxStream* r = active_;
        if (!r)
            return;
        r->due_ = n > r->size() ? n - r->size() : 0;
        // A gather already under way ends when these can have come.
        if (r->due_ && r->gather_until_)
            r->gather_until_ = std::min(r->gather_until_, r->last_fill_ns_ + int64_t(r->due_) * r->char_ns_);
    }

private:
    static RxStream* active_;           // the stream that last read bytes (expect's target)
    uint8_t buf_[RX_BUFFER_SIZE];
    RxSpan span_{buf_, buf_};           // the unread bytes, taken by pop() or by the model
    int64_t retry_at_ = 0;              // no read() before this (after a read found nothing)
    int64_t gather_until_ = 0;          // no read() before this (after a read found a trickle)
    int64_t last_fill_ns_ = 0;          // when a read last found bytes
    int64_t char_ns_ = 0;               // one character's time at the programmed speed, or 0
    size_t run_bytes_ = 0;              // bytes read since we last sent
    size_t last_run_ = 0;               // bytes read between our last two sends
    size_t due_ = 0;                    // bytes the program still waits for and not read yet (0: not known)
    bool failed_ = false;               // the last read failed (not EAGAIN): retry_at_ is a pause
};

// Bytes given to a line are gathered and written a run at a time: one
// system call per byte would cost more than the byte's journey (a
// pseudo-terminal wakes its reader for every write). A run goes out when the
// buffer is full, when its oldest byte has waited TX_GATHER_NS, and whenever
// the pump is about to sleep (collect), so a lone acknowledgement leaves at once.
constexpr size_t TX_BUFFER_SIZE = 4096;
constexpr int64_t TX_GATHER_NS = 200 * 1000;
// A descriptor that refused a run is written again once poll() says it can
// take some. When it then takes less than this, the far end is draining at
// its own pace (a real line, a paced simulator): the next write waits until
// about this much has had time to leave at the programmed speed, so that a
// slow line costs a few writes a second, not one per handful of bytes. The
// kernel still holds the bytes it refused to add to: the far end never waits.
constexpr size_t TX_USEFUL_BYTES = 1024;
constexpr int64_t TX_BACKOFF_MAX_NS = 50 * NS_PER_MS;

// Its span's next is the end of what waits: bytes a model stores there have
// joined the run. The span has room only while a byte waits, so the first
// byte of a run always comes through push(), which notes its time.
class TxStream {
public:
    TxStream() = default;
    TxStream(const TxStream&) = delete;
    TxStream& operator=(const TxStream&) = delete;
    bool empty() const { return span_.next == head_; }
    bool full() const { return head_ == buf_ && span_.next == buf_ + sizeof buf_; }
    size_t size() const { return size_t(span_.next - head_); }
    // Appends a byte; false when there is no room (flush first).
    bool push(uint8_t byte, int64_t now_ns);
    TxSpan* span() { return &span_; }
    // Room in the span until `limit` bytes wait (or the buffer ends); none
    // while nothing waits.
    void lend(size_t limit)
    {
        size_t n = size();
        size_t room = n == 0 || limit <= n ? 0 : limit - n;
        size_t left = size_t(buf_ + sizeof buf_ - span_.next);
        span_.end = span_.next + (room < left ? room : left);
    }
    // True when a run is waiting and it is time it went: it is `run` bytes
    // long (or fills the buffer), or its oldest byte has waited `wait_ns`.
    bool due(int64_t now_ns, size_t run = TX_BUFFER_SIZE, int64_t wait_ns = TX_GATHER_NS) const
    {
        return !empty() && (full() || size() >= run || now_ns - first_ns_ >= wait_ns);
    }
    // One write of what is waiting; what the descriptor did not take stays.
    // Ok: something (or nothing was waiting) went; Again, Gone, Error as for reads.
    // What went is shown to `sent` when there is one.
    Io flush(int fd, bool socket, BlockWatch* sent = nullptr);
    void clear()
    {
        head_ = span_.next = span_.end = buf_;
        span_.drain = TxDrain::Idle;
    }

private:
    uint8_t buf_[TX_BUFFER_SIZE];
    uint8_t* head_ = buf_;              // waiting bytes are [head_, span_.next)
    TxSpan span_{buf_, buf_, TxDrain::Idle}; // drain: Busy exactly while a byte waits
    int64_t first_ns_ = 0;              // when the oldest waiting byte came
};

// The send step every host line shares: bytes gathered into runs (TxStream),
// written when due, and what the descriptor last refused, which decides what
// collect() waits for. A line passes its descriptor and what to do when the
// peer has gone (gone(): the caller treats it as a pulled cable).
//
// Its span (the TxStream's) has room up to the byte at which put() would do
// more than gather: the run's last byte while writes go through, the end of
// the buffer while the descriptor refuses them. A run that comes due by its
// age, or once the descriptor can take it again, goes at send_due(), which
// the pump's service calls as its clock moves and after every wait.
class TxPath {
public:
    explicit TxPath(bool socket) : socket_(socket) {}
    bool empty() const { return q_.empty(); }
    size_t size() const { return q_.size(); }
    TxSpan* span() { return q_.span(); }
    // Unplugged: what waits never leaves.
    void clear()
    {
        q_.clear();
        wait_ = Wait::None;
    }
    void set_char_ns(int64_t ns) { char_ns_ = ns; }
    // Every byte written is shown to `sent` from now on (null: none).
    void watch(BlockWatch* sent) { sent_ = sent; }
    // Runs go out at `bytes` long or when their oldest byte has waited
    // `wait_ns` (as well as whenever the pump is about to sleep).
    void set_run(size_t bytes, int64_t wait_ns)
    {
        run_bytes_ = bytes;
        run_ns_ = wait_ns;
        lend();
    }
    // The line has read bytes: the next byte sent comes through put(), so that
    // the line hears that it answered them (RxStream::note_sent).
    void hold()
    {
        held_ = true;
        lend();
    }

    // Takes a byte for the line; the run goes out when it is due. False when
    // the run is full and the descriptor takes nothing now: the model waits.
    // A peer found gone takes the byte (it is lost, as on an open cable).
    template <class Gone> bool put(int fd, uint8_t byte, int64_t now, Gone gone)
    {
        held_ = false;
        if (!q_.push(byte, now)) {
            bool left = false;
            send(fd, now, [&] { left = true; gone(); });
            if (left)
                return true;
            if (!q_.push(byte, now))
                return false;
        }
        if (q_.due(now, run_bytes_, run_ns_))
            send(fd, now, gone);
        lend();
        return true;
    }

    // Writes the run if it is due.
    template <class Gone> void send_due(int fd, Gone gone)
    {
        if (q_.empty())
            return;
        int64_t now = pump_clock_ns();
        if (q_.due(now, run_bytes_, run_ns_))
            send(fd, now, gone);
    }

    // Writes what waits until it is all gone or the descriptor refuses. True
    // when nothing is left waiting for the descriptor (all went, or the peer
    // has gone); false: try later.
    template <class Gone> bool send(int fd, int64_t now, Gone gone)
    {
        if (q_.empty())
            return true;
        if (wait_ == Wait::Writable || (wait_ == Wait::Until && now < until_ns_))
            return false;
        bool woken = wait_ == Wait::Woken;
        size_t before = q_.size();
        Io r = q_.flush(fd, socket_, sent_);
        // A non-blocking write that took part of the run took all there was
        // room for: another now would only be refused.
        if (r == Io::Ok && !q_.empty())
            r = Io::Again;
        switch (r) {
        case Io::Ok:
            wait_ = Wait::None;
            return true;
        case Io::Again:
            if (woken && before - q_.size() < TX_USEFUL_BYTES && char_ns_ > 0) {
                int64_t t = int64_t(TX_USEFUL_BYTES) * char_ns_;
                wait_ = Wait::Until;
                until_ns_ = now + (t < TX_BACKOFF_MAX_NS ? t : TX_BACKOFF_MAX_NS);
            } else {
                wait_ = Wait::Writable;
            }
            return false;
        case Io::Gone:
            gone();
            return true;
        case Io::Error:
            wait_ = Wait::Until;
            until_ns_ = now + TX_ERROR_RETRY_NS;
            return false;
        }
        return false;
    }

    // What poll() said of the descriptor when it was asked for POLLOUT: not
    // writable, the run waits for a poll() that says it is, without a write
    // that would be refused.
    void polled(short events, short revents)
    {
        if (wait_ == Wait::Woken && (events & POLLOUT) &&
            !(revents & (POLLOUT | POLLHUP | POLLERR | POLLNVAL))) {
            wait_ = Wait::Writable;
            lend();
        }
    }

    // For collect(), just before the pump sleeps: POLLOUT when the descriptor
    // refused a run (the next try follows a wake that says it is writable),
    // else nothing; a pause lowers *deadline_ns.
    short poll_events(int64_t* deadline_ns)
    {
        if (wait_ == Wait::Writable || wait_ == Wait::Woken) {
            wait_ = Wait::Woken;
            lend();                      // the run's last byte tries the write again
            return POLLOUT;
        }
        if (wait_ == Wait::Until && deadline_ns && until_ns_ < *deadline_ns)
            *deadline_ns = until_ns_;
        return 0;
    }

private:
    // Where the state changes. After send() the room stays where it ended:
    // what is left waits on a refusal, which allows the most.
    void lend()
    {
        if (held_)
            q_.lend(0);
        else if (wait_ == Wait::Writable || wait_ == Wait::Until)
            q_.lend(TX_BUFFER_SIZE);     // put() would only gather, or find the buffer full
        else
            q_.lend(run_bytes_ > 0 ? run_bytes_ - 1 : 0);   // the run's last byte sends it
    }

    enum class Wait {
        None,       // nothing refused: write when due
        Writable,   // refused: no write until poll() has been asked for POLLOUT
        Woken,      // poll() has been asked: the next write tries
        Until,      // paused until until_ns_ (a slow drain, or an error)
    };
    TxStream q_;
    Wait wait_ = Wait::None;
    int64_t until_ns_ = 0;              // Until: the time to try again
    int64_t char_ns_ = 0;               // one character's time at the programmed speed, or 0
    size_t run_bytes_ = TX_BUFFER_SIZE; // a run this long goes out at once
    int64_t run_ns_ = TX_GATHER_NS;     // ...and one whose oldest byte waited this long
    bool held_ = false;                 // hold(): no room in the span until put()
    bool socket_;                       // send() rather than write()
    BlockWatch* sent_ = nullptr;        // shown what is written, or null
};

// The programmed character time paces a line's reads and writes of a peer
// that trickles; a line without a speed of its own (pty, tcp) takes it from
// what the driver programmed all the same.
inline void pace(RxStream& rx, TxPath& tx, int64_t char_ns)
{
    rx.set_char_ns(char_ns);
    tx.set_char_ns(char_ns);
}

// The events poll() reports for fd right now (0: none, or poll failed).
// With events 0 only POLLHUP, POLLERR and POLLNVAL can show.
short ready_now(int fd, short events);

// A hang-up is looked for before every wait, so that poll() never reports
// one forever. What the pump's last poll() said of the descriptor answers
// that without a system call of its own; only when no poll() told us since
// the last look is the descriptor asked.
class HangupWatch {
public:
    // What poll() said; a poll() that was not asked about fd (the line had
    // left it out, or the descriptor is a new one since) tells nothing.
    void polled(const pollfd* fds, size_t n, int fd)
    {
        told_ = false;
        for (size_t i = 0; i < n; i++)
            if (fds[i].fd == fd) {
                seen_ = fds[i].revents;
                told_ = true;
            }
    }
    // True when fd has hung up (or is in error).
    bool hung_up(int fd)
    {
        short r = told_ ? seen_ : ready_now(fd, 0);
        told_ = false;
        return r & (POLLHUP | POLLERR | POLLNVAL);
    }

private:
    short seen_ = 0;
    bool told_ = false;
};

// Hands what the pump's poll() said of fd to the line's receive and send
// steps; nothing when fd was not in it.
inline void tell_polled(const pollfd* fds, size_t n, int fd, RxStream& rx, TxPath& tx, int64_t now_ns)
{
    for (size_t i = 0; i < n; i++)
        if (fds[i].fd == fd) {
            rx.polled(fds[i].events, fds[i].revents, now_ns);
            tx.polled(fds[i].events, fds[i].revents);
            return;
        }
}

inline void lower_deadline(int64_t* deadline_ns, int64_t t)
{
    if (deadline_ns && t < *deadline_ns)
        *deadline_ns = t;
}

inline void add_fd(std::vector<pollfd>& fds, int fd, short events)
{
    fds.push_back(pollfd{fd, events, 0});
}

// The system's text for an errno, for one-line reasons.
std::string errno_text(int err);

} // namespace hostline
} // namespace pc
