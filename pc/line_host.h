// line_host: what the host lines (pty, tty, tcp, listen) share, and the
// constructors open_line() calls.
//
// Receiving pulls: a line reads from its descriptor only when its small
// user-space buffer is empty and the model asks for a byte, so a model that
// takes nothing (RTS off) leaves the bytes in the kernel, which holds the peer
// back. poll() is asked for POLLIN only then, for POLLOUT only after the
// descriptor refused a byte, and a descriptor that hangs up is handled before
// it is handed to poll() again: a hang-up never becomes a busy loop.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <poll.h>
#include "pc/line.h"

namespace pc {

// ---- constructors (line_pty.cpp, line_tty.cpp, line_tcp.cpp) ---------------
// Each returns null with a one-line reason in *error when the line cannot be had.

// A new pseudo-terminal; with a link path, its slave's name is linked there.
std::unique_ptr<Line> open_pty_line(const std::string& link, std::string* error);
// A serial device, raw and exclusive.
std::unique_ptr<Line> open_tty_line(const std::string& path, std::string* error);
// A TCP peer to connect to (again and again), or one accepted on a listening socket.
std::unique_ptr<Line> open_tcp_line(const std::string& host, const std::string& port,
                                    std::string* error);
std::unique_ptr<Line> open_listen_line(const std::string& host, const std::string& port,
                                       std::string* error);

namespace hostline {

constexpr int64_t NS_PER_MS = 1000000;
constexpr size_t RX_BUFFER_SIZE = 4096;        // bytes taken from the kernel at once
// After a read found nothing, the system is asked again only after this long,
// or at once when the pump has since slept in poll() for it: a driver polling
// its UART in a loop then costs a system call now and then, not at every access.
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

// The receive buffer: filled by one read() only when empty.
class RxStream {
public:
    bool empty() const { return head_ == tail_; }
    size_t size() const { return tail_ - head_; }
    bool pop(uint8_t* byte)
    {
        if (head_ == tail_)
            return false;
        *byte = buf_[head_++];
        return true;
    }
    // One read() into the empty buffer, unless the last one found nothing a
    // moment ago and poll() has not been asked since (Again without a call).
    Io fill(int fd, int64_t now_ns);
    // What to ask poll() for when the model wants bytes: POLLIN while the
    // buffer is empty, and then the next fill() goes to the system; after a
    // read failed, nothing until the pause is over (*deadline_ns is lowered).
    short poll_events(bool want_rx, int64_t now_ns, int64_t* deadline_ns)
    {
        if (!want_rx || !empty())
            return 0;
        if (failed_ && now_ns < retry_at_) {
            if (deadline_ns && retry_at_ < *deadline_ns)
                *deadline_ns = retry_at_;
            return 0;
        }
        retry_at_ = 0;
        return POLLIN;
    }
    // The next fill() goes to the system even if the last found nothing.
    void arm()
    {
        if (!failed_)
            retry_at_ = 0;
    }
    void clear() { head_ = tail_ = 0; }

private:
    uint8_t buf_[RX_BUFFER_SIZE];
    size_t head_ = 0, tail_ = 0;        // unread bytes are buf_[head_..tail_)
    int64_t retry_at_ = 0;              // no read() before this (after a read found nothing)
    bool failed_ = false;               // the last read failed (not EAGAIN): retry_at_ is a pause
};

// Bytes given to a line are gathered and written a run at a time: one
// system call per byte would cost more than the byte's journey (a
// pseudo-terminal wakes its reader for every write). A run goes out when the
// buffer is full, when its oldest byte has waited TX_GATHER_NS, and whenever
// the pump is about to sleep (collect), so a lone acknowledgement leaves at once.
constexpr size_t TX_BUFFER_SIZE = 4096;
constexpr int64_t TX_GATHER_NS = 200 * 1000;

class TxStream {
public:
    bool empty() const { return head_ == tail_; }
    bool full() const { return tail_ == sizeof buf_ && head_ == 0; }
    size_t size() const { return tail_ - head_; }
    // Appends a byte; false when there is no room (flush first).
    bool push(uint8_t byte, int64_t now_ns);
    // True when a run is waiting and it is time it went.
    bool due(int64_t now_ns) const { return !empty() && (full() || now_ns - first_ns_ >= TX_GATHER_NS); }
    // One write of what is waiting; what the descriptor did not take stays.
    // Ok: something (or nothing was waiting) went; Again, Gone, Error as for reads.
    Io flush(int fd, bool socket);
    void clear() { head_ = tail_ = 0; }

private:
    uint8_t buf_[TX_BUFFER_SIZE];
    size_t head_ = 0, tail_ = 0;        // waiting bytes are buf_[head_..tail_)
    int64_t first_ns_ = 0;              // when the oldest waiting byte came
};

// Why the last byte was refused, and so what collect() waits for.
struct TxWait {
    enum Kind { None, Writable, Until } kind = None;
    int64_t until_ns = 0;               // Until: the time to try again
};

// Writes what q holds to fd until it is empty or the descriptor refuses,
// noting in w what collect() waits for next. True when nothing is left
// waiting for the descriptor (all went, or the peer has gone, in which case
// gone() is called: the caller treats it as a pulled cable); false: try later.
template <class Gone>
bool send_waiting(TxStream& q, TxWait& w, int fd, bool socket, int64_t now, Gone gone)
{
    if (q.empty())
        return true;
    if (w.kind == TxWait::Until && now < w.until_ns)
        return false;
    Io r;
    do                                   // a short write: the rest may fit yet
        r = q.flush(fd, socket);
    while (r == Io::Ok && !q.empty());
    switch (r) {
    case Io::Ok:
        w.kind = TxWait::None;
        return true;
    case Io::Again:
        w.kind = TxWait::Writable;
        return false;
    case Io::Gone:
        gone();
        return true;
    case Io::Error:
        w = TxWait{TxWait::Until, now + TX_ERROR_RETRY_NS};
        return false;
    }
    return false;
}

// The events poll() reports for fd right now (0: none, or poll failed).
// With events 0 only POLLHUP, POLLERR and POLLNVAL can show.
short ready_now(int fd, short events);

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
