#pragma once

#include <memory>
#include <optional>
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

// Why a requested route name cannot be published, or nothing when it can. A name must be a host
// name under the base domain (labels of letters, digits, '-' and '_' joined by dots) and fit the
// header line of a relay-opened stream: at most 254 bytes, "udp:" included for a UDP route.
std::optional<std::string> RouteNameProblem(std::string_view name, bool udp);

inline constexpr auto kRegisterTimeout = std::chrono::seconds(10);

// The streams an agent may hold open at once in its session (it needs one for its heartbeats);
// one opened beyond them is reset.
inline constexpr int kMaxAgentStreams = 16;

}  // namespace zolmer::relay
