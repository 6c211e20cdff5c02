// hostio: system-call wrappers with fault injection for tests.
// Divisions: the fault queue, the wrappers.
#include "pc/hostio.h"

#include <cerrno>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace pc::hostio {

// ---- the fault queue ---------------------------------------------------------

namespace {

constexpr int CALL_COUNT = static_cast<int>(Call::Accept) + 1;

struct Fault {
    Call call;
    int fd;            // -1: any descriptor
    int err;           // errno to fail with; 0 for a short transfer
    size_t max_bytes;  // short transfers: the most bytes to move
    int count;         // calls left to hit
};

// Per thread, so a test's peer thread is never hit by the line's faults.
thread_local std::deque<Fault> t_faults;
thread_local long t_calls[CALL_COUNT];

// Finds the first queued fault for this call and descriptor and uses it up.
bool take_fault(Call call, int fd, Fault* out)
{
    t_calls[static_cast<int>(call)]++;
    if (t_faults.empty())
        return false;
    for (auto it = t_faults.begin(); it != t_faults.end(); ++it) {
        if (it->call != call || (it->fd != -1 && it->fd != fd))
            continue;
        *out = *it;
        if (--it->count <= 0)
            t_faults.erase(it);
        return true;
    }
    return false;
}

// Fails the call with an injected errno; true when one was queued.
bool injected_error(Call call, int fd, size_t* max_bytes = nullptr)
{
    Fault f;
    if (!take_fault(call, fd, &f))
        return false;
    if (f.err == 0) {
        if (max_bytes && f.max_bytes < *max_bytes)
            *max_bytes = f.max_bytes;
        return false;
    }
    errno = f.err;
    return true;
}

} // namespace

void inject_error(Call call, int err, int count, int fd)
{
    if (count > 0 && err != 0)
        t_faults.push_back(Fault{call, fd, err, 0, count});
}

void inject_short(Call call, size_t max_bytes, int count, int fd)
{
    if (count > 0)
        t_faults.push_back(Fault{call, fd, 0, max_bytes, count});
}

int clear_faults()
{
    int left = 0;
    for (const Fault& f : t_faults)
        left += f.count;
    t_faults.clear();
    for (long& c : t_calls)
        c = 0;
    return left;
}

long calls(Call call)
{
    return t_calls[static_cast<int>(call)];
}

// ---- the wrappers ------------------------------------------------------------

ssize_t read(int fd, void* buf, size_t n)
{
    for (;;) {
        size_t want = n;
        if (injected_error(Call::Read, fd, &want)) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        ssize_t r = ::read(fd, buf, want);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

ssize_t write(int fd, const void* buf, size_t n)
{
    for (;;) {
        size_t want = n;
        if (injected_error(Call::Write, fd, &want)) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (want == 0 && n > 0)
            return 0;
        ssize_t r = ::write(fd, buf, want);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

ssize_t send(int fd, const void* buf, size_t n)
{
    for (;;) {
        size_t want = n;
        if (injected_error(Call::Write, fd, &want)) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (want == 0 && n > 0)
            return 0;
        // A peer that went away must give EPIPE here, not end the server
        // with SIGPIPE.
        ssize_t r = ::send(fd, buf, want, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

int open(const char* path, int flags, mode_t mode)
{
    for (;;) {
        if (injected_error(Call::Open, -1)) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        int r = ::open(path, flags | O_CLOEXEC, mode);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

int close(int fd)
{
    // Linux releases the descriptor even when close() reports EINTR, so it is
    // never repeated (that could close a descriptor opened meanwhile).
    return ::close(fd);
}

int ioctl(int fd, unsigned long request, void* arg)
{
    for (;;) {
        if (injected_error(Call::Ioctl, fd)) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        int r = ::ioctl(fd, request, arg);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

int poll(pollfd* fds, nfds_t n, int timeout_ms)
{
    // A repeated poll after EINTR restarts its timeout; callers here poll with
    // short timeouts or none, so the extra wait stays small.
    for (;;) {
        if (injected_error(Call::Poll, n > 0 ? fds[0].fd : -1)) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        int r = ::poll(fds, n, timeout_ms);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

int tcgetattr(int fd, struct termios* t)
{
    for (;;) {
        int r = ::tcgetattr(fd, t);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

int tcsetattr(int fd, int when, const struct termios* t)
{
    for (;;) {
        if (injected_error(Call::Tcsetattr, fd)) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        int r = ::tcsetattr(fd, when, t);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

int flock(int fd, int op)
{
    for (;;) {
        if (injected_error(Call::Flock, fd)) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        int r = ::flock(fd, op);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

int socket(int domain, int type, int protocol)
{
    return ::socket(domain, type | SOCK_CLOEXEC, protocol);
}

int connect(int fd, const sockaddr* addr, socklen_t len)
{
    if (injected_error(Call::Connect, fd) && errno != EINTR)
        return -1;
    // A non-blocking connect interrupted by a signal goes on in the
    // background, exactly as EINPROGRESS; repeating it would give EALREADY.
    int r = ::connect(fd, addr, len);
    if (r < 0 && errno == EINTR)
        errno = EINPROGRESS;
    return r;
}

int accept(int fd, sockaddr* addr, socklen_t* len)
{
    for (;;) {
        if (injected_error(Call::Accept, fd)) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        int r = ::accept4(fd, addr, len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

int64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace pc::hostio
