#pragma once

#include <netinet/in.h>

namespace zolmer::testing {

// The IPv4 loopback address with a port.
sockaddr_in LoopbackAddress(int port);
// A socket of the type (SOCK_STREAM, SOCK_DGRAM) bound to 127.0.0.1 on a free port, which is
// stored in *port when port is given.
int BindLoopback(int type, int* port = nullptr);
// A TCP connection to 127.0.0.1:port; -1 when it was refused.
int ConnectLoopback(int port);

}  // namespace zolmer::testing
