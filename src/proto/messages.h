#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace zolmer::proto {

// The protocol version this build speaks, and the range it accepts.
inline constexpr std::int64_t kProtocolVersion = 1;
inline constexpr std::int64_t kMinProtocol = 1;
inline constexpr std::int64_t kMaxProtocol = 1;

// One published route. A route with neither tcp nor udp is an HTTP route.
struct Route {
  std::string name;    // the relay derives the public name from it
  std::string target;  // the local service, "host:port"
  bool tcp = false;    // raw TCP on a public port
  bool udp = false;    // UDP on a public port (the TCP port number when both are set)
  bool dev = false;    // development-server mode: requests are addressed to the local target

  friend bool operator==(const Route&, const Route&) = default;
};

// Who is connecting; the relay shows it on its dashboard.
struct AgentInfo {
  std::string version;
  std::string os;
  std::string host;

  friend bool operator==(const AgentInfo&, const AgentInfo&) = default;
};

// Agent to relay, once, on the session's first stream.
struct Register {
  std::string token;
  std::vector<Route> routes;
  AgentInfo agent;
  std::int64_t protocol_version = 0;
  std::vector<std::string> capabilities;
  std::vector<std::string> required_capabilities;

  friend bool operator==(const Register&, const Register&) = default;
};

// Relay to agent, at most once, on the first stream. An empty error means accepted.
struct RegisterAck {
  std::string base;
  // Route name (relay normal form) to public name; absent is written as null.
  std::optional<std::map<std::string, std::string>> names;
  std::map<std::string, std::int64_t> ports;
  std::string error;
  bool retryable = false;
  std::vector<std::string> relay_hints;
  std::int64_t retry_after_ms = 0;
  std::int64_t protocol_version = 0;
  std::int64_t minimum_protocol = 0;
  std::vector<std::string> capabilities;
  std::vector<std::string> required_capabilities;

  friend bool operator==(const RegisterAck&, const RegisterAck&) = default;
};

// Agent to relay, on every later agent-opened stream: route name (lower case) to whether the
// route's local target accepted a TCP connection.
struct Heartbeat {
  std::map<std::string, bool> health;

  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

// The six capabilities of this build, a fresh list on every call: "multi-route", "tcp", "udp",
// "heartbeat", "relay-hints", "retry-after".
std::vector<std::string> SupportedCapabilities();

// A Register of protocol version 1 offering every capability and requiring what the routes
// need: "multi-route" for two or more routes, "tcp" and "udp" when any route has them.
Register NewRegister(std::string token, std::vector<Route> routes, AgentInfo agent);

// An acknowledgement with only the relay's protocol range and capabilities filled in.
RegisterAck NewRegisterAck();

// Relay side: the version must be absent or 1, and every required capability supported.
base::Result<void> ValidateRegister(const Register& reg);

// Agent side: the relay's minimum protocol must be at most 1, and every capability it requires
// supported.
base::Result<void> ValidateAck(const RegisterAck& ack);

// JSON text of each message, keys in wire order, followed by a newline.
std::string Encode(const Register& reg);
std::string Encode(const RegisterAck& ack);
std::string Encode(const Heartbeat& hb);

// Decoding from one JSON text. Unknown keys are ignored; a value of the wrong type is an error.
base::Result<Register> DecodeRegister(std::string_view text);
base::Result<RegisterAck> DecodeRegisterAck(std::string_view text);
base::Result<Heartbeat> DecodeHeartbeat(std::string_view text);

}  // namespace zolmer::proto
