#pragma once

#include <memory>
#include <string>

#include "net/stream.h"

namespace zolmer::net {

// A stream whose first reads return bytes already taken from it (read ahead while parsing), then
// continue with the stream itself. Everything else passes through.
class PrefixStream : public Stream {
 public:
  PrefixStream(std::string prefix, std::unique_ptr<Stream> inner)
      : prefix_(std::move(prefix)), inner_(std::move(inner)) {}

  Task<base::Result<std::size_t>> ReadSome(std::span<char> buf) override;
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

// Wraps `inner` so that `prefix` is read first; returns inner unchanged when prefix is empty.
std::unique_ptr<Stream> WithPrefix(std::string prefix, std::unique_ptr<Stream> inner);

}  // namespace zolmer::net
