// notify: tells a service manager that the server is ready (the systemd
// notification protocol: a datagram to $NOTIFY_SOCKET). Does nothing when the
// server was not started by one.
#pragma once

namespace pc {
void notify_ready(const char* status);
}
