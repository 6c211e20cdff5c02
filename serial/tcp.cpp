// tcp: TCP lines' sockets.
//
// Divisions: addresses, connecting, listening.
#include "serial/tcp.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include "hostio/hostio.h"

namespace serial {

// ---- addresses --------------------------------------------------------------

std::vector<Address> resolve(const std::string& host, const std::string& port, bool passive,
                             std::string* why)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver would list the same address once for each type it knows.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    std::vector<Address> out;
    if (rc != 0) {
        *why = gai_strerror(rc);
        return out;
    }
    for (addrinfo* a = list; a; a = a->ai_next) {
        Address x{};
        // Copied out because freeaddrinfo releases the list; sockaddr_storage has room for an IPv4
        // or an IPv6 address alike.
        std::memcpy(&x.addr, a->ai_addr, a->ai_addrlen);
        x.len = a->ai_addrlen;
        out.push_back(x);
    }
    freeaddrinfo(list);
    if (out.empty())
        *why = "no address";
    return out;
}

// ---- connecting -------------------------------------------------------------

int start_connect(const Address& to, int* fd)
{
    *fd = hostio::socket(to.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (*fd < 0)
        return errno;
    if (hostio::connect(*fd, reinterpret_cast<const sockaddr*>(&to.addr), to.len) == 0)
        return 0;
    // Saved before the close below, which may change errno.
    int err = errno;
    // EINPROGRESS is the one error that keeps the descriptor, since the caller still has to wait
    // on it.
    if (err != EINPROGRESS) {
        hostio::close(*fd);
        *fd = -1;
    }
    return err;
}

int connect_result(int fd)
{
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it, so the outcome can be fetched once; asked before the
    // connect has ended, it gives 0 as well.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return errno;
    return err;
}

// ---- listening --------------------------------------------------------------

int listen_at(const Address& at, int backlog)
{
    int fd = hostio::socket(at.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    // Has to come before bind to count. A failure here is not reported; bind then may give
    // EADDRINUSE while old connections linger.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&at.addr), at.len) != 0 || listen(fd, backlog) != 0) {
        int err = errno;
        hostio::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

void set_nodelay(int fd)
{
    int one = 1;
    // The result is ignored: if the option cannot be set, the line still works, with small writes
    // possibly held back.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

} // namespace serial
