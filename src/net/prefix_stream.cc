#include "net/prefix_stream.h"

#include <algorithm>
#include <cstring>

namespace zolmer::net {
namespace {

class PrefixStream : public Stream {
 public:
  PrefixStream(std::string prefix, std::unique_ptr<Stream> inner)
      : prefix_(std::move(prefix)), inner_(std::move(inner)) {}

  Task<base::Result<std::size_t>> ReadSome(std::span<char> buf) override {
    if (offset_ < prefix_.size()) {
      const std::size_t n = std::min(buf.size(), prefix_.size() - offset_);
      std::memcpy(buf.data(), prefix_.data() + offset_, n);
      offset_ += n;
      co_return n;
    }
    co_return co_await inner_->ReadSome(buf);
  }
  Task<base::Result<void>> Write(std::span<const char> data) override {
    return inner_->Write(data);
  }
  Task<base::Result<void>> CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }

 private:
  std::string prefix_;
  std::size_t offset_ = 0;
  std::unique_ptr<Stream> inner_;
};

}  // namespace

std::unique_ptr<Stream> WithPrefix(std::string prefix, std::unique_ptr<Stream> stream) {
  if (prefix.empty()) return stream;
  return std::make_unique<PrefixStream>(std::move(prefix), std::move(stream));
}

}  // namespace zolmer::net
