// tcp: a line over TCP as both programs open it: resolving HOST and PORT,
// a non-blocking connect started and finished in steps (so that a caller's
// own wait, deadline or interrupt stays its own), and a listening socket.
// Every call goes through hostio, so tests can make any step fail.
#pragma once
#include <string>
#include <vector>
#include <sys/socket.h>

namespace serial {

struct Address {
    sockaddr_storage addr;
    socklen_t len;
};

// Resolves HOST and a numeric PORT (numbers or names for HOST); passive: for
// a listening socket (an empty HOST is every address). Empty with the
// resolver's reason in *why on failure.
std::vector<Address> resolve(const std::string& host, const std::string& port, bool passive,
                             std::string* why);

// Starts a connect from a new non-blocking, close-on-exec socket. 0: *fd is
// connected; EINPROGRESS: *fd is connecting (connect_result once it polls
// writable); any other errno: no socket is left open.
int start_connect(const Address& to, int* fd);
// The outcome of a connect that was in progress: 0 or its errno.
int connect_result(int fd);

// A non-blocking, close-on-exec socket listening at the address (the address
// may be taken again at once after a close); -1 with errno on failure.
int listen_at(const Address& at, int backlog);

// No Nagle delay: a one-byte acknowledgement leaves at once.
void set_nodelay(int fd);

} // namespace serial
