#include "net/stream.h"

namespace zolmer::net {

const base::Error kClosed = base::Error::New("use of closed network connection");
const base::Error kTimeout = base::Error::New("i/o timeout");

Task<base::Result<void>> ReadFull(Stream& stream, std::span<char> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await stream.ReadSome(buf.subspan(got));
    if (!n) {
      if (n.error().Is(base::kEOF) && got > 0) co_return base::Fail(base::kUnexpectedEOF);
      co_return base::Fail(n.error());
    }
    got += *n;
  }
  co_return base::Result<void>{};
}

}  // namespace zolmer::net
