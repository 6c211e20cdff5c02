// notify: the readiness datagram of the service manager's protocol.
#include "pc/notify.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Sends one datagram to the socket the environment names, built from status, which must not be
// null; a failure at any step is dropped silently.
void pc::notify_ready(const char* status)
{
    const char* path = getenv("NOTIFY_SOCKET");
    if (path == nullptr || (path[0] != '/' && path[0] != '@'))
        return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t len = strlen(path);
    // A name filling sun_path exactly is refused too, so a zero byte always ends the copy.
    if (len >= sizeof addr.sun_path)
        return;
    memcpy(addr.sun_path, path, len);
    if (addr.sun_path[0] == '@')
        addr.sun_path[0] = '\0';   // an abstract socket
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    std::string msg = std::string("READY=1\nSTATUS=") + status;
    // The length stops at the name's last byte: in an abstract name, trailing zeros would count
    // and address a different socket.
    sendto(fd, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
           socklen_t(offsetof(sockaddr_un, sun_path) + len));
    close(fd);
}
