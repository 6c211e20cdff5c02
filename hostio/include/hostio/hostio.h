// hostio: the host system calls both programs make, behind one small set of
// wrappers so that tests can make a call fail (EINTR, EAGAIN, ENOSPC, EIO,
// ENOTSUP, ...) or move fewer bytes than asked, without a broken device or a
// full disk.
//
// Each wrapper behaves as the system call it is named for, with three rules:
// an interrupted call (EINTR) is repeated, descriptors are made close-on-exec
// (a shell the server starts inherits none of its lines), and a fault a test
// has queued for that call is taken first. Faults apply to the calling
// thread's next calls that match; a peer thread in a test using plain system
// calls is never touched.
//
// Divisions: the wrappers, fault injection.
#pragma once
#include <climits>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <sys/socket.h>
#include <poll.h>
#include <termios.h>

namespace hostio {

// ---- the wrappers -----------------------------------------------------------
ssize_t read(int fd, void* buf, size_t n);
ssize_t write(int fd, const void* buf, size_t n);
ssize_t pread(int fd, void* buf, size_t n, off_t offset);          // a Read
ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset);   // a Write
ssize_t send(int fd, const void* buf, size_t n);           // sockets, a Write; never raises SIGPIPE
int open(const char* path, int flags, mode_t mode = 0);
int close(int fd);
int ioctl(int fd, unsigned long request, void* arg);
int poll(pollfd* fds, nfds_t n, int timeout_ms);
int tcgetattr(int fd, struct termios* t);
int tcsetattr(int fd, int when, const struct termios* t);
int flock(int fd, int op);
int socket(int domain, int type, int protocol);
int connect(int fd, const sockaddr* addr, socklen_t len);
int accept(int fd, sockaddr* addr, socklen_t* len);        // the new descriptor is non-blocking, close-on-exec
// The extended-attribute calls: an Xattr each (the l-forms name a path and
// do not follow its last link).
ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size);
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size);
int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags);
int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags);

// CLOCK_MONOTONIC in nanoseconds.
int64_t monotonic_ns();

// ---- fault injection --------------------------------------------------------
enum class Call { Read, Write /* and send */, Open, Ioctl, Poll, Tcsetattr, Flock, Connect, Accept, Xattr };

// A count that lasts until clear_faults().
constexpr int EVERY_CALL = INT_MAX;

// The next `count` calls of `call` (on descriptor `fd`, or any when -1) fail
// with errno `err` without reaching the system. The xattr calls that name a
// path match any descriptor only.
void inject_error(Call call, int err, int count = 1, int fd = -1);
// The next `count` reads or writes/sends (on `fd`, or any) move at most `max_bytes`
// (0 makes a write report that it took nothing).
void inject_short(Call call, size_t max_bytes, int count = 1, int fd = -1);
// Drops every queued fault; returns how many were still unused.
long clear_faults();
// How many times `call` reached the wrapper since the last clear_faults().
long calls(Call call);

} // namespace hostio
