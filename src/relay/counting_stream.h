#pragma once

#include <atomic>
#include <memory>

#include "mux/session.h"
#include "net/stream.h"
#include "relay/registry.h"
#include "relay/telemetry.h"

namespace zolmer::relay {

// A stream to an agent that counts the bytes it carries: towards the service and back, per
// tunnel, per workspace and in the relay's telemetry.
class CountingStream : public net::Stream {
 public:
  CountingStream(std::unique_ptr<net::Stream> inner, std::shared_ptr<Tunnel> tunnel,
                 std::shared_ptr<std::atomic<std::uint64_t>> acct, Telemetry& telemetry)
      : inner_(std::move(inner)),
        tunnel_(std::move(tunnel)),
        acct_(std::move(acct)),
        telemetry_(telemetry) {}

  net::Task<base::Result<std::size_t>> ReadSome(std::span<char> buf) override {
    auto n = co_await inner_->ReadSome(buf);
    if (n) Count(*n, tunnel_->bytes_from_service, "from_service");
    co_return n;
  }
  net::Task<base::Result<void>> Write(std::span<const char> data) override {
    auto r = co_await inner_->Write(data);
    // A failed write may have sent part of the data; what is known to be sent is counted.
    if (r) Count(data.size(), tunnel_->bytes_to_service, "to_service");
    co_return r;
  }
  net::Task<base::Result<void>> CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }
  // Aborts an agent stream both ways, so the agent drops its local connection at once; other
  // streams are closed.
  void Reset() {
    if (auto* s = dynamic_cast<mux::Stream*>(inner_.get())) {
      s->Reset();
    } else {
      inner_->Close();
    }
  }

  const std::shared_ptr<Tunnel>& tunnel() const { return tunnel_; }

 private:
  void Count(std::size_t n, std::atomic<std::uint64_t>& counter, std::string_view direction) {
    if (n == 0) return;
    counter.fetch_add(n, std::memory_order_relaxed);
    if (acct_) acct_->fetch_add(n, std::memory_order_relaxed);
    telemetry_.RelayBytes(direction, n);
  }

  std::unique_ptr<net::Stream> inner_;
  std::shared_ptr<Tunnel> tunnel_;
  std::shared_ptr<std::atomic<std::uint64_t>> acct_;
  Telemetry& telemetry_;
};

}  // namespace zolmer::relay
