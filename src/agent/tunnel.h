#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/local.h"
#include "agent/settings.h"
#include "base/duration.h"
#include "base/error.h"
#include "net/stream.h"

namespace zolmer::transport {
class Dialer;
}

namespace zolmer::agent {

// What the agent's loop needs from its surroundings; tests replace the waiting and the dice.
struct LoopHooks {
  // A uniform number in [0, 1) for the back-off jitter.
  std::function<double()> uniform;
  // Waits for the back-off delay.
  std::function<net::Task<void>(base::Duration)> sleep;
  // Where results for the user go (standard output).
  std::function<void(std::string_view)> out;
  // Ends the loop after this many attempts (for tests); below zero: never.
  int max_attempts = -1;
  // Where a stream is served once its session's own thread serves its share (see Serve); empty:
  // every stream on the session's thread.
  std::function<boost::asio::any_io_executor()> stream_executor;
};

// How one session ended: the error, and whether the relay refused the agent for good.
struct SessionEnd {
  base::Error error;
  bool rejected = false;
};

// The acknowledgement of a registration that was accepted or refused for now.
using OnAck = std::function<void(const proto::RegisterAck&)>;

// Streams a session's own thread serves at once; further ones go to the stream executor.
inline constexpr int kSessionThreadStreams = 128;

// Runs one session over a connection from `dialer`: registers, sends heartbeats and serves every
// stream the relay opens, dialling local services within the bound of `dials` (shared by the
// agent's sessions; without one the session has its own). The session's executor serves up to
// kSessionThreadStreams streams at a time, and `stream_executor` (when given) each stream past
// them, which then stays there. Returns when the session has ended.
net::Task<SessionEnd> Serve(transport::Dialer& dialer, const SessionSettings& settings,
                            std::shared_ptr<const Targets> targets, const OnAck& on_ack,
                            std::shared_ptr<LocalDialGate> dials = nullptr,
                            std::function<boost::asio::any_io_executor()> stream_executor = {});

// The agent's loop: dials the relay candidates in turn with jittered back-off until a relay
// refuses the agent for good. Returns the process's exit status (1) then, or when the hooks
// limit the attempts.
net::Task<int> RunLoop(SessionSettings settings, LoopHooks hooks);

// Runs the loop on this process's threads and ends the process with its status.
[[noreturn]] void Run(SessionSettings settings);

}  // namespace zolmer::agent
