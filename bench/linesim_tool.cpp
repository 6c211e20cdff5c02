// linesim: stands for the cable between two serial endpoints. Relays bytes
// both ways, paced to a line rate (10 bits a byte) or unpaced, with seeded,
// reproducible faults: bit errors, dropped bytes, bursts of noise, and a cable
// pulled for a while and plugged back. Idles in ppoll() without using CPU and
// prints its counters at the end.
//
// Endpoints:
//   pty:PATH         a new pseudo-terminal, its slave linked at PATH
//   open:PATH        an existing terminal device or pseudo-terminal slave
//   tcp:HOST:PORT    a TCP connection
//   listen:HOST:PORT accept one TCP connection
//
// Flow control passes through: the relay holds at most a few bytes per
// direction, so a side that stops reading holds the other side back.
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void die(const std::string& msg)
{
    fprintf(stderr, "linesim: %s\n", msg.c_str());
    exit(2);
}

void set_raw(int fd)
{
    termios t;
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
}

bool split_host_port(const std::string& s, std::string* host, std::string* port)
{
    size_t colon = s.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == s.size())
        return false;
    *host = s.substr(0, colon);
    *port = s.substr(colon + 1);
    return true;
}

struct Endpoint {
    std::string spec;
    std::string link;       // symlink made for a pty, removed at the end
    int fd = -1;
    int slave_keep = -1;    // our own slave descriptor: the master never sees a hang-up
    int listen_fd = -1;
};

void open_endpoint(Endpoint* e)
{
    const std::string& s = e->spec;
    if (s.rfind("pty:", 0) == 0) {
        e->fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (e->fd < 0 || grantpt(e->fd) != 0 || unlockpt(e->fd) != 0)
            die("cannot create a pseudo-terminal: " + std::string(strerror(errno)));
        const char* name = ptsname(e->fd);
        e->slave_keep = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
        set_raw(e->slave_keep);
        set_raw(e->fd);
        e->link = s.substr(4);
        unlink(e->link.c_str());
        if (symlink(name, e->link.c_str()) != 0)
            die("cannot link " + e->link + ": " + strerror(errno));
    } else if (s.rfind("open:", 0) == 0) {
        e->fd = open(s.c_str() + 5, O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (e->fd < 0)
            die("cannot open " + s.substr(5) + ": " + strerror(errno));
        set_raw(e->fd);
    } else if (s.rfind("tcp:", 0) == 0 || s.rfind("listen:", 0) == 0) {
        bool listening = s[0] == 'l';
        std::string host, port;
        if (!split_host_port(s.substr(listening ? 7 : 4), &host, &port))
            die("bad endpoint " + s);
        addrinfo hints{}, *ai = nullptr;
        hints.ai_socktype = SOCK_STREAM;
        if (getaddrinfo(host.c_str(), port.c_str(), &hints, &ai) != 0 || ai == nullptr)
            die("cannot resolve " + s);
        int fd = socket(ai->ai_family, SOCK_STREAM, 0);
        if (listening) {
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 1) != 0)
                die("cannot listen on " + s + ": " + strerror(errno));
            e->listen_fd = fd;
            fd = accept(fd, nullptr, nullptr);
        } else if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            die("cannot connect to " + s + ": " + strerror(errno));
        }
        freeaddrinfo(ai);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fcntl(fd, F_SETFL, O_NONBLOCK);
        e->fd = fd;
    } else {
        die("unknown endpoint " + s + " (pty:PATH, open:PATH, tcp:HOST:PORT, listen:HOST:PORT)");
    }
}

struct Faults {
    double ber = 0;             // probability that a bit is flipped
    double drop = 0;            // probability that a byte is lost
    double burst_every = 0;     // seconds between noise bursts (0: none)
    int burst_len = 16;         // bytes of noise per burst
    double pull_at = -1;        // seconds after start when the cable is pulled
    double pull_for = 0;        // seconds it stays pulled
};

struct Counters {
    uint64_t bytes = 0, flipped_bits = 0, damaged = 0, dropped = 0, noise = 0, lost_pulled = 0;
};

// One direction of the cable.
struct Direction {
    Endpoint* from;
    Endpoint* to;
    std::deque<uint8_t> queue;  // bytes on the wire, not yet delivered
    int64_t line_free_ns = 0;   // when the line can start the next byte
    int64_t next_burst_ns = 0;
    int64_t bits_to_error = 0;  // bits until the next flipped bit
    Counters c;
    std::mt19937_64 rng;
};

struct Sim {
    Faults f;
    int64_t byte_ns = 0;        // 0: unpaced
    int64_t start_ns = 0;
    bool pulled_done = false;
    // What the wire and a UART's FIFO hold on a paced line; unpaced, a run
    // the size of a pipe's page, so that the relay costs its peers no more
    // system calls than a cable between two programs would (flow control
    // still passes through: a side that stops reading stops the relay).
    static constexpr size_t PACED_QUEUE = 64;
    static constexpr size_t UNPACED_QUEUE = 4096;
    static constexpr size_t MAX_QUEUE = UNPACED_QUEUE;
    size_t queue_limit() const { return byte_ns > 0 ? PACED_QUEUE : UNPACED_QUEUE; }

    bool pulled(int64_t now) const
    {
        if (f.pull_at < 0)
            return false;
        int64_t t0 = start_ns + int64_t(f.pull_at * 1e9);
        return now >= t0 && now < t0 + int64_t(f.pull_for * 1e9);
    }

    int64_t geometric(Direction& d)
    {
        if (f.ber <= 0)
            return INT64_MAX;
        std::uniform_real_distribution<double> u(0.0, 1.0);
        double x = u(d.rng);
        return 1 + int64_t(std::floor(std::log1p(-x) / std::log1p(-f.ber)));
    }

    // A byte taken from the sending side goes onto the wire, with its faults.
    void put_on_wire(Direction& d, uint8_t b, int64_t now)
    {
        if (pulled(now)) {
            ++d.c.lost_pulled;
            return;
        }
        std::uniform_real_distribution<double> u(0.0, 1.0);
        if (f.drop > 0 && u(d.rng) < f.drop) {
            ++d.c.dropped;
            return;
        }
        if (f.ber > 0) {
            // Ten bits on the line; only the eight data bits are modelled as flipping.
            uint8_t orig = b;
            for (int bit = 0; bit < 8; ++bit) {
                if (--d.bits_to_error <= 0) {
                    b ^= uint8_t(1u << bit);
                    ++d.c.flipped_bits;
                    d.bits_to_error = geometric(d);
                }
            }
            d.bits_to_error -= 2;   // start and stop bits
            if (b != orig)
                ++d.c.damaged;
        }
        d.queue.push_back(b);
        ++d.c.bytes;
    }

    void inject_noise(Direction& d, int64_t now)
    {
        if (f.burst_every <= 0 || now < d.next_burst_ns)
            return;
        d.next_burst_ns = now + int64_t(f.burst_every * 1e9);
        std::uniform_int_distribution<int> byte(0, 255);
        for (int i = 0; i < f.burst_len; ++i)
            d.queue.push_back(uint8_t(byte(d.rng)));
        d.c.noise += uint64_t(f.burst_len);
    }

    // Moves what can move now; returns the next time this direction needs service.
    int64_t service(Direction& d, int64_t now, bool readable)
    {
        if (readable && d.queue.size() < queue_limit()) {
            uint8_t buf[MAX_QUEUE];
            ssize_t n = read(d.from->fd, buf, queue_limit() - d.queue.size());
            for (ssize_t i = 0; i < n; ++i)
                put_on_wire(d, buf[i], now);
        }
        inject_noise(d, now);
        if (pulled(now)) {
            d.c.lost_pulled += d.queue.size();
            d.queue.clear();
        }
        // Deliver the bytes whose character time has passed.
        size_t ready = d.queue.size();
        if (byte_ns > 0) {
            if (d.line_free_ns < now - byte_ns * 4)
                d.line_free_ns = now - byte_ns;     // an idle line does not bank time
            ready = 0;
            int64_t t = d.line_free_ns;
            while (ready < d.queue.size() && t + byte_ns <= now) {
                t += byte_ns;
                ++ready;
            }
        }
        if (ready > 0) {
            uint8_t buf[MAX_QUEUE * 2];
            size_t k = 0;
            for (; k < ready && k < sizeof buf; ++k)
                buf[k] = d.queue[k];
            ssize_t n = write(d.to->fd, buf, k);
            if (n > 0) {
                d.queue.erase(d.queue.begin(), d.queue.begin() + n);
                if (byte_ns > 0)
                    d.line_free_ns += byte_ns * n;
            }
        }
        int64_t next = INT64_MAX;
        if (!d.queue.empty())
            next = byte_ns > 0 ? d.line_free_ns + byte_ns : now;
        if (f.burst_every > 0)
            next = std::min(next, d.next_burst_ns);
        return next;
    }
};

void usage()
{
    fprintf(stderr,
            "usage: linesim --a ENDPOINT --b ENDPOINT [--baud N | --unpaced] [--ber P] [--drop P]\n"
            "               [--burst-every S] [--burst-len N] [--pull-at S --pull-for S]\n"
            "               [--seed N] [--duration S]\n"
            "endpoints: pty:PATH  open:PATH  tcp:HOST:PORT  listen:HOST:PORT\n");
    exit(2);
}

} // namespace

int main(int argc, char* argv[])
{
    Endpoint a, b;
    Sim sim;
    long baud = 115200;
    uint64_t seed = 1;
    double duration = 0;
    for (int i = 1; i < argc; ++i) {
        std::string o = argv[i];
        auto val = [&]() -> std::string {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (o == "--a") a.spec = val();
        else if (o == "--b") b.spec = val();
        else if (o == "--baud") baud = atol(val().c_str());
        else if (o == "--unpaced") baud = 0;
        else if (o == "--ber") sim.f.ber = atof(val().c_str());
        else if (o == "--drop") sim.f.drop = atof(val().c_str());
        else if (o == "--burst-every") sim.f.burst_every = atof(val().c_str());
        else if (o == "--burst-len") sim.f.burst_len = atoi(val().c_str());
        else if (o == "--pull-at") sim.f.pull_at = atof(val().c_str());
        else if (o == "--pull-for") sim.f.pull_for = atof(val().c_str());
        else if (o == "--seed") seed = strtoull(val().c_str(), nullptr, 10);
        else if (o == "--duration") duration = atof(val().c_str());
        else usage();
    }
    if (a.spec.empty() || b.spec.empty() || baud < 0)
        usage();
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGPIPE, SIG_IGN);

    open_endpoint(&a);
    open_endpoint(&b);
    sim.byte_ns = baud > 0 ? 10LL * 1000000000 / baud : 0;
    sim.start_ns = now_ns();

    Direction ab{&a, &b, {}, 0, 0, 0, {}, std::mt19937_64(seed * 2 + 1)};
    Direction ba{&b, &a, {}, 0, 0, 0, {}, std::mt19937_64(seed * 2 + 2)};
    for (Direction* d : {&ab, &ba}) {
        d->bits_to_error = sim.geometric(*d);
        d->next_burst_ns = sim.f.burst_every > 0 ? sim.start_ns + int64_t(sim.f.burst_every * 1e9) : INT64_MAX;
    }
    fprintf(stderr, "linesim: %s <-> %s, %s\n", a.spec.c_str(), b.spec.c_str(),
            baud > 0 ? (std::to_string(baud) + " baud").c_str() : "unpaced");

    int64_t end_ns = duration > 0 ? sim.start_ns + int64_t(duration * 1e9) : INT64_MAX;
    int64_t next_ab = INT64_MAX, next_ba = INT64_MAX;
    while (!stop_requested) {
        int64_t now = now_ns();
        if (now >= end_ns)
            break;
        pollfd fds[2] = {{a.fd, 0, 0}, {b.fd, 0, 0}};
        if (ab.queue.size() < sim.queue_limit()) fds[0].events |= POLLIN;
        if (ba.queue.size() < sim.queue_limit()) fds[1].events |= POLLIN;
        if (!ab.queue.empty() && next_ab <= now) fds[1].events |= POLLOUT;
        if (!ba.queue.empty() && next_ba <= now) fds[0].events |= POLLOUT;
        // A direction whose bytes are due waits for POLLOUT, not for a time-out.
        auto future = [now](int64_t t) { return t > now ? t : INT64_MAX; };
        int64_t wake = std::min({future(next_ab), future(next_ba), end_ns});
        timespec ts, *tsp = nullptr;
        if (wake != INT64_MAX) {
            int64_t d = wake > now ? wake - now : 0;
            ts.tv_sec = time_t(d / 1000000000);
            ts.tv_nsec = long(d % 1000000000);
            tsp = &ts;
        }
        int r = ppoll(fds, 2, tsp, nullptr);
        if (r < 0 && errno != EINTR)
            break;
        now = now_ns();
        // A peer that hung up is a pulled cable on its side: its bytes stop.
        bool ra = (fds[0].revents & POLLIN) != 0;
        bool rb = (fds[1].revents & POLLIN) != 0;
        if ((fds[0].revents | fds[1].revents) & POLLNVAL)
            break;
        if (((fds[0].revents & POLLHUP) && a.slave_keep < 0 && !ra) ||
            ((fds[1].revents & POLLHUP) && b.slave_keep < 0 && !rb))
            break;
        next_ab = sim.service(ab, now, ra);
        next_ba = sim.service(ba, now, rb);
    }

    for (auto* d : {&ab, &ba}) {
        fprintf(stderr,
                "linesim: %s->%s bytes=%llu damaged=%llu flipped_bits=%llu dropped=%llu noise=%llu "
                "lost_while_pulled=%llu\n",
                d == &ab ? "a" : "b", d == &ab ? "b" : "a", (unsigned long long)d->c.bytes,
                (unsigned long long)d->c.damaged, (unsigned long long)d->c.flipped_bits,
                (unsigned long long)d->c.dropped, (unsigned long long)d->c.noise,
                (unsigned long long)d->c.lost_pulled);
    }
    for (Endpoint* e : {&a, &b})
        if (!e->link.empty())
            unlink(e->link.c_str());
    return 0;
}
