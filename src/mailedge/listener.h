#pragma once

#include <memory>
#include <string>

#include "mailedge/gate.h"
#include "net/tcp.h"

namespace zolmer::mailedge {

// Wraps a listener with the gate: a connection over its source's budget or beyond the open
// connections allowed is answered with the gate's line and closed (in the background, so the
// accept loop goes on at once) and never returned. A returned connection gives its place back
// when it is closed or destroyed, once. The gate outlives the listener and its connections.
std::unique_ptr<net::Listener> GateListener(std::unique_ptr<net::Listener> inner,
                                            ConnectionGate& gate);

// Writes line with 1 s to do it, then closes the connection; a failed write is ignored.
net::Task<void> RejectConnection(std::unique_ptr<net::Stream> conn, std::string line);

}  // namespace zolmer::mailedge
