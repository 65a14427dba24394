/*
 * Puts bytes back in front of a stream: reads drain the held prefix first and then pass to the
 * wrapped stream, which the wrapper owns, while every other call is forwarded directly.
 */
#include "net/prefix_stream.h"

#include <algorithm>
#include <cstring>

namespace zolmer::net {
namespace {

class PrefixStream final : public Stream {
 public:
  PrefixStream(std::string prefix, std::unique_ptr<Stream> stream)
      : prefix_(std::move(prefix)), stream_(std::move(stream)) {}

  Task<base::Result<std::size_t>> ReadSome(std::span<char> buf) override {
    // A read returns prefix bytes alone, even if buf has room for more, so it never waits on the
    // stream while bytes are at hand.
    if (offset_ < prefix_.size() && !buf.empty()) {
      std::size_t n = std::min(buf.size(), prefix_.size() - offset_);
      std::memcpy(buf.data(), prefix_.data() + offset_, n);
      offset_ += n;
      if (offset_ == prefix_.size()) {
        // The swap releases the memory, which clear() need not do; with offset_ back at 0 the test
        // above stays false.
        std::string().swap(prefix_);
        offset_ = 0;
      }
      co_return n;
    }
    co_return co_await stream_->ReadSome(buf);
  }
  Task<base::Result<void>> Write(std::span<const char> data) override {
    co_return co_await stream_->Write(data);
  }
  Task<base::Result<void>> CloseWrite() override { co_return co_await stream_->CloseWrite(); }
  void Close() override { stream_->Close(); }
  std::string RemoteAddress() const override { return stream_->RemoteAddress(); }

 private:
  std::string prefix_;
  std::size_t offset_ = 0;
  std::unique_ptr<Stream> stream_;
};

}  // namespace

std::unique_ptr<Stream> WithPrefix(std::string prefix, std::unique_ptr<Stream> stream) {
  if (prefix.empty()) return stream;
  return std::make_unique<PrefixStream>(std::move(prefix), std::move(stream));
}

}  // namespace zolmer::net
