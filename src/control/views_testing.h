#pragma once
// Small live views for tests in place of the relay's: tunnels and agents from fixed records, and
// an inspector over recorded requests whose replays go over HTTP to a local web service. Each
// records what it is asked. Safe for concurrent use.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "control/views.h"
#include "http/header.h"

namespace zolmer::http {
class TestServer;
}

namespace zolmer::control::testing {

// Hands out only the tunnels of the names it is asked for, as the relay does.
class RecordingMetrics : public Metrics {
 public:
  std::vector<Tunnel> TunnelsFor(const std::vector<std::string>& names) override;
  void SetTunnels(std::vector<Tunnel> tunnels);
  std::vector<std::vector<std::string>> Asked();

 private:
  std::mutex mu_;
  std::vector<Tunnel> tunnels_;
  std::vector<std::vector<std::string>> asked_;
};

class RecordingClients : public Clients {
 public:
  std::vector<Client> ClientsFor(std::string_view account_id) override;
  void SetClients(std::vector<Client> clients);
  std::vector<std::string> Asked();

 private:
  std::mutex mu_;
  std::vector<Client> clients_;
  std::vector<std::string> asked_;
};

// A local web service on a loopback port that answers 200 "origin" and records every request.
class Origin {
 public:
  struct Seen {
    std::string method, target, body;
    http::Header header;
  };
  Origin();
  ~Origin();
  int port() const;
  std::vector<Seen> seen();

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::unique_ptr<http::TestServer> server_;
};

// Recorded requests, each visible only through the names of its route. A replay applies the
// spec the way the relay does (a blank method, path or header text keeps the recorded one; the
// body is always replaced) and sends the request to the origin.
class RecordingInspector : public Inspector {
 public:
  explicit RecordingInspector(int origin_port) : port_(origin_port) {}

  void Add(ReqDetail d);
  // While set, every replay fails with this text.
  void SetError(std::string text);

  std::optional<ReqDetail> ByID(std::string_view account_id, std::string_view id,
                                const std::vector<std::string>& names) override;
  std::vector<ReqLog> Recent(std::string_view account_id, const std::vector<std::string>& names,
                             int limit) override;
  base::Result<std::string> Replay(std::string_view account_id, std::string_view id,
                                   const std::vector<std::string>& names,
                                   const std::optional<ReplaySpec>& spec) override;

  struct RecentAsk {
    std::string account_id;
    std::vector<std::string> names;
    int limit;
  };
  std::vector<RecentAsk> RecentAsks();

 private:
  int port_;
  std::mutex mu_;
  std::vector<ReqDetail> records_;
  std::vector<RecentAsk> recent_asks_;
  std::string error_;
};

}  // namespace zolmer::control::testing
