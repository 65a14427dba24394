#pragma once
// The live views of the relay that the hosted composition attaches to the control plane: tunnels,
// connected agents and the request inspector. Each is optional; the pages fall back without it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace zolmer::control {

// One published name of a workspace as the relay sees it.
struct Tunnel {
  std::string Name;
  std::string Route;
  std::string URL;
  std::string Target;
  std::string Status;  // "live", "ready", "idle" or "down"
  std::int64_t Requests = 0;
  std::int64_t Traffic = 0;
  std::int64_t Errors = 0;
  base::Time LastActive;
  base::Time Since;
  bool TCP = false;
  bool UDP = false;
  int PubPort = 0;

  bool operator==(const Tunnel&) const = default;
};

// One connected agent.
struct Client {
  std::string Host;
  std::string Remote;
  std::string Version;
  std::string OS;
  base::Time Since;
  std::vector<std::string> Routes;
};

// One inspected request.
struct ReqLog {
  std::string ID;
  std::string Route;
  std::string Method;
  std::string Path;
  int Status = 0;
  std::int64_t DurationMs = 0;
  std::string RemoteIP;
  base::Time At;
  bool WS = false;
  bool Replayed = false;
};

struct HeaderKV {
  std::string Name;
  std::string Value;
};

// One inspected request with its headers and bodies.
struct ReqDetail : ReqLog {
  std::optional<std::vector<HeaderKV>> ReqHeaders;  // absent when the inspector holds none
  std::optional<std::vector<HeaderKV>> RespHeaders;
  std::string ReqBody;
  std::string RespBody;
  bool ReqTrunc = false;
  bool RespTrunc = false;
};

// Changes to a request replayed from the inspector.
struct ReplaySpec {
  std::string Method;
  std::string Path;
  std::string Headers;  // one "Name: value" per line
  std::string Body;
};

// The live tunnels of the given route names of one workspace.
class Metrics {
 public:
  virtual ~Metrics() = default;
  virtual std::vector<Tunnel> TunnelsFor(const std::vector<std::string>& names) = 0;
};

// The agents connected for a workspace.
class Clients {
 public:
  virtual ~Clients() = default;
  virtual std::vector<Client> ClientsFor(std::string_view account_id) = 0;
};

// The request inspector, live or durable.
class Inspector {
 public:
  virtual ~Inspector() = default;
  virtual std::optional<ReqDetail> ByID(std::string_view account_id, std::string_view id,
                                        const std::vector<std::string>& names) = 0;
  virtual std::vector<ReqLog> Recent(std::string_view account_id,
                                     const std::vector<std::string>& names, int limit) = 0;
  // The id of the new request; without a spec the request is replayed unchanged.
  virtual base::Result<std::string> Replay(std::string_view account_id, std::string_view id,
                                           const std::vector<std::string>& names,
                                           const std::optional<ReplaySpec>& spec) = 0;
};

// Counters of the hosted deployment that the control plane feeds.
class OperationalMetrics {
 public:
  virtual ~OperationalMetrics() = default;
  // "applied", "ignored", "conflict", "error", "invalid" or "rejected".
  virtual void BillingEvent(std::string_view outcome) = 0;
  // operation "email_verification" or "password_reset"; outcome "sent", "ignored" or "failed".
  virtual void NotificationDelivery(std::string_view operation, std::string_view outcome) = 0;
};

}  // namespace zolmer::control
