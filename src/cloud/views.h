#pragma once
// The control plane's views of the relay: live tunnels, connected agents and the request
// inspector from the relay in this process, or the inspector metadata replicas keep in the store.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "control/views.h"
#include "http/header.h"
#include "platform/inspection/inspection.h"
#include "relay/inspector.h"
#include "relay/registry.h"

namespace zolmer::relay {
class Relay;
}

namespace zolmer::cloud {

// How long after its last activity a tunnel still counts as live.
inline constexpr auto kLiveWindow = std::chrono::seconds(45);

// "down" after an unhealthy report, "live" with activity in the last 45 s, "ready" after a
// healthy report, else "idle".
std::string TunnelStatus(const relay::TunnelStat& stat, base::Time now);
control::Tunnel TunnelFromStat(const relay::TunnelStat& stat, std::string_view base_domain,
                               base::Time now);

// A replay's header text as a header set: nothing for blank text; otherwise one value per valid
// "Name: value" line. Lines whose name is not a token, or whose value holds a control character
// (other than tab), are skipped, so no CR, LF or NUL reaches the replayed request.
std::optional<http::Header> ParseHeaderLines(std::string_view text);
// One row per value, names in byte order; nothing for an empty set.
std::optional<std::vector<control::HeaderKV>> FlattenHeaders(const http::Header& h);
// The body as text when it is UTF-8, else "(binary, N bytes)".
std::string BodyString(std::string_view body);

control::ReqLog ToReqLog(const relay::RequestLog& rec);
control::ReqLog InspectionReqLog(const platform::inspection::Event& ev);
control::ReqDetail ToReqDetail(const relay::RequestLog& rec);

// The live tunnels of the relay's registry.
class RelayMetrics final : public control::Metrics {
 public:
  RelayMetrics(relay::Registry& registry, std::string base_domain, base::Clock now = {})
      : registry_(registry), base_(std::move(base_domain)), now_(std::move(now)) {}
  std::vector<control::Tunnel> TunnelsFor(const std::vector<std::string>& names) override;

 private:
  relay::Registry& registry_;
  std::string base_;
  base::Clock now_;
};

// The agents connected to the relay for a workspace, oldest connection first.
class RelayClients final : public control::Clients {
 public:
  explicit RelayClients(relay::Registry& registry) : registry_(registry) {}
  std::vector<control::Client> ClientsFor(std::string_view account_id) override;

 private:
  relay::Registry& registry_;
};

// The relay's in-process request inspector; the list of names scopes every call. Replays run on
// the relay's I/O executors and the caller waits for them.
class RelayInspector final : public control::Inspector {
 public:
  explicit RelayInspector(relay::Relay& relay) : relay_(relay) {}
  std::optional<control::ReqDetail> ByID(std::string_view account_id, std::string_view id,
                                         const std::vector<std::string>& names) override;
  std::vector<control::ReqLog> Recent(std::string_view account_id,
                                      const std::vector<std::string>& names, int limit) override;
  base::Result<std::string> Replay(std::string_view account_id, std::string_view id,
                                   const std::vector<std::string>& names,
                                   const std::optional<control::ReplaySpec>& spec) override;

 private:
  relay::Relay& relay_;
};

inline constexpr std::string_view kDurableReplay = "replay requires a live local relay inspector";

// The inspector metadata relay replicas persist: no headers or bodies, and no replay.
class DurableInspector final : public control::Inspector {
 public:
  explicit DurableInspector(std::shared_ptr<platform::inspection::Repository> repo)
      : repo_(std::move(repo)) {}
  std::optional<control::ReqDetail> ByID(std::string_view account_id, std::string_view id,
                                         const std::vector<std::string>& names) override;
  std::vector<control::ReqLog> Recent(std::string_view account_id,
                                      const std::vector<std::string>& names, int limit) override;
  base::Result<std::string> Replay(std::string_view account_id, std::string_view id,
                                   const std::vector<std::string>& names,
                                   const std::optional<control::ReplaySpec>& spec) override;

 private:
  std::shared_ptr<platform::inspection::Repository> repo_;
};

}  // namespace zolmer::cloud
