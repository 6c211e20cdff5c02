// line_tcp: a TCP peer as the host line: an emulator's virtual serial port,
// a serial server. "tcp" connects to the peer and connects again, with a
// growing pause, whenever it is not there or goes away; "listen" accepts one
// peer at a time on its own socket.
//
// TCP has no modem lines: CTS and DSR are kept asserted and DCD shows whether
// a peer is connected. While none is, the line is an unplugged cable: bytes
// sent are dropped (so the server never stalls on it) and nothing arrives.
// Bytes a peer sent before it went are still delivered.
//
// An rfc2217 line is a connecting line to a console server's port, spoken
// with Telnet's COM-PORT option (serial/comport.h): the speed, framing,
// break, DTR and RTS the driver programs go out as settings (again at every
// connection), the port's modem lines come back as CTS, DSR, RI and DCD, and
// its break and errors as received errors. The far port is asked for
// RTS/CTS flow control of its own, so that its device is held back at once;
// the model's RTS holds the console server back as on tcp (the socket). Until
// the server reports the modem lines (some never do), or always with
// ",local" (a port without modem lines, such as a pseudo-terminal behind the
// console server, which reports them all off), they read as on while
// connected.
//
// A listen line serves the first peer; a second one that connects meanwhile
// is accepted and closed at once (it sees the connection end, and can try
// again later), so it never sits in the backlog with bytes that would reach
// the server long after they were sent.
//
// No peer holds a listen line hostage: one on whose connection no whole block
// has passed, either way, for the idle time (ListenIdle) is dropped, and what
// it left unread goes with it. A peer's blocks are its commands and uploads;
// the server's are the listings and files it streams to a peer that asked
// and acknowledges each one. A half block, stray bytes or acknowledgements
// alone keep no one connected. A new peer that comes while the one served has
// been idle for a tenth of the idle time (at most 10 s) takes its place.
//
// Divisions: addresses, the line, opening.
#include "pc/line_host.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include "pc/hostio.h"
#include "serial/comport.h"
#include "serial/tcp.h"

namespace pc {
namespace {

using namespace hostline;

constexpr int64_t RECONNECT_FIRST_NS = 100 * NS_PER_MS;   // first pause before connecting again
constexpr int64_t RECONNECT_MAX_NS = 2000 * NS_PER_MS;    // the pause doubles up to this
constexpr int64_t CONNECT_TIMEOUT_NS = 5000 * NS_PER_MS;  // a connect that hangs is given up
constexpr int64_t ACCEPT_RETRY_NS = 100 * NS_PER_MS;      // after accept() failed (EMFILE, ...)
constexpr int64_t LASTED_NS = 1000 * NS_PER_MS;           // a connection this long resets the pause

// ---- addresses --------------------------------------------------------------

using serial::Address;

// Resolves HOST:PORT (numbers or names); empty with a reason on failure.
std::vector<Address> resolve(const std::string& host, const std::string& port, bool passive,
                             std::string* error)
{
    std::string why;
    std::vector<Address> out = serial::resolve(host, port, passive, &why);
    if (out.empty())
        *error = "cannot resolve " + host + ": " + why;
    return out;
}

std::string address_text(const sockaddr_storage& a)
{
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (a.ss_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    if (a.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
    }
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

std::string host_port_text(const std::string& host, const std::string& port)
{
    if (host.find(':') != std::string::npos)
        return "[" + host + "]:" + port;
    return host + ":" + port;
}

constexpr int PEER_SNDBUF = 64 * 1024;   // bytes we may have sent that the peer has not taken

// A connected socket's options: one-byte acknowledgements leave at once
// (no Nagle delay); a peer that vanished without a word is noticed; and the
// send buffer stays small, so that a peer that stops reading holds the model
// back soon, as a line would, instead of megabytes later.
void tune_peer_socket(int fd)
{
    serial::set_nodelay(fd);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    int sndbuf = PEER_SNDBUF;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
}

// ---- the line ---------------------------------------------------------------

class TcpLine final : public Line {
public:
    // Connecting line.
    TcpLine(std::string shown, std::vector<Address> peers)
        : listening_(false), shown_(std::move(shown)), peers_(std::move(peers))
    {
        lend(rx_.span(), tx_.span());
    }
    // Connecting line that speaks Telnet's COM-PORT option. The model takes
    // decoded bytes from its span and hands every byte over by write_byte(),
    // which doubles 0xFF.
    TcpLine(std::string shown, std::vector<Address> peers, bool local)
        : listening_(false), telnet_(true), local_(local), shown_(std::move(shown)),
          peers_(std::move(peers))
    {
        lend(&dspan_, &no_tx_span);
        cp_.set_flow(telnet::CONTROL_FLOW_HARDWARE);
        cp_.set_modemstate_mask(telnet::MODEM_CTS | telnet::MODEM_DSR | telnet::MODEM_RI |
                                telnet::MODEM_DCD);
    }
    // Listening line.
    TcpLine(std::string shown, int listen_fd, int64_t idle_ns)
        : listening_(true), shown_(std::move(shown)), listen_fd_(listen_fd), idle_ns_(idle_ns)
    {
        lend(rx_.span(), tx_.span());
        if (idle_ns_ > 0)
            tx_.watch(&said_);
    }

    ~TcpLine() override
    {
        if (fd_ >= 0)
            hostio::close(fd_);
        if (listen_fd_ >= 0)
            hostio::close(listen_fd_);
    }

    void collect(std::vector<pollfd>& fds, bool want_rx, bool want_tx,
                 int64_t* deadline_ns) override
    {
        int64_t now = hostio::monotonic_ns();
        if (state_ == State::Connected && idle_ns_ > 0)
            watch_idle(pc::monotonic_ns(), deadline_ns);
        advance(now);
        if (listening_ && listen_fd_ >= 0) {
            if (now >= accept_retry_at_)
                add_fd(fds, listen_fd_, POLLIN);
            else
                lower_deadline(deadline_ns, accept_retry_at_);
        }
        if (state_ == State::Connecting) {
            add_fd(fds, fd_, POLLOUT);
            lower_deadline(deadline_ns, connect_deadline_);
        } else if (state_ == State::Connected) {
            // A reset or error is taken here, before poll() could report it
            // forever; so is a peer that has closed and left nothing unread,
            // even while the model takes nothing.
            short r = ready_now(fd_, POLLRDHUP);
            int unread = 0;
            if ((r & (POLLHUP | POLLERR | POLLNVAL)) ||
                ((r & POLLRDHUP) && rx_.empty() && hostio::ioctl(fd_, FIONREAD, &unread) == 0 &&
                 unread == 0))
                disconnect(now);
            else if (flush_control(now))
                send_pending(now);       // about to sleep: nothing may wait behind us
        }
        if (state_ == State::Connected) {
            short events = rx_.poll_events(want_rx, now, deadline_ns) | tx_.poll_events(deadline_ns);
            add_fd(fds, fd_, events);
        }
        if (!listening_ && state_ == State::Idle)
            lower_deadline(deadline_ns, retry_at_);
    }

    void polled(const pollfd* fds, size_t n) override
    {
        if (state_ == State::Connected)
            tell_polled(fds, n, fd_, rx_, tx_, hostio::monotonic_ns());
    }

    bool read_byte(uint8_t* byte, uint8_t* err) override
    {
        *err = LINE_ERR_NONE;
        send_due();
        if (telnet_)
            return telnet_read(byte, err);
        if (rx_.pop(byte))
            return true;
        if (!refill())
            return false;
        if (idle_ns_ > 0)
            heard_.feed(rx_.span()->next, rx_.size());
        return rx_.pop(byte);
    }

    // Reads what the peer has sent into the receive buffer; false when
    // nothing came or the peer is gone (then the line is disconnected).
    bool refill()
    {
        if (state_ != State::Connected)
            return false;
        int64_t now = hostio::monotonic_ns();
        switch (rx_.fill(fd_, now)) {
        case Io::Ok:
            tx_.hold();
            return true;
        case Io::Gone:
            disconnect(now);
            return false;
        default:
            return false;
        }
    }

    bool write_byte(uint8_t byte) override
    {
        if (state_ != State::Connected)
            return true;                     // no peer: the byte is lost, as on an open cable
        int64_t now = pump_clock_ns();
        rx_.note_sent();
        if (telnet_) {
            // What waits goes first; a 0xFF stored whole counts as taken.
            if (!flush_control(now))
                return false;
            cp_.send(byte);
            flush_control(now);
            return true;
        }
        // False: the peer is not reading, and the model waits.
        return tx_.put(fd_, byte, now, [&] { disconnect(now); });
    }

    size_t rx_buffered() const override { return size_t(dspan_.end - dspan_.next) + rx_.size(); }
    void send_due() override
    {
        if (telnet_ && state_ == State::Connected)
            flush_control(pump_clock_ns());
        tx_.send_due(fd_, [&] { disconnect(hostio::monotonic_ns()); });
    }

    bool tx_drained() override
    {
        send_due();
        return tx_.empty() && (!telnet_ || cp_.output().empty());
    }

    void set_format(uint32_t baud, uint8_t lcr) override
    {
        pace(rx_, tx_, char_time_ns(baud, lcr));   // no speed of its own
        if (!telnet_)
            return;
        cp_.set_baud(baud);
        cp_.set_datasize(uint8_t(5 + (lcr & LCR_WORD_BITS)));
        cp_.set_parity(parity_of(lcr));
        cp_.set_stopsize(!(lcr & LCR_STOP_BITS) ? telnet::STOPSIZE_1
                         : (lcr & LCR_WORD_BITS) == 0 ? telnet::STOPSIZE_15 : telnet::STOPSIZE_2);
        kick_control();
    }

    void set_modem(bool dtr, bool rts) override
    {
        if (!telnet_)
            return;
        cp_.set_dtr(dtr);
        cp_.set_rts(rts);
        kick_control();
    }

    void set_break(bool on) override
    {
        if (!telnet_)
            return;
        cp_.set_break(on);
        kick_control();
    }

    void purge(bool rx, bool tx) override
    {
        if (!telnet_ || !(rx || tx))
            return;
        cp_.purge(rx && tx ? telnet::PURGE_BOTH : rx ? telnet::PURGE_RX : telnet::PURGE_TX);
        kick_control();
    }

    ModemInputs modem() override
    {
        ModemInputs m;
        m.dcd = state_ == State::Connected;
        if (telnet_ && m.dcd && !local_ && cp_.modem_known()) {
            uint8_t s = cp_.modem_state();
            m.cts = s & telnet::MODEM_CTS;
            m.dsr = s & telnet::MODEM_DSR;
            m.ri = s & telnet::MODEM_RI;
            m.dcd = s & telnet::MODEM_DCD;
        }
        return m;
    }

    std::string describe() const override
    {
        std::string s = (telnet_ ? "rfc2217 " : listening_ ? "listen " : "tcp ") + shown_;
        switch (state_) {
        case State::Connected:
            return s + (listening_ ? " (connected from " + peer_text_ + ")" : " (connected)");
        case State::Connecting:
            return s + " (connecting)";
        case State::Idle:
            break;
        }
        return s + (listening_ ? " (waiting for a peer)" : " (not connected)");
    }

private:
    enum class State { Idle, Connecting, Connected };
    // The line control register's fields (the UART's layout).
    static constexpr uint8_t LCR_WORD_BITS = 0x03;   // 5 + this many data bits
    static constexpr uint8_t LCR_STOP_BITS = 0x04;   // 2 stop bits (1.5 with 5 data bits)
    static constexpr uint8_t LCR_PARITY_ON = 0x08;
    static constexpr uint8_t LCR_PARITY_EVEN = 0x10;
    static constexpr uint8_t LCR_PARITY_STICK = 0x20;

    static uint8_t parity_of(uint8_t lcr)
    {
        if (!(lcr & LCR_PARITY_ON))
            return telnet::PARITY_NONE;
        bool even = lcr & LCR_PARITY_EVEN;
        if (lcr & LCR_PARITY_STICK)
            return even ? telnet::PARITY_SPACE : telnet::PARITY_MARK;
        return even ? telnet::PARITY_EVEN : telnet::PARITY_ODD;
    }

    // Hands what the codec queued (answers, settings, data) to the socket's
    // run; true when nothing is left waiting in the codec.
    bool flush_control(int64_t now)
    {
        std::string& out = cp_.output();
        size_t sent = 0;
        while (sent < out.size() && state_ == State::Connected &&
               tx_.put(fd_, uint8_t(out[sent]), now, [&] { disconnect(now); }))
            sent++;
        if (state_ != State::Connected) {
            out.clear();                 // unplugged: start() queues afresh
            return true;
        }
        out.erase(0, sent);
        return out.empty();
    }

    // A setting changed: it goes out now, not behind the next data byte.
    void kick_control()
    {
        if (state_ == State::Connected && flush_control(pump_clock_ns()))
            send_pending(pump_clock_ns());
    }

    // The received side of an rfc2217 line: raw reads decoded into dec_,
    // which the model's span reads. A break the server reported comes as a
    // NUL byte with the break error after the data before it; a parity or
    // framing error marks the first byte after the report.
    bool telnet_read(uint8_t* byte, uint8_t* err)
    {
        for (;;) {
            if (dspan_.next < dspan_.end) {
                *byte = *dspan_.next++;
                return true;
            }
            if (err_after_ & telnet::LINESTATE_BREAK) {
                err_after_ = 0;
                *byte = 0;
                *err = LINE_ERR_BREAK;
                return true;
            }
            if (rx_.empty() && !refill())
                return false;
            RxSpan* raw = rx_.span();
            size_t used = 0;
            size_t got = cp_.receive(raw->next, size_t(raw->end - raw->next), dec_, &used);
            raw->next += used;
            uint8_t carried = err_after_;
            err_after_ = cp_.line_errors();
            dspan_.next = dec_;
            dspan_.end = dec_ + got;
            flush_control(pump_clock_ns());   // answers to the peer's negotiation
            if (got > 0 && carried) {
                *byte = *dspan_.next++;
                *err = uint8_t((carried & telnet::LINESTATE_PARITY ? LINE_ERR_PARITY : 0) |
                               (carried & telnet::LINESTATE_FRAMING ? LINE_ERR_FRAMING : 0));
                return true;
            }
            if (got == 0 && carried)
                err_after_ |= carried;
        }
    }

    // Writes what waits; false when the socket took nothing now.
    bool send_pending(int64_t now)
    {
        return tx_.send(fd_, now, [&] { disconnect(now); });
    }

    // The connection's own steps: accept, start or finish a connect.
    void advance(int64_t now)
    {
        if (listening_) {
            accept_pending(now);
            return;
        }
        if (state_ == State::Idle && now >= retry_at_)
            start_connect(now);
        if (state_ == State::Connecting)
            finish_connect(now);
    }

    void accept_pending(int64_t now)
    {
        if (listen_fd_ < 0 || now < accept_retry_at_)
            return;
        for (;;) {
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            int fd = hostio::accept(listen_fd_, reinterpret_cast<sockaddr*>(&from), &len);
            if (fd < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return;
                if (errno == ECONNABORTED)
                    continue;
                // Out of descriptors or the like: the listener stays readable,
                // so it is left out of poll() for a while instead of spinning.
                accept_retry_at_ = now + ACCEPT_RETRY_NS;
                return;
            }
            if (state_ == State::Connected) {
                if (!(idle_ns_ > 0 && pc::monotonic_ns() - active_at_ >= takeover_ns())) {
                    hostio::close(fd);       // one peer at a time
                    continue;
                }
                drop_idle_peer();            // it makes way for the new one
            }
            tune_peer_socket(fd);
            fd_ = fd;
            peer_text_ = address_text(from);
            connected();
        }
    }

    void start_connect(int64_t now)
    {
        const Address& a = peers_[next_peer_];
        next_peer_ = (next_peer_ + 1) % peers_.size();
        int fd;
        int err = serial::start_connect(a, &fd);
        if (err == 0) {
            fd_ = fd;
            tune_peer_socket(fd_);
            connected();
        } else if (err == EINPROGRESS) {
            fd_ = fd;
            state_ = State::Connecting;
            connect_deadline_ = now + CONNECT_TIMEOUT_NS;
        } else {
            close_peer();
            schedule_retry(now);
        }
    }

    void finish_connect(int64_t now)
    {
        short r = ready_now(fd_, POLLOUT);
        if (!r) {
            if (now >= connect_deadline_) {
                close_peer();
                schedule_retry(now);
            }
            return;
        }
        if (serial::connect_result(fd_) != 0 || (r & (POLLERR | POLLHUP))) {
            close_peer();
            schedule_retry(now);
            return;
        }
        tune_peer_socket(fd_);
        connected();
    }

    void connected()
    {
        state_ = State::Connected;
        tx_.clear();
        connected_at_ = hostio::monotonic_ns();
        active_at_ = pc::monotonic_ns();
        heard_.reset();
        said_.reset();
        if (telnet_) {
            dspan_.next = dspan_.end = dec_;
            err_after_ = 0;
            cp_.start();                 // our offers; the settings follow the peer's DO
            flush_control(hostio::monotonic_ns());
        }
    }

    int64_t takeover_ns() const
    {
        return idle_ns_ / 10 < LISTEN_TAKEOVER_MAX_NS ? idle_ns_ / 10 : LISTEN_TAKEOVER_MAX_NS;
    }

    // A block that passed since the last look makes the peer active now; one
    // idle for the whole idle time is dropped; else the line wakes then.
    void watch_idle(int64_t now, int64_t* deadline_ns)
    {
        bool heard = heard_.take();
        if (said_.take() || heard)
            active_at_ = now;
        if (now - active_at_ >= idle_ns_)
            drop_idle_peer();
        else
            lower_deadline(deadline_ns, active_at_ + idle_ns_);
    }

    // A peer dropped for idling leaves nothing behind: its unread bytes
    // (a half block, most likely) would otherwise come before the next
    // peer's first block.
    void drop_idle_peer()
    {
        close_peer();
        rx_.clear();
    }

    void schedule_retry(int64_t now)
    {
        state_ = State::Idle;
        retry_at_ = now + backoff_ns_;
        backoff_ns_ = backoff_ns_ * 2 > RECONNECT_MAX_NS ? RECONNECT_MAX_NS : backoff_ns_ * 2;
    }

    void close_peer()
    {
        if (fd_ >= 0)
            hostio::close(fd_);
        fd_ = -1;
        state_ = State::Idle;
        tx_.clear();                     // the cable is unplugged: these never arrive
    }

    // The peer went: an unplugged cable. A connecting line tries again soon
    // after a connection that lasted; one the peer ends at once (a busy
    // serial server, a listener that serves someone else) makes the pauses grow.
    void disconnect(int64_t now)
    {
        close_peer();
        if (!listening_) {
            if (now - connected_at_ >= LASTED_NS)
                backoff_ns_ = RECONNECT_FIRST_NS;
            schedule_retry(now);
        }
    }

    bool listening_;                 // listen line (else it connects)
    bool telnet_ = false;            // rfc2217: Telnet with the COM-PORT option
    bool local_ = false;             // rfc2217: the far port's modem lines are not used
    std::string shown_;              // HOST:PORT as configured
    std::vector<Address> peers_;     // connect: the addresses HOST resolved to
    size_t next_peer_ = 0;           // the address the next attempt uses
    int listen_fd_ = -1;             // listen: the listening socket
    int fd_ = -1;                    // the peer's socket (connected or connecting)
    std::string peer_text_;          // listen: the peer's address
    State state_ = State::Idle;
    int64_t retry_at_ = 0;           // connect: next attempt (while Idle)
    int64_t backoff_ns_ = RECONNECT_FIRST_NS;
    int64_t connect_deadline_ = 0;   // a pending connect is given up then
    int64_t connected_at_ = 0;       // when the current (or last) connection was made
    int64_t accept_retry_at_ = 0;    // listen: accept() is tried again then after a failure
    int64_t idle_ns_ = 0;            // listen: a peer with no block this long is dropped; 0: never
    int64_t active_at_ = 0;          // listen: when a block last passed or the peer came (the
                                     // bus clock, which a test may simulate)
    BlockWatch heard_;               // listen: blocks in what the peer sent
    BlockWatch said_;                // listen: blocks in what we sent it
    RxStream rx_;
    TxPath tx_{true};
    telnet::ComPort cp_;             // rfc2217: the codec, and the settings it holds
    uint8_t dec_[RX_BUFFER_SIZE];    // rfc2217: data decoded from rx_
    RxSpan dspan_{dec_, dec_};       // rfc2217: ...not yet taken
    uint8_t err_after_ = 0;          // rfc2217: LINESTATE_* errors reported after dspan_'s bytes
};

} // namespace

// ---- opening ----------------------------------------------------------------

std::unique_ptr<Line> open_tcp_line(const std::string& host, const std::string& port,
                                    std::string* error)
{
    std::string why;
    std::vector<Address> peers = resolve(host, port, false, &why);
    if (peers.empty()) {
        *error = "tcp:" + host_port_text(host, port) + ": " + why;
        return nullptr;
    }
    return std::make_unique<TcpLine>(host_port_text(host, port), std::move(peers));
}

std::unique_ptr<Line> open_rfc2217_line(const std::string& host, const std::string& port,
                                        bool local, std::string* error)
{
    std::string why;
    std::vector<Address> peers = resolve(host, port, false, &why);
    if (peers.empty()) {
        *error = "rfc2217:" + host_port_text(host, port) + ": " + why;
        return nullptr;
    }
    return std::make_unique<TcpLine>(host_port_text(host, port), std::move(peers), local);
}

std::unique_ptr<Line> open_listen_line(const std::string& host, const std::string& port,
                                       const LineOptions& options, std::string* error)
{
    std::string shown = host_port_text(host, port);
    std::string why;
    std::vector<Address> addrs = resolve(host, port, true, &why);
    if (addrs.empty()) {
        *error = "listen:" + shown + ": " + why;
        return nullptr;
    }
    int last_err = 0;
    for (const Address& a : addrs) {
        int fd = serial::listen_at(a, 4);
        if (fd < 0) {
            last_err = errno;
            continue;
        }
        if (port == "0") {
            sockaddr_storage bound{};
            socklen_t len = sizeof bound;
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0)
                shown = address_text(bound);
        }
        return std::make_unique<TcpLine>(shown, fd, options.listen_idle_ns);
    }
    if (last_err == EADDRINUSE)
        *error = "cannot listen on " + shown + ": the port is in use (by another server, or another "
                 "program listening there)";
    else
        *error = "cannot listen on " + shown + ": " + errno_text(last_err);
    return nullptr;
}

} // namespace pc
