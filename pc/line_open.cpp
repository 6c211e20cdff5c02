// line_open: turns a line's configuration text into a host line, and holds the
// pieces the host lines share (receive buffer, one-byte writes, errno classes).
//
// Divisions: shared pieces, the configuration text.
#include "pc/line_host.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include "pc/hostio.h"
#include "platform/bus.h"

namespace pc {
namespace hostline {

// ---- shared pieces ----------------------------------------------------------

RxStream* RxStream::active_ = nullptr;

bool errno_means_gone(int err)
{
    // Anything not listed here makes fill() and flush() report Error, which pauses and retries on
    // the same descriptor; a listed value makes them report Gone, which the caller treats as a
    // pulled cable.
    switch (err) {
    case EIO: case ENXIO: case ENODEV: case EBADF:
    case EPIPE: case ECONNRESET: case ECONNABORTED: case ENOTCONN:
    case ETIMEDOUT: case EHOSTUNREACH: case ENETUNREACH: case ENETDOWN:
    case ESHUTDOWN:
        return true;
    default:
        return false;
    }
}

Io RxStream::fill(int fd, int64_t now_ns)
{
    if (!empty())
        return Io::Ok;
    if (now_ns < retry_at_ || now_ns < gather_until_)
        return Io::Again;
    clear();
    gather_until_ = 0;
    failed_ = false;
    ssize_t n = hostio::read(fd, buf_, sizeof buf_);
    if (n > 0) {
        span_.end = buf_ + n;
        run_bytes_ += size_t(n);
        active_ = this;
        if (due_)
            due_ = size_t(n) < due_ ? due_ - size_t(n) : 0;
        // Half the line's time for these bytes or more since the last read:
        // they trickle at about the programmed speed.
        if (size_t(n) < RX_TRICKLE_MAX && char_ns_ > 0 && now_ns - last_fill_ns_ >= n * char_ns_ / 2) {
            size_t gather = RX_GATHER_BYTES;
            int64_t most = RX_GATHER_MAX_NS;
            size_t to_come = last_run_ > run_bytes_ ? last_run_ - run_bytes_ : 0;  // by the run before
            if (run_bytes_ >= RX_GATHER_LONG_BYTES && to_come / 2 > gather) {
                gather = std::min(to_come / 2, RX_GATHER_LONG_BYTES);
                most = RX_GATHER_LONG_MAX_NS;
            }
            // The program has said how many more it waits for: no longer.
            if (due_ && due_ < gather)
                gather = due_;
            int64_t t = int64_t(gather) * char_ns_;
            gather_until_ = now_ns + std::min(t, most);
        }
        last_fill_ns_ = now_ns;
        return Io::Ok;
    }
    if (n == 0)
        return Io::Gone;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        retry_at_ = now_ns + RX_RETRY_NS;
        return Io::Again;
    }
    if (errno_means_gone(errno))
        return Io::Gone;
    // The descriptor may stay readable while the error lasts: pause, so
    // that poll() is not asked for it meanwhile (poll_events).
    failed_ = true;
    retry_at_ = now_ns + RX_ERROR_RETRY_NS;
    return Io::Error;
}

bool TxStream::push(uint8_t byte, int64_t now_ns)
{
    if (span_.next == buf_ + sizeof buf_) {
        if (head_ == buf_)
            return false;
        size_t n = size();
        std::memmove(buf_, head_, n);
        head_ = buf_;
        span_.next = span_.end = buf_ + n;
    }
    if (head_ == span_.next) {
        head_ = span_.next = buf_;
        first_ns_ = now_ns;
        span_.drain = TxDrain::Busy;
    }
    *span_.next++ = byte;
    span_.end = span_.next;             // lend() gives room again
    return true;
}

Io TxStream::flush(int fd, bool socket, BlockWatch* sent)
{
    if (empty())
        return Io::Ok;
    size_t n = size();
    ssize_t r = socket ? hostio::send(fd, head_, n) : hostio::write(fd, head_, n);
    if (r > 0) {
        if (sent)
            sent->feed(head_, size_t(r));
        head_ += r;
        if (head_ == span_.next)
            clear();
        return Io::Ok;
    }
    if (r == 0 || errno == EAGAIN || errno == EWOULDBLOCK)
        return Io::Again;
    return errno_means_gone(errno) ? Io::Gone : Io::Error;
}

namespace {

constexpr size_t BLOCK_HEADER = 8;      // mark, mark, type, command, length (2), CRC (2)
constexpr uint16_t BLOCK_NO_BODY = 10;  // lengths 8 to 10: a header alone

// The header's CRC-16 (polynomial 0x1021, initial value 0, not reflected).
uint16_t header_crc(const uint8_t* p, size_t n)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= uint16_t(p[i] << 8);
        for (int bit = 0; bit < 8; bit++)
            crc = crc & 0x8000 ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

} // namespace

void BlockWatch::feed(const uint8_t* p, size_t n)
{
    while (n > 0) {
        if (rest_ > 0) {
            size_t k = std::min(rest_, n);
            rest_ -= k;
            p += k;
            n -= k;
            seen_ |= rest_ == 0;
        } else {
            header_byte(*p++);
            n--;
        }
    }
}

void BlockWatch::header_byte(uint8_t b)
{
    hdr_[have_++] = b;
    bool good;
    if (have_ == 1)
        good = b == 'F';
    else if (have_ == 2)
        good = b == 'T';
    else if (have_ < BLOCK_HEADER)
        return;
    else {
        uint16_t len = uint16_t(hdr_[4] << 8 | hdr_[5]);
        good = len >= BLOCK_HEADER && header_crc(hdr_, 6) == uint16_t(hdr_[6] << 8 | hdr_[7]);
        if (good) {
            have_ = 0;
            if (len <= BLOCK_NO_BODY)
                seen_ = true;
            else
                rest_ = size_t(len) - BLOCK_HEADER;     // the body and its CRC
            return;
        }
    }
    if (good)
        return;
    // Not a header here: look for one from the next byte on (fewer than
    // eight bytes, so this goes no deeper than their number).
    uint8_t after[BLOCK_HEADER];
    size_t n = have_ - 1;
    std::memcpy(after, hdr_ + 1, n);
    have_ = 0;
    for (size_t i = 0; i < n; i++)
        header_byte(after[i]);
}

int64_t char_time_ns(uint32_t baud, uint8_t lcr)
{
    // An lcr of 0x03 gives 1 + 5 + 3 + 0 + 1 = 10 bits, or 1041666 ns at 9600 baud. The product
    // exceeds 32 bits, hence the cast, and baud 0 yields 0, which turns the pacing off.
    int bits = 1 + 5 + (lcr & 0x03) + ((lcr & 0x08) ? 1 : 0) + ((lcr & 0x04) ? 2 : 1);
    return baud ? int64_t(bits) * 1000000000 / baud : 0;
}

short ready_now(int fd, short events)
{
    pollfd p{fd, events, 0};
    // The zero timeout keeps this from sleeping.
    if (hostio::poll(&p, 1, 0) <= 0)
        return 0;
    return p.revents;
}

std::string errno_text(int err)
{
    return std::strerror(err);
}

} // namespace hostline

// ---- the configuration text -------------------------------------------------

namespace {

std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Case-insensitive "prefix:" test; on a match *rest is what follows the colon.
bool take_prefix(const std::string& s, const char* prefix, std::string* rest)
{
    // The prefix includes its colon, so "PTY:/tmp/x" leaves "/tmp/x" with its case intact.
    size_t n = std::strlen(prefix);
    if (s.size() < n || strncasecmp(s.c_str(), prefix, n) != 0)
        return false;
    *rest = s.substr(n);
    return true;
}

// "HOST:PORT" or "[v6-address]:PORT" into its two parts.
bool split_host_port(const std::string& text, const char* kind, bool port_zero_ok,
                     std::string* host, std::string* port, std::string* error)
{
    std::string usage = std::string(kind) + ":HOST:PORT";
    size_t colon;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        // The size test must precede the index: "[::1]" ends at its bracket. In "[::1]:5555" the
        // bracket is at 4 and the host is "::1".
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            *error = "'" + text + "': expected " + usage + " with an IPv6 address as [ADDR]:PORT";
            return false;
        }
        *host = text.substr(1, close - 1);
        colon = close + 1;
    } else {
        // Searching from the right makes "::1:5555" split into "::1" and "5555"; the colon left in
        // the host then gets it rejected.
        colon = text.rfind(':');
        if (colon == std::string::npos) {
            *error = "'" + text + "' has no port: expected " + usage;
            return false;
        }
        *host = text.substr(0, colon);
        if (host->find(':') != std::string::npos) {
            *error = "'" + text + "': write an IPv6 address in brackets, as " +
                     kind + ":[ADDR]:PORT";
            return false;
        }
    }
    *port = text.substr(colon + 1);
    if (host->empty()) {
        *error = "'" + text + "' has no host: expected " + usage +
                 " (for example " + kind + ":127.0.0.1:5555)";
        return false;
    }
    bool digits = !port->empty() && port->size() <= 5 &&
                  port->find_first_not_of("0123456789") == std::string::npos;
    // Port 0 on a listen line takes any free port (describe() shows which).
    unsigned long lowest = port_zero_ok ? 0 : 1;
    // The digit and length test comes first so that std::stoul sees at most 99999 and cannot
    // throw.
    if (!digits || std::stoul(*port) < lowest || std::stoul(*port) > 65535) {
        *error = "'" + text + "': the port must be a number from 1 to 65535";
        return false;
    }
    return true;
}

} // namespace

std::unique_ptr<Line> open_line(const std::string& spec_text, std::string* error,
                                const LineOptions& options)
{
    std::string scratch;
    if (!error)
        error = &scratch;
    error->clear();
    std::string spec = trim(spec_text);
    std::string rest, host, port;

    if (spec.empty()) {
        *error = "no line given: expected a device path, pty, pty:PATH, tcp:HOST:PORT, "
                 "listen:HOST:PORT or rfc2217:HOST:PORT";
        return nullptr;
    }
    if (strcasecmp(spec.c_str(), "pty") == 0)
        return open_pty_line("", options, error);
    if (take_prefix(spec, "pty:", &rest)) {
        if (rest.empty()) {
            *error = "'pty:' needs a path for the link, or write plain 'pty'";
            return nullptr;
        }
        return open_pty_line(rest, options, error);
    }
    if (take_prefix(spec, "tcp:", &rest)) {
        if (!split_host_port(rest, "tcp", false, &host, &port, error))
            return nullptr;
        return open_tcp_line(host, port, error);
    }
    if (take_prefix(spec, "rfc2217:", &rest)) {
        bool local = false;
        size_t comma = rest.find(',');
        if (comma != std::string::npos) {
            if (strcasecmp(rest.c_str() + comma + 1, "local") != 0) {
                *error = "'" + spec + "': the only option of an rfc2217 line is ',local'";
                return nullptr;
            }
            local = true;
            rest.resize(comma);
        }
        if (!split_host_port(rest, "rfc2217", false, &host, &port, error))
            return nullptr;
        return open_rfc2217_line(host, port, local, error);
    }
    if (take_prefix(spec, "listen:", &rest)) {
        if (!split_host_port(rest, "listen", true, &host, &port, error))
            return nullptr;
        return open_listen_line(host, port, options, error);
    }
    if (spec.find('/') != std::string::npos)
        return open_tty_line(spec, error);

    std::string example = strncmp(spec.c_str(), "tty", 3) == 0 ? "/dev/" + spec : "/dev/ttyS0";
    *error = "unknown line '" + spec + "': expected a device path (such as " + example +
             "), pty, pty:PATH, tcp:HOST:PORT, listen:HOST:PORT or rfc2217:HOST:PORT";
    return nullptr;
}

} // namespace pc

void expect_rx(unsigned n)
{
    pc::hostline::RxStream::expect(n);
}
