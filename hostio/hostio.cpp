// hostio: system-call wrappers with fault injection for tests.
//
// Divisions: the fault queue, the wrappers.
#include "hostio/hostio.h"

#include <cerrno>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace hostio {

// ---- the fault queue --------------------------------------------------------

namespace {

constexpr int CALL_COUNT = static_cast<int>(Call::Xattr) + 1;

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
        if (it->count != EVERY_CALL && --it->count <= 0)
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

long clear_faults()
{
    long left = 0;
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

// ---- the wrappers -----------------------------------------------------------

namespace {

// A queued fault fails the call with its errno first; an interrupted call,
// real or injected, is repeated.
template <class Op>
auto retrying(Call call, int fd, Op op) -> decltype(op())
{
    for (;;) {
        if (injected_error(call, fd)) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        auto r = op();
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

// The same for a call that moves up to n bytes: a queued short transfer
// lowers what op is asked to move, to nothing included.
template <class Op>
ssize_t retrying_bytes(Call call, int fd, size_t n, Op op)
{
    for (;;) {
        size_t want = n;
        if (injected_error(call, fd, &want)) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (want == 0 && n > 0)
            return 0;
        ssize_t r = op(want);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

} // namespace

ssize_t read(int fd, void* buf, size_t n)
{
    return retrying_bytes(Call::Read, fd, n, [&](size_t want) { return ::read(fd, buf, want); });
}

ssize_t write(int fd, const void* buf, size_t n)
{
    return retrying_bytes(Call::Write, fd, n, [&](size_t want) { return ::write(fd, buf, want); });
}

ssize_t pread(int fd, void* buf, size_t n, off_t offset)
{
    return retrying_bytes(Call::Read, fd, n, [&](size_t want) { return ::pread(fd, buf, want, offset); });
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset)
{
    return retrying_bytes(Call::Write, fd, n, [&](size_t want) { return ::pwrite(fd, buf, want, offset); });
}

ssize_t send(int fd, const void* buf, size_t n)
{
    // A peer that went away must give EPIPE here, not end the server with SIGPIPE.
    return retrying_bytes(Call::Write, fd, n,
                          [&](size_t want) { return ::send(fd, buf, want, MSG_NOSIGNAL); });
}

int open(const char* path, int flags, mode_t mode)
{
    return retrying(Call::Open, -1, [&] { return ::open(path, flags | O_CLOEXEC, mode); });
}

int close(int fd)
{
    // Linux releases the descriptor even when close() reports EINTR, so it is
    // never repeated (that could close a descriptor opened meanwhile).
    return ::close(fd);
}

int ioctl(int fd, unsigned long request, void* arg)
{
    return retrying(Call::Ioctl, fd, [&] { return ::ioctl(fd, request, arg); });
}

int poll(pollfd* fds, nfds_t n, int timeout_ms)
{
    // A repeated poll after EINTR restarts its timeout; callers here poll with
    // short timeouts or none, so the extra wait stays small.
    return retrying(Call::Poll, n > 0 ? fds[0].fd : -1, [&] { return ::poll(fds, n, timeout_ms); });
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
    return retrying(Call::Tcsetattr, fd, [&] { return ::tcsetattr(fd, when, t); });
}

int flock(int fd, int op)
{
    return retrying(Call::Flock, fd, [&] { return ::flock(fd, op); });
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
    return retrying(Call::Accept, fd, [&] { return ::accept4(fd, addr, len, SOCK_NONBLOCK | SOCK_CLOEXEC); });
}

ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size)
{
    return retrying(Call::Xattr, -1, [&] { return ::lgetxattr(path, name, value, size); });
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size)
{
    return retrying(Call::Xattr, fd, [&] { return ::fgetxattr(fd, name, value, size); });
}

int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags)
{
    return retrying(Call::Xattr, -1, [&] { return ::lsetxattr(path, name, value, size, flags); });
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags)
{
    return retrying(Call::Xattr, fd, [&] { return ::fsetxattr(fd, name, value, size, flags); });
}

int64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace hostio
