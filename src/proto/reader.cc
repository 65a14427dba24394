#include "proto/reader.h"

#include "base/json.h"

namespace zolmer::proto {

const base::Error kMessageTooLarge = base::Error::New("proto: message exceeds 1 MiB");

net::Task<base::Result<std::string>> MessageReader::Next() {
  bool eof = false;
  while (true) {
    const base::JsonScan scan = scanner_.Scan(buf_, eof);
    if (scan.state == base::JsonScan::kComplete) {
      scanner_.Reset();
      if (scan.end - scan.begin > kMaxMessage) co_return base::Fail(kMessageTooLarge);
      std::string value = buf_.substr(scan.begin, scan.end - scan.begin);
      buf_.erase(0, scan.end);
      co_return value;
    }
    if (scan.state == base::JsonScan::kInvalid) {
      scanner_.Reset();
      const bool truncated =
          eof && base::ScanJsonValue(buf_, false).state == base::JsonScan::kIncomplete;
      const bool began = scan.begin < buf_.size();
      auto parsed = base::JsonParse(buf_);  // for a readable reason
      buf_.clear();
      if (truncated) co_return base::Fail(began ? base::kUnexpectedEOF : base::kEOF);
      co_return base::Fail(parsed ? base::Error::New("json: invalid value") : parsed.error());
    }
    // Incomplete. White space before the value does not count towards the limit.
    buf_.erase(0, scan.begin);
    scanner_.Discard(scan.begin);
    if (buf_.size() > kMaxMessage) {
      buf_.clear();
      scanner_.Reset();
      co_return base::Fail(kMessageTooLarge);
    }
    char chunk[16 * 1024];
    auto n = co_await stream_.ReadSome(chunk);
    if (!n) {
      if (!n.error().Is(base::kEOF)) co_return base::Fail(n.error());
      eof = true;
      continue;
    }
    buf_.append(chunk, *n);
  }
}

namespace {

template <typename T, typename Decode>
net::Task<base::Result<T>> ReadAs(MessageReader& reader, Decode decode) {
  auto text = co_await reader.Next();
  if (!text) co_return base::Fail(text.error());
  co_return decode(*text);
}

}  // namespace

net::Task<base::Result<Register>> MessageReader::ReadRegister() {
  return ReadAs<Register>(*this, DecodeRegister);
}

net::Task<base::Result<RegisterAck>> MessageReader::ReadRegisterAck() {
  return ReadAs<RegisterAck>(*this, DecodeRegisterAck);
}

net::Task<base::Result<Heartbeat>> MessageReader::ReadHeartbeat() {
  return ReadAs<Heartbeat>(*this, DecodeHeartbeat);
}

}  // namespace zolmer::proto
