#pragma once

#include <cstddef>
#include <string>

#include "base/json.h"
#include "net/stream.h"
#include "proto/messages.h"

namespace zolmer::proto {

// The largest message a peer may send: a larger one is refused instead of buffered.
inline constexpr std::size_t kMaxMessage = 1 << 20;

// "proto: message exceeds 1 MiB"
extern const base::Error kMessageTooLarge;

// MessageReader takes successive JSON messages from one stream. Bytes read past a message stay
// buffered for the next one, so a stream of heartbeats can be read message after message.
class MessageReader {
 public:
  explicit MessageReader(net::Stream& stream) : stream_(stream) {}

  net::Task<base::Result<Register>> ReadRegister();
  net::Task<base::Result<RegisterAck>> ReadRegisterAck();
  net::Task<base::Result<Heartbeat>> ReadHeartbeat();

  // The text of the next JSON value. The end of the stream before a value begins is base::kEOF;
  // inside one it is base::kUnexpectedEOF.
  net::Task<base::Result<std::string>> Next();

 private:
  net::Stream& stream_;
  std::string buf_;
  base::JsonValueScanner scanner_;  // over buf_, so a trickled message is scanned once
};

}  // namespace zolmer::proto
