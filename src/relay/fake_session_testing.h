#pragma once

#include <memory>
#include <string>

#include "mux/session.h"

namespace zolmer::relay::testing {

// A session that is only alive or not: what the registry and the stream pool ask of one. It opens
// and accepts nothing; Close marks it closed.
class FakeSession : public mux::Session {
 public:
  net::Task<base::Result<std::unique_ptr<mux::Stream>>> Open() override {
    co_return base::Fail("fake");
  }
  net::Task<base::Result<std::unique_ptr<mux::Stream>>> Accept() override {
    co_return base::Fail("fake");
  }
  net::Task<base::Result<base::Duration>> Ping() override { co_return base::Fail("fake"); }
  void GoAway() override {}
  void Close() override { closed = true; }
  bool IsClosed() const override { return closed; }
  std::size_t NumStreams() const override { return 0; }
  net::Task<void> Wait() override { co_return; }
  base::Error Err() const override { return mux::kSessionShutdown; }
  std::string RemoteAddress() const override { return "fake"; }
  bool closed = false;
};

}  // namespace zolmer::relay::testing
