#include "net/prefix_stream.h"

#include <algorithm>
#include <cstring>

namespace zolmer::net {

Task<base::Result<std::size_t>> PrefixStream::ReadSome(std::span<char> buf) {
  if (offset_ < prefix_.size()) {
    const std::size_t n = std::min(buf.size(), prefix_.size() - offset_);
    std::memcpy(buf.data(), prefix_.data() + offset_, n);
    offset_ += n;
    if (offset_ == prefix_.size()) {
      prefix_.clear();
      prefix_.shrink_to_fit();
      offset_ = 0;
    }
    co_return n;
  }
  co_return co_await inner_->ReadSome(buf);
}

std::unique_ptr<Stream> WithPrefix(std::string prefix, std::unique_ptr<Stream> inner) {
  if (prefix.empty()) return inner;
  return std::make_unique<PrefixStream>(std::move(prefix), std::move(inner));
}

}  // namespace zolmer::net
