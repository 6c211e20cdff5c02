// line: opening the client's end of the cable and timed byte moves over it.
// A serial device is put into raw mode at the given speed, 8N1 with RTS/CTS,
// and locked against a second user (TIOCEXCL and flock). A pseudo-terminal
// gets the same raw mode but only the flock, because the exclusive flag
// would outlive a killed client on a pty the server keeps open. Every wait
// is a poll() in slices, so an interrupt flag ends it within 100 ms.
#include "client/line.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <linux/serial.h>
#include <termios.h>
#include <unistd.h>
#include "serial/comport.h"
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

struct BaudEntry {
    unsigned baud;
    speed_t code;
};

constexpr BaudEntry kBauds[] = {
    {300, B300},       {600, B600},       {1200, B1200},     {2400, B2400},   {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600}, {115200, B115200},
    {230400, B230400}, {460800, B460800}, {921600, B921600},
};

bool baud_code(unsigned baud, speed_t* code)
{
    for (const auto& e : kBauds) {
        if (e.baud == baud) {
            *code = e.code;
            return true;
        }
    }
    return false;
}

// Unix98 pseudo-terminal slaves have the majors 136 to 143.
bool is_pty_slave(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    unsigned maj = major(st.st_rdev);
    return maj >= 136 && maj <= 143;
}

std::string errtext(const std::string& what, int err)
{
    return what + ": " + strerror(err);
}

// Splits "KIND:HOST:PORT" (HOST may be [v6]) and resolves it.
addrinfo* resolve_host_port(const std::string& spec, size_t kind_length, bool passive, std::string* error)
{
    std::string rest = spec.substr(kind_length);
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) {
        *error = "line '" + spec + "': expected " + spec.substr(0, kind_length) + "HOST:PORT";
        return nullptr;
    }
    std::string host = rest.substr(0, colon);
    std::string port = rest.substr(colon + 1);
    // As the server reads its lines: a number, or getaddrinfo would take
    // 99999 modulo 65536 and a service name as well.
    bool digits = port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoul(port) < 1 || std::stoul(port) > 65535) {
        *error = "line '" + spec + "': the port must be a number from 1 to 65535";
        return nullptr;
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        *error = "line '" + spec + "': " + gai_strerror(rc);
        return nullptr;
    }
    return res;
}

// The process holding the flock on fd, from /proc/locks, as "NAME (pid N)";
// "" when it cannot be seen.
std::string lock_holder(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return "";
    char want[64];
    snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
             static_cast<unsigned long long>(st.st_ino));
    FILE* f = fopen("/proc/locks", "re");
    if (!f)
        return "";
    // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF"; lines after "->" wait.
    char line[256];
    long pid = 0;
    while (!pid && fgets(line, sizeof line, f)) {
        char kind[16], mode[16], access[16], dev[64];
        long p;
        if (strstr(line, "->") || sscanf(line, "%*s %15s %15s %15s %ld %63s", kind, mode, access, &p, dev) != 5)
            continue;
        if (strcmp(kind, "FLOCK") == 0 && strcmp(dev, want) == 0 && p != getpid())
            pid = p;
    }
    fclose(f);
    if (pid <= 0)
        return "";
    std::string who = "pid " + std::to_string(pid);
    char comm[64] = "";
    if (FILE* c = fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re")) {
        if (fgets(comm, sizeof comm, c))
            comm[strcspn(comm, "\n")] = 0;
        fclose(c);
    }
    return comm[0] ? std::string(comm) + " (" + who + ")" : who;
}

void set_nodelay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Milliseconds left until end_ms (now_ms() based); -1 for no end.
int left_ms(int64_t end_ms)
{
    if (end_ms < 0)
        return -1;
    int64_t left = end_ms - now_ms();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// connect() that gives up at end_ms (or when *interrupt is raised).
int connect_until(int fd, const sockaddr* addr, socklen_t len, int64_t end_ms, const std::atomic<bool>* interrupt)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (connect(fd, addr, len) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return errno;
    for (;;) {
        if (interrupt && interrupt->load())
            return EINTR;
        int left = left_ms(end_ms);
        if (left == 0)
            return ETIMEDOUT;
        pollfd p{fd, POLLOUT, 0};
        int rc = poll(&p, 1, left < 0 || left > 100 ? 100 : left);
        if (rc < 0 && errno != EINTR)
            return errno;
        if (rc > 0) {
            int err = 0;
            socklen_t n = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n);
            return err;
        }
    }
}

std::unique_ptr<Line> open_tcp(const std::string& spec, size_t kind_length, unsigned baud, std::string* error,
                               const std::atomic<bool>* interrupt, int64_t end_ms)
{
    addrinfo* res = resolve_host_port(spec, kind_length, false, error);
    if (!res)
        return nullptr;
    int fd = -1;
    int err = 0;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        err = connect_until(fd, ai->ai_addr, ai->ai_addrlen, end_ms, interrupt);
        if (err == 0)
            break;
        close(fd);
        fd = -1;
        if (err == ETIMEDOUT || err == EINTR)
            break;
    }
    freeaddrinfo(res);
    if (fd < 0) {
        *error = err == ETIMEDOUT ? "line '" + spec + "': no connection within the time limit (--timeout)"
                                  : errtext("line '" + spec + "'", err);
        return nullptr;
    }
    set_nodelay(fd);
    return Line::adopt(fd, baud, spec);
}

// Waits for the first peer (a server whose COM port is tcp: to us) and
// takes it; the listening socket goes once it has come.
std::unique_ptr<Line> open_listen(const std::string& spec, unsigned baud, std::string* error,
                                  const std::atomic<bool>* interrupt, int64_t end_ms)
{
    addrinfo* res = resolve_host_port(spec, 7, true, error);
    if (!res)
        return nullptr;
    int ls = -1;
    int err = 0;
    for (addrinfo* ai = res; ai && ls < 0; ai = ai->ai_next) {
        ls = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (ls < 0) {
            err = errno;
            continue;
        }
        int one = 1;
        setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(ls, ai->ai_addr, ai->ai_addrlen) != 0 || listen(ls, 1) != 0) {
            err = errno;
            close(ls);
            ls = -1;
        }
    }
    freeaddrinfo(res);
    if (ls < 0) {
        *error = errtext("line '" + spec + "'", err);
        return nullptr;
    }
    int fd = -1;
    while (fd < 0) {
        if (interrupt && interrupt->load()) {
            close(ls);
            *error = "line '" + spec + "': interrupted while waiting for the server to connect";
            return nullptr;
        }
        if (left_ms(end_ms) == 0) {
            close(ls);
            *error = "line '" + spec + "': no server connected within the time limit (--timeout)";
            return nullptr;
        }
        pollfd p{ls, POLLIN, 0};
        int rc = poll(&p, 1, 100);
        if (rc < 0 && errno != EINTR) {
            err = errno;
            break;
        }
        if (rc > 0) {
            fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0 && errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
                err = errno;
                break;
            }
        }
    }
    close(ls);
    if (fd < 0) {
        *error = errtext("line '" + spec + "'", err);
        return nullptr;
    }
    set_nodelay(fd);
    return Line::adopt(fd, baud, spec);
}

// Each one-byte answer would otherwise wait for the serial driver's flush
// timer; adapters and drivers without the flag are left as they are.
void set_low_latency(int fd)
{
    struct serial_struct ss;
    if (ioctl(fd, TIOCGSERIAL, &ss) == 0 && !(ss.flags & ASYNC_LOW_LATENCY)) {
        ss.flags |= ASYNC_LOW_LATENCY;
        ioctl(fd, TIOCSSERIAL, &ss);
    }
}

} // namespace

bool baud_supported(unsigned baud)
{
    speed_t code;
    return baud_code(baud, &code);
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
        ssize_t n = ::read(fd_, buf, sizeof buf);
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

Line::~Line()
{
    if (fd_ < 0)
        return;
    if (exclusive_)
        ioctl(fd_, TIOCNXCL);
    close(fd_);
}

std::unique_ptr<Line> Line::open(const std::string& spec, unsigned baud, std::string* error,
                                 const std::atomic<bool>* interrupt, int limit_ms, bool no_reset)
{
    int64_t end_ms = limit_ms < 0 ? -1 : now_ms() + limit_ms;
    std::string dummy;
    if (!error)
        error = &dummy;
    if (spec.empty()) {
        *error = "no line given (use -l LINE or set COMDRIVE_LINE)";
        return nullptr;
    }
    if (spec.rfind("tcp:", 0) == 0)
        return open_tcp(spec, 4, baud, error, interrupt, end_ms);
    if (spec.rfind("rfc2217:", 0) == 0) {
        auto line = open_tcp(spec, 8, baud, error, interrupt, end_ms);
        if (line)
            line->start_telnet(no_reset);
        return line;
    }
    if (spec.rfind("listen:", 0) == 0)
        return open_listen(spec, baud, error, interrupt, end_ms);

    speed_t code;
    if (!baud_code(baud, &code)) {
        *error = "baud rate " + std::to_string(baud) + " is not supported";
        return nullptr;
    }
    // The UUCP lock first, as other serial programs take it.
    auto lock = std::make_unique<serial::UucpLock>();
    if (!lock->acquire(spec, error))
        return nullptr;
    int fd = ::open(spec.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = errtext("line '" + spec + "'", errno);
        return nullptr;
    }
    if (!isatty(fd)) {
        close(fd);
        *error = "line '" + spec + "': not a serial device or pseudo-terminal";
        return nullptr;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        std::string who = err == EWOULDBLOCK ? lock_holder(fd) : "";
        close(fd);
        *error = err == EWOULDBLOCK ? "line '" + spec + "': in use by " + (who.empty() ? "another program" : who)
                                    : errtext("line '" + spec + "'", err);
        return nullptr;
    }
    bool pty = is_pty_slave(fd);
    bool exclusive = false;
    if (!pty) {
        if (ioctl(fd, TIOCEXCL) == 0)
            exclusive = true;
    }
    termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        int err = errno;
        close(fd);
        *error = errtext("line '" + spec + "'", err);
        return nullptr;
    }
    cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | HUPCL);
    tio.c_cflag |= CS8 | CREAD | CLOCAL | CRTSCTS;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, code);
    cfsetospeed(&tio, code);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        int err = errno;
        if (exclusive)
            ioctl(fd, TIOCNXCL);
        close(fd);
        *error = errtext("line '" + spec + "': cannot set " + std::to_string(baud) + " baud 8N1", err);
        return nullptr;
    }
    if (!pty) {
        // Raise DTR and RTS: some adapters start with them off. A board that
        // resets on their edge is left alone with --no-reset.
        int bits = TIOCM_DTR | TIOCM_RTS;
        if (!no_reset)
            ioctl(fd, TIOCMBIS, &bits);
        set_low_latency(fd);
    }
    // Bytes from an earlier session may still wait on the line.
    tcflush(fd, TCIOFLUSH);
    auto line = std::unique_ptr<Line>(new Line(fd, baud, spec, true, exclusive));
    line->lock_ = std::move(lock);
    line->discard_input();
    return line;
}

Io Line::wait(short events, int timeout_ms)
{
    int64_t deadline = now_ms() + (timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        if (interrupted())
            return Io::Interrupted;
        int64_t left = deadline - now_ms();
        if (left <= 0 && timeout_ms >= 0) {
            // One last non-blocking look, so a timeout of 0 still sees data.
            pollfd p{fd_, events, 0};
            int rc = poll(&p, 1, 0);
            if (rc > 0)
                return Io::Ok;
            return Io::Timeout;
        }
        pollfd p{fd_, events, 0};
        int slice = timeout_ms < 0 || left > 100 ? 100 : static_cast<int>(left);
        int rc = poll(&p, 1, slice);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            errno_ = errno;
            return Io::Error;
        }
        if (rc > 0) {
            if ((p.revents & (POLLHUP | POLLERR)) && !(p.revents & events)) {
                // A pseudo-terminal without a master, or a dropped socket.
                return Io::Closed;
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
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (count > 0) {
        ssize_t n = ::write(fd_, p, count);
        if (n > 0) {
            p += n;
            count -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            errno_ = errno;
            return errno == EPIPE || errno == EIO || errno == ECONNRESET ? Io::Closed : Io::Error;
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
    while (done < count) {
        ssize_t n = ::read(fd_, p + done, count - done);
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
                return Io::Closed;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
                return Io::Closed;
            Io w = wait(POLLIN, limit);
            if (w != Io::Ok)
                return w;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            errno_ = errno;
            return errno == EIO || errno == ECONNRESET ? Io::Closed : Io::Error;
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
    if (is_tty_)
        tcflush(fd_, TCIFLUSH);
    uint8_t junk[4096];
    for (;;) {
        ssize_t n = ::read(fd_, junk, sizeof junk);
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
        ssize_t n = ::read(fd_, junk, sizeof junk);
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
