// device: opening and setting up serial devices.
//
// Divisions: speeds, opening, the mode, modem lines and holders.
#include "serial/device.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include "hostio/hostio.h"

// The kernel's termios with a free speed (for rates that have no B constant).
// glibc's own struct termios is laid out differently, and the kernel header
// that declares this one cannot be included beside <termios.h>.
struct termios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};
#ifndef BOTHER
#define BOTHER 0010000
#endif

namespace serial {

// ---- speeds -----------------------------------------------------------------

namespace {

struct Speed { uint32_t baud; speed_t code; };
const Speed SPEEDS[] = {
    {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150}, {200, B200},
    {300, B300}, {600, B600}, {1200, B1200}, {1800, B1800}, {2400, B2400},
    {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800},
    {500000, B500000}, {576000, B576000}, {921600, B921600}, {1000000, B1000000},
    {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
    {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
    {4000000, B4000000},
};

} // namespace

bool speed_code(uint32_t baud, speed_t* code)
{
    for (const Speed& s : SPEEDS)
        if (s.baud == baud) {
            *code = s.code;
            return true;
        }
    return false;
}

// ---- opening ----------------------------------------------------------------

namespace {

// USB adapters wait up to 16 ms before passing on a short packet; every
// one-byte acknowledgement of the protocol would pay for it. Not allowed
// everywhere; harmless then.
void set_low_latency(int fd)
{
    struct serial_struct ss;
    if (hostio::ioctl(fd, TIOCGSERIAL, &ss) == 0 && !(ss.flags & ASYNC_LOW_LATENCY)) {
        ss.flags |= ASYNC_LOW_LATENCY;
        hostio::ioctl(fd, TIOCSSERIAL, &ss);
    }
}

bool failed(OpenFailure* why, OpenStep step, int err)
{
    why->step = step;
    why->err = err;
    return false;
}

} // namespace

bool open_device(const std::string& path, bool exclusive_pty, Device* dev, OpenFailure* why)
{
    *dev = Device{};
    *why = OpenFailure{};
    int fd = hostio::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return failed(why, OpenStep::Open, errno);
    struct termios t;
    if (hostio::tcgetattr(fd, &t) != 0) {
        int err = errno;
        hostio::close(fd);
        return failed(why, OpenStep::NotTty, err);
    }
    if (hostio::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EWOULDBLOCK)
            why->lock_holder = lock_holder_of(fd);
        hostio::close(fd);
        return failed(why, OpenStep::Lock, err);
    }
    dev->fd = fd;
    dev->pty = is_pty_slave(fd);
    // Other opens now fail with EBUSY (except for a privileged user, whom
    // the lock above still keeps out if the program is a polite one).
    if (!dev->pty || exclusive_pty)
        dev->exclusive = hostio::ioctl(fd, TIOCEXCL, nullptr) == 0;
    if (!dev->pty)
        set_low_latency(fd);
    return true;
}

// ---- the mode ---------------------------------------------------------------

int set_raw_mode(int fd, const Mode& mode, bool* getting)
{
    static const tcflag_t sizes[4] = {CS5, CS6, CS7, CS8};
    if (getting)
        *getting = true;
    struct termios t;
    if (hostio::tcgetattr(fd, &t) != 0)
        return errno;
    cfmakeraw(&t);
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (mode.mark_errors) {
        t.c_iflag &= ~(IGNBRK | BRKINT | IGNPAR | ISTRIP);
        t.c_iflag |= INPCK | PARMRK;
    }
    t.c_cflag &= ~(CRTSCTS | CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | HUPCL);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag |= sizes[(mode.data_bits < 5 ? 5 : mode.data_bits > 8 ? 8 : mode.data_bits) - 5];
    if (mode.two_stop)
        t.c_cflag |= CSTOPB;
    if (mode.parity != Parity::None)
        t.c_cflag |= PARENB;
    if (mode.parity == Parity::Odd || mode.parity == Parity::Mark)
        t.c_cflag |= PARODD;
    if (mode.parity == Parity::Mark || mode.parity == Parity::Space)
        t.c_cflag |= CMSPAR;
    if (mode.rts_cts)
        t.c_cflag |= CRTSCTS;
    t.c_cc[VMIN] = mode.vmin;
    t.c_cc[VTIME] = 0;
    speed_t code = 0;
    bool custom = mode.baud > 0 && !speed_code(mode.baud, &code);
    if (mode.baud > 0 && !custom) {
        cfsetispeed(&t, code);
        cfsetospeed(&t, code);
    }
    if (getting)
        *getting = false;
    if (hostio::tcsetattr(fd, TCSANOW, &t) != 0)
        return errno;
    if (custom) {
        struct termios2 t2;
        if (hostio::ioctl(fd, TCGETS2, &t2) == 0) {
            t2.c_cflag &= ~CBAUD;
            t2.c_cflag |= BOTHER;
            t2.c_ispeed = t2.c_ospeed = mode.baud;
            hostio::ioctl(fd, TCSETS2, &t2);   // a device that cannot keeps its rate
        }
    }
    return 0;
}

// ---- modem lines and holders ------------------------------------------------

void set_modem_lines(int fd, int on, int off)
{
    if (on)
        hostio::ioctl(fd, TIOCMBIS, &on);
    if (off)
        hostio::ioctl(fd, TIOCMBIC, &off);
}

bool is_pty_slave(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    unsigned maj = major(st.st_rdev);
    return maj >= 136 && maj <= 143;
}

namespace {

// The first line of /proc/PID/comm, without its newline; "" when unreadable.
std::string command_of(const char* pid)
{
    char comm[64] = "";
    std::string path = std::string("/proc/") + pid + "/comm";
    if (FILE* c = fopen(path.c_str(), "re")) {
        if (fgets(comm, sizeof comm, c))
            comm[strcspn(comm, "\n")] = 0;
        fclose(c);
    }
    return comm;
}

} // namespace

std::string lock_holder_of(int fd)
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
    std::string comm = command_of(std::to_string(pid).c_str());
    return comm.empty() ? who : comm + " (" + who + ")";
}

std::string opener_of(const std::string& path)
{
    char real[PATH_MAX];
    if (!realpath(path.c_str(), real))
        return "";
    DIR* proc = opendir("/proc");
    if (!proc)
        return "";
    std::string found;
    pid_t self = getpid();
    while (dirent* d = readdir(proc)) {
        char* end;
        long pid = strtol(d->d_name, &end, 10);
        if (*end || pid <= 0 || pid == self)
            continue;
        std::string fddir = std::string("/proc/") + d->d_name + "/fd";
        DIR* fds = opendir(fddir.c_str());
        if (!fds)
            continue;
        while (dirent* f = readdir(fds)) {
            char target[PATH_MAX];
            std::string link = fddir + "/" + f->d_name;
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            target[n] = 0;
            if (std::strcmp(target, real) == 0) {
                found = command_of(d->d_name) + " (pid " + d->d_name + ")";
                break;
            }
        }
        closedir(fds);
        if (!found.empty())
            break;
    }
    closedir(proc);
    return found;
}

} // namespace serial
