#pragma once

// What the agent's session loop (tunnel.cc) works from: its settings, the route targets, the relay
// candidates and the reconnect back-off, and the texts it prints.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "proto/messages.h"

namespace zolmer::agent {

// What a client command hands to the agent's loop.
struct SessionSettings {
  std::string relay;  // one or more endpoints, separated by blanks, commas or semicolons
  std::string transport;
  std::string token;
  std::string server_name;
  std::string via;
  bool insecure = false;
  std::vector<proto::Route> routes;
};

// Limits on what a relay's acknowledgement can make the agent keep or wait for.
inline constexpr std::size_t kMaxHintsPerAck = 16;
inline constexpr std::size_t kMaxCandidates = 64;
inline constexpr base::Duration kMaxRetryAfter = std::chrono::hours(1);

// A route name in the form both ends key it by: trimmed, then lower case.
std::string NormalName(std::string_view name);

// Route name (normal form) to local target; a later route wins over an earlier one of the same
// name.
using Targets = std::map<std::string, std::string>;
Targets BuildTargets(const std::vector<proto::Route>& routes);

// The relay endpoints of a relay text, in order and without duplicates.
std::vector<std::string> RelayCandidates(std::string_view relay);

// `list` followed by the new pieces, each trimmed; empty and repeated pieces are dropped, and the
// list never grows beyond kMaxCandidates.
std::vector<std::string> MergeRelayCandidates(std::vector<std::string> list,
                                              const std::vector<std::string>& more);

// The delay before attempt `attempt`: min(30 s, 2^attempt s) scaled by 0.8 + 0.4u (u clamped to
// [0, 1]).
base::Duration ReconnectDelay(std::int64_t attempt, double u);

// The least wait before the next attempt that an acknowledgement's retryAfterMs asks for: none
// for zero or less, at most kMaxRetryAfter however large the number.
base::Duration RetryAfter(std::int64_t ms);

// The host of a relay address for public URLs: empty for localhost and IP addresses.
std::string PublicBase(std::string_view address);

// The announcement printed after the first accepted registration.
std::string AnnounceText(const SessionSettings& settings, const proto::RegisterAck& ack);

// The reconnect delay as the log shows it: rounded to the nearest 100 ms.
std::string RoundedDelay(base::Duration d);

}  // namespace zolmer::agent
