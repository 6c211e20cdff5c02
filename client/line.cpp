// line: opening the client's end of the cable and timed byte moves over it.
// A serial device is put into raw mode at the given speed, 8N1 with RTS/CTS,
// and locked against a second user (TIOCEXCL and flock). A pseudo-terminal
// gets the same raw mode but only the flock, because the exclusive flag
// would outlive a killed client on a pty the server keeps open. Every wait
// is a poll() in slices, so an interrupt flag ends it within 100 ms. A line
// opened again keeps its object (the session holds it), and takes over the
// new end's descriptor, lock and codec.
#include "client/line.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include "hostio/hostio.h"
#include "serial/comport.h"
#include "serial/device.h"
#include "serial/tcp.h"
#include "serial/uucplock.h"

namespace client {

namespace {

using Clock = std::chrono::steady_clock;

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A read that finds a few bytes, come no faster than the line's speed brings
// them, is a line delivering at its own pace: the next read waits until about
// GATHER_BYTES more have had time to arrive (never longer than GATHER_MAX_NS),
// so a body costs a wake-up per run of bytes, not per byte. Bytes that come
// faster (a pseudo-terminal's peer, an unpaced emulator) are read at once.
constexpr size_t GATHER_BYTES = 32;
constexpr size_t TRICKLE_MAX = 256;
constexpr int64_t GATHER_MAX_NS = 5 * 1000 * 1000;
// How long an rfc2217: line waits at its start for the peer to take the
// COM-PORT option (a console server answers at once; a plain one never does).
constexpr int TELNET_AGREE_MS = 2000;

std::string errtext(const std::string& what, int err)
{
    return what + ": " + strerror(err);
}

// Splits "KIND:HOST:PORT" (HOST may be [v6]) and resolves it; empty with
// *error set on failure.
std::vector<serial::Address> resolve_host_port(const std::string& line_text, size_t kind_length, bool passive,
                                               std::string* error)
{
    std::string rest = line_text.substr(kind_length);
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) {
        *error = "line '" + line_text + "': expected " + line_text.substr(0, kind_length) + "HOST:PORT";
        return {};
    }
    std::string host = rest.substr(0, colon);
    std::string port = rest.substr(colon + 1);
    // As the server reads its lines: a number, or getaddrinfo would take
    // 99999 modulo 65536 and a service name as well.
    bool digits = port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoul(port) < 1 || std::stoul(port) > 65535) {
        *error = "line '" + line_text + "': the port must be a number from 1 to 65535";
        return {};
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    std::string why;
    std::vector<serial::Address> found = serial::resolve(host, port, passive, &why);
    if (found.empty())
        *error = "line '" + line_text + "': " + why;
    return found;
}

// Milliseconds left until end_ms (now_ms() based); -1 for no end.
int left_ms(int64_t end_ms)
{
    if (end_ms < 0)
        return -1;
    int64_t left = end_ms - now_ms();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// connect() that gives up at end_ms (or when *interrupt is raised): 0 with
// *fd connected, or the errno.
int connect_until(const serial::Address& to, int* fd, int64_t end_ms, const std::atomic<bool>* interrupt)
{
    int err = serial::start_connect(to, fd);
    while (err == EINPROGRESS) {
        if (interrupt && interrupt->load())
            err = EINTR;
        else if (left_ms(end_ms) == 0)
            err = ETIMEDOUT;
        else {
            int left = left_ms(end_ms);
            pollfd p{*fd, POLLOUT, 0};
            int rc = hostio::poll(&p, 1, left < 0 || left > 100 ? 100 : left);
            if (rc < 0)
                err = errno;
            else if (rc > 0)
                err = serial::connect_result(*fd);
        }
    }
    if (err != 0 && *fd >= 0) {
        hostio::close(*fd);
        *fd = -1;
    }
    return err;
}

std::unique_ptr<Line> open_tcp(const std::string& line_text, size_t kind_length, unsigned baud, std::string* error,
                               const std::atomic<bool>* interrupt, int64_t end_ms)
{
    std::vector<serial::Address> peers = resolve_host_port(line_text, kind_length, false, error);
    if (peers.empty())
        return nullptr;
    int fd = -1;
    int err = 0;
    for (const serial::Address& a : peers) {
        err = connect_until(a, &fd, end_ms, interrupt);
        if (err == 0 || err == ETIMEDOUT || err == EINTR)
            break;
    }
    if (fd < 0) {
        *error = err == ETIMEDOUT ? "line '" + line_text + "': no connection within the time limit (--timeout)"
                                  : errtext("line '" + line_text + "'", err);
        return nullptr;
    }
    serial::set_nodelay(fd);
    return Line::adopt(fd, baud, line_text);
}

// Waits for the first peer (a server whose COM port is tcp: to us) and
// takes it; the listening socket goes once it has come.
std::unique_ptr<Line> open_listen(const std::string& line_text, unsigned baud, std::string* error,
                                  const std::atomic<bool>* interrupt, int64_t end_ms)
{
    std::vector<serial::Address> addrs = resolve_host_port(line_text, 7, true, error);
    if (addrs.empty())
        return nullptr;
    int ls = -1;
    int err = 0;
    for (size_t i = 0; i < addrs.size() && ls < 0; i++) {
        ls = serial::listen_at(addrs[i], 1);
        if (ls < 0)
            err = errno;
    }
    if (ls < 0) {
        *error = errtext("line '" + line_text + "'", err);
        return nullptr;
    }
    int fd = -1;
    while (fd < 0) {
        if (interrupt && interrupt->load()) {
            hostio::close(ls);
            *error = "line '" + line_text + "': interrupted while waiting for the server to connect";
            return nullptr;
        }
        if (left_ms(end_ms) == 0) {
            hostio::close(ls);
            *error = "line '" + line_text + "': no server connected within the time limit (--timeout)";
            return nullptr;
        }
        pollfd p{ls, POLLIN, 0};
        int rc = hostio::poll(&p, 1, 100);
        if (rc < 0) {
            err = errno;
            break;
        }
        if (rc > 0) {
            fd = hostio::accept(ls, nullptr, nullptr);
            if (fd < 0 && errno != ECONNABORTED && errno != EAGAIN) {
                err = errno;
                break;
            }
        }
    }
    hostio::close(ls);
    if (fd < 0) {
        *error = errtext("line '" + line_text + "'", err);
        return nullptr;
    }
    serial::set_nodelay(fd);
    return Line::adopt(fd, baud, line_text);
}

} // namespace

bool baud_supported(unsigned baud)
{
    // The classic rates of serial ports and modems; the device's driver
    // names more (serial::speed_code), which the client does not offer.
    static const unsigned offered[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400,
                                       57600, 115200, 230400, 460800, 921600};
    speed_t code;
    return std::find(std::begin(offered), std::end(offered), baud) != std::end(offered) &&
           serial::speed_code(baud, &code);
}

std::unique_ptr<Line> Line::adopt(int fd, unsigned baud, std::string description)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return std::unique_ptr<Line>(new Line(fd, baud, std::move(description), false, false));
}

Line::Line(int fd, unsigned baud, std::string description, bool is_tty, bool exclusive)
    : fd_(fd), baud_(baud ? baud : 115200), description_(std::move(description)), is_tty_(is_tty),
      exclusive_(exclusive)
{
}

void Line::start_telnet(bool no_reset)
{
    telnet_ = std::make_unique<telnet::ComPort>();
    telnet_->set_baud(baud_);
    telnet_->set_datasize(8);
    telnet_->set_parity(telnet::PARITY_NONE);
    telnet_->set_stopsize(telnet::STOPSIZE_1);
    telnet_->set_flow(telnet::CONTROL_FLOW_HARDWARE);
    if (!no_reset)
        telnet_->set_dtr(true);     // the port's RTS is its flow control's
    telnet_->start();
    send_answers();
    // The settings go out once the peer has taken the option: wait a moment
    // for its answer, so that the port is set before the first command (and
    // while a command waits for the user). What data comes meanwhile is
    // from before us, as on a device.
    int64_t end = now_ms() + TELNET_AGREE_MS;
    uint8_t buf[512];
    while (!telnet_->com_port() && now_ms() < end) {
        if (wait(POLLIN, int(end - now_ms())) != Io::Ok)
            break;
        ssize_t n = hostio::read(fd_, buf, sizeof buf);
        if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR)))
            break;
        if (n > 0)
            decode(buf, size_t(n));
    }
}

size_t Line::decode(uint8_t* p, size_t n)
{
    size_t got = 0;
    size_t taken = 0;
    while (taken < n) {
        size_t used = 0;
        got += telnet_->receive(p + taken, n - taken, p + got, &used);
        taken += used;
        telnet_->line_errors();     // the blocks' CRC finds what they damaged
    }
    send_answers();
    return got;
}

void Line::send_answers()
{
    std::string& out = telnet_->output();
    if (!out.empty() && write_raw(out.data(), out.size(), 1000) != Io::Ok)
        errno_ = errno_ ? errno_ : EIO;
    out.clear();
}

Line::~Line() { close_end(); }

void Line::close_end()
{
    if (fd_ >= 0) {
        if (exclusive_)
            hostio::ioctl(fd_, TIOCNXCL, nullptr);
        hostio::close(fd_);
    }
    fd_ = -1;
    exclusive_ = false;
    telnet_.reset();
    lock_.reset();
}

Io Line::closed()
{
    closed_ = true;
    return Io::Closed;
}

bool Line::gone()
{
    if (fd_ < 0 || closed_)
        return true;
    // A socket's peer that closed shows as POLLRDHUP while its last bytes may
    // still wait; a terminal without its other side as POLLHUP.
    pollfd p{fd_, static_cast<short>(is_tty_ ? POLLIN : POLLIN | POLLRDHUP), 0};
    if (hostio::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)))
        return true;
    if (!is_tty_ || line_text_.empty())
        return false;
    // The path leads elsewhere now (or nowhere): the server made a new
    // pseudo-terminal there, or the device went.
    struct stat there, held;
    return stat(line_text_.c_str(), &there) != 0 || fstat(fd_, &held) != 0 || there.st_rdev != held.st_rdev;
}

bool Line::reopen(std::string* error, int limit_ms)
{
    if (line_text_.empty()) {
        *error = "line '" + description_ + "' cannot be opened again";
        return false;
    }
    // The old end first: it is worth nothing now, and a device's lock and
    // flock would refuse the new open.
    close_end();
    std::unique_ptr<Line> fresh = open(line_text_, baud_, error, interrupt_, limit_ms, no_reset_);
    if (!fresh)
        return false;
    fd_ = std::exchange(fresh->fd_, -1);
    is_tty_ = fresh->is_tty_;
    exclusive_ = std::exchange(fresh->exclusive_, false);
    telnet_ = std::move(fresh->telnet_);
    lock_ = std::move(fresh->lock_);
    closed_ = false;
    errno_ = 0;
    last_read_ns_ = 0;
    trickles_ = 0;
    return true;
}

std::unique_ptr<Line> Line::open(const std::string& line_text, unsigned baud, std::string* error,
                                 const std::atomic<bool>* interrupt, int limit_ms, bool no_reset)
{
    std::unique_ptr<Line> line = open_end(line_text, baud, error, interrupt, limit_ms, no_reset);
    if (!line)
        return line;
    line->line_text_ = line_text;
    line->no_reset_ = no_reset;
    // A path is kept absolute: a mount in the background works from "/".
    char cwd[PATH_MAX];
    if (line->is_tty_ && line_text[0] != '/' && getcwd(cwd, sizeof cwd))
        line->line_text_ = std::string(cwd) + "/" + line_text;
    return line;
}

std::unique_ptr<Line> Line::open_end(const std::string& line_text, unsigned baud, std::string* error,
                                     const std::atomic<bool>* interrupt, int limit_ms, bool no_reset)
{
    int64_t end_ms = limit_ms < 0 ? -1 : now_ms() + limit_ms;
    std::string dummy;
    if (!error)
        error = &dummy;
    if (line_text.empty()) {
        *error = "no line given (use -l LINE or set COMDRIVE_LINE)";
        return nullptr;
    }
    if (line_text.rfind("tcp:", 0) == 0)
        return open_tcp(line_text, 4, baud, error, interrupt, end_ms);
    if (line_text.rfind("rfc2217:", 0) == 0) {
        auto line = open_tcp(line_text, 8, baud, error, interrupt, end_ms);
        if (line)
            line->start_telnet(no_reset);
        return line;
    }
    if (line_text.rfind("listen:", 0) == 0)
        return open_listen(line_text, baud, error, interrupt, end_ms);

    if (!baud_supported(baud)) {
        *error = "baud rate " + std::to_string(baud) + " is not supported";
        return nullptr;
    }
    // The UUCP lock first, as other serial programs take it.
    auto lock = std::make_unique<serial::UucpLock>();
    if (!lock->acquire(line_text, error))
        return nullptr;
    serial::Device dev;
    serial::OpenFailure why;
    if (!serial::open_device(line_text, false, &dev, &why)) {
        if (why.step == serial::OpenStep::NotTty)
            *error = "line '" + line_text + "': not a serial device or pseudo-terminal";
        else if (why.step == serial::OpenStep::Lock && why.err == EWOULDBLOCK)
            *error = "line '" + line_text + "': in use by " +
                     (why.lock_holder.empty() ? "another program" : why.lock_holder);
        else
            *error = errtext("line '" + line_text + "'", why.err);
        return nullptr;
    }
    int fd = dev.fd;
    serial::Mode mode;
    mode.baud = baud;
    mode.rts_cts = true;
    bool getting;
    if (int err = serial::set_raw_mode(fd, mode, &getting)) {
        if (dev.exclusive)
            hostio::ioctl(fd, TIOCNXCL, nullptr);
        hostio::close(fd);
        *error = getting ? errtext("line '" + line_text + "'", err)
                         : errtext("line '" + line_text + "': cannot set " + std::to_string(baud) + " baud 8N1", err);
        return nullptr;
    }
    // Raise DTR and RTS: some adapters start with them off. A board that
    // resets on their edge is left alone with --no-reset.
    if (!dev.pty && !no_reset)
        serial::set_modem_lines(fd, TIOCM_DTR | TIOCM_RTS, 0);
    // Bytes from an earlier session may still wait on the line.
    tcflush(fd, TCIOFLUSH);
    auto line = std::unique_ptr<Line>(new Line(fd, baud, line_text, true, dev.exclusive));
    line->lock_ = std::move(lock);
    line->discard_input();
    return line;
}

Io Line::wait(short events, int timeout_ms)
{
    if (fd_ < 0)
        return Io::Closed;
    int64_t deadline = now_ms() + (timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        if (interrupted())
            return Io::Interrupted;
        int64_t left = deadline - now_ms();
        if (left <= 0 && timeout_ms >= 0) {
            // One last non-blocking look, so a timeout of 0 still sees data.
            pollfd p{fd_, events, 0};
            int rc = hostio::poll(&p, 1, 0);
            if (rc > 0)
                return Io::Ok;
            return Io::Timeout;
        }
        pollfd p{fd_, events, 0};
        int slice = timeout_ms < 0 || left > 100 ? 100 : static_cast<int>(left);
        int rc = hostio::poll(&p, 1, slice);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            errno_ = errno;
            return Io::Error;
        }
        if (rc > 0) {
            if ((p.revents & (POLLHUP | POLLERR)) && !(p.revents & events)) {
                // A pseudo-terminal without a master, or a dropped socket.
                return closed();
            }
            return Io::Ok;
        }
    }
}

Io Line::write_all(const void* data, size_t count, int idle_ms)
{
    if (!telnet_)
        return write_raw(data, count, idle_ms);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    std::string& out = telnet_->output();
    for (size_t i = 0; i < count; i++)
        telnet_->send(p[i]);
    Io r = write_raw(out.data(), out.size(), idle_ms);
    out.clear();
    return r;
}

Io Line::write_raw(const void* data, size_t count, int idle_ms)
{
    if (fd_ < 0)
        return Io::Closed;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (count > 0) {
        ssize_t n = hostio::write(fd_, p, count);
        if (n > 0) {
            p += n;
            count -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            errno_ = errno;
            return errno == EPIPE || errno == EIO || errno == ECONNRESET ? closed() : Io::Error;
        }
        Io w = wait(POLLOUT, idle_ms);
        if (w != Io::Ok)
            return w;
    }
    return Io::Ok;
}

Io Line::read_exact(void* data, size_t count, int first_ms, int idle_ms, size_t* got)
{
    uint8_t* p = static_cast<uint8_t*>(data);
    size_t done = 0;
    if (got)
        *got = 0;
    int limit = first_ms < 0 ? idle_ms : first_ms;
    if (fd_ < 0)
        return Io::Closed;
    while (done < count) {
        ssize_t n = hostio::read(fd_, p + done, count - done);
        if (n > 0 && telnet_) {
            n = ssize_t(decode(p + done, size_t(n)));
            if (n == 0)
                continue;               // Telnet commands only: read on
        }
        if (n > 0) {
            done += static_cast<size_t>(n);
            if (got)
                *got = done;
            limit = idle_ms;
            gather(static_cast<size_t>(n), count - done);
            continue;
        }
        if (n == 0) {
            // A socket reads 0 at its end; a tty in raw mode also when
            // nothing is there, so ask poll whether the other side hung up.
            if (!is_tty_)
                return closed();
            pollfd p{fd_, POLLIN, 0};
            if (hostio::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
                return closed();
            Io w = wait(POLLIN, limit);
            if (w != Io::Ok)
                return w;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            errno_ = errno;
            return errno == EIO || errno == ECONNRESET ? closed() : Io::Error;
        }
        Io w = wait(POLLIN, limit);
        if (w != Io::Ok)
            return w;
    }
    return Io::Ok;
}

void Line::gather(size_t got, size_t left)
{
    int64_t now = now_ns();
    int64_t char_ns = 10 * int64_t(1000000000) / baud_;   // start, eight data bits, stop
    bool trickle = got < TRICKLE_MAX && now - last_read_ns_ >= int64_t(got) * char_ns / 2;
    last_read_ns_ = now;
    // One short read after a pause is no pace yet: a fast peer that the
    // reader caught up with looks like that too.
    trickles_ = trickle ? trickles_ + 1 : 0;
    if (trickles_ < 2 || left < 2)   // never for a lone answer byte
        return;
    int64_t t = int64_t(left < GATHER_BYTES ? left : GATHER_BYTES) * char_ns;
    if (t > GATHER_MAX_NS)
        t = GATHER_MAX_NS;
    timespec ts{0, static_cast<long>(t)};
    nanosleep(&ts, nullptr);   // cut short by a signal: the read goes on
}

Io Line::read_byte(uint8_t* byte, int timeout_ms)
{
    return read_exact(byte, 1, timeout_ms, timeout_ms);
}

void Line::discard_input()
{
    if (fd_ < 0)
        return;
    if (is_tty_)
        tcflush(fd_, TCIFLUSH);
    uint8_t junk[4096];
    for (;;) {
        ssize_t n = hostio::read(fd_, junk, sizeof junk);
        if (n > 0 && telnet_)
            decode(junk, size_t(n));    // the peer's commands are still answered
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
}

void Line::drain(int quiet_ms, int max_ms)
{
    int64_t end = now_ms() + max_ms;
    uint8_t junk[4096];
    for (;;) {
        discard_input();
        int64_t left = end - now_ms();
        if (left <= 0)
            return;
        Io w = wait(POLLIN, static_cast<int>(left < quiet_ms ? left : quiet_ms));
        if (w != Io::Ok)
            return;
        // Readable but nothing read: the other side hung up.
        ssize_t n = hostio::read(fd_, junk, sizeof junk);
        if (n > 0 && telnet_)
            decode(junk, size_t(n));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return;
    }
}

int Line::transfer_ms(size_t count) const
{
    // Ten bit times per byte: start, eight data bits, stop.
    uint64_t ms = static_cast<uint64_t>(count) * 10000u / baud_;
    return ms > 3600000 ? 3600000 : static_cast<int>(ms);
}

} // namespace client
