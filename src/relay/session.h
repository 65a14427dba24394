#pragma once

#include <memory>
#include <string>

#include "net/stream.h"
#include "relay/relay.h"

namespace zolmer::relay {

// Runs one agent session from its first stream to its end: reads the registration, authorizes
// it, files its tunnels, answers, reads heartbeats, and removes everything when it ends. The
// registration must complete within kRegisterTimeout.
net::Task<void> Register(Relay& relay, std::shared_ptr<mux::Session> session, std::string remote);

// The client IP of a remote text: the host of "host:port", else the text without brackets.
std::string ConnectionIP(std::string_view remote);

inline constexpr auto kRegisterTimeout = std::chrono::seconds(10);

}  // namespace zolmer::relay
