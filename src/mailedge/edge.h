#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "http/handler.h"
#include "mailedge/bridge.h"
#include "mailedge/gate.h"
#include "mailedge/smtp.h"
#include "net/tcp.h"

namespace zolmer::mailedge {

// The settings of `zolmer mail-edge`.
struct Config {
  std::string smtp_addr;
  std::string health_addr;
  std::string domain;
  std::string bridge_url;
  std::string ingest_token;
  std::string tls_cert_file;
  std::string tls_key_file;
  std::int64_t max_message_bytes = 0;
  std::int64_t max_connections = 0;
  std::int64_t connections_per_minute = 0;
  base::Duration io_timeout{};
  base::Duration bridge_timeout{};
};

// The flags over the environment's defaults, then the ingest token from the environment.
base::Result<Config> ParseConfig(const std::vector<std::string>& args);

// Whether text is a host name of two or more labels of a-z, 0-9 and "-" (not at a label's
// ends), 1 to 253 characters, and not an IP address.
bool ValidDomain(std::string_view text);

// Edge is the SMTP edge: the SMTP server behind the gate, and the health server.
class Edge {
 public:
  // Validates the settings and builds the parts; nothing listens yet.
  static base::Result<std::unique_ptr<Edge>> New(Config config);
  ~Edge();

  // Listens on both addresses and serves until SIGINT or SIGTERM, Stop, or until a server fails;
  // then drains for at most 15 s: sessions still open at the deadline are told 421 and closed
  // once their current exchange with the control plane is done.
  base::Result<void> ListenAndServe();

  // Makes ListenAndServe stop as a signal would, from any thread (also before it runs).
  void Stop();

  // How long open sessions may go on after a stop (15 s).
  void set_drain_period(base::Duration d) { drain_period_ = d; }

  // The health endpoints: /healthz and /readyz.
  http::Handler HealthHandler();

  const Config& config() const { return config_; }
  BridgeClient& bridge() { return *bridge_; }

 private:
  explicit Edge(Config config) : config_(std::move(config)) {}
  Config config_;
  std::unique_ptr<BridgeClient> bridge_;
  std::unique_ptr<EdgeBackend> backend_;
  std::unique_ptr<smtp::Server> smtp_;
  std::unique_ptr<ConnectionGate> gate_;
  base::Duration drain_period_ = std::chrono::seconds(15);
  std::mutex stop_mu_;
  bool stop_requested_ = false;
  std::function<void()> stop_;  // set while ListenAndServe runs
};

// `zolmer mail-edge`: the error is printed after "zolmer mail-edge:" by the dispatcher.
base::Result<void> Main(const std::vector<std::string>& args);

}  // namespace zolmer::mailedge
