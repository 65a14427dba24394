#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/stream.h"

namespace zolmer::relay {

// Maps a custom domain to the public name it serves (hosted modes).
class DomainResolver {
 public:
  virtual ~DomainResolver() = default;
  // host: lower case, without port.
  virtual net::Task<std::optional<std::string>> RouteForHost(std::string host) = 0;
};

// What an authorizer decided for one registration.
struct Authorization {
  bool allowed = false;
  std::string account_id;                    // empty on a relay without workspaces
  std::map<std::string, std::string> names;  // route name to public name, one per allowed route
  std::string reason;                        // shown to a refused agent; may be empty
  bool retryable = false;                    // a refusal for now (a store outage), not for good
};

// Decides whether an agent may publish its routes, and under which public names.
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  virtual net::Task<Authorization> Authorize(std::string token, std::vector<std::string> routes,
                                             std::string client_ip) = 0;
  // Hands back the names of a session that ended.
  virtual net::Task<void> Release(std::string account_id, std::vector<std::string> names) = 0;
  // Whether tunnels belong to many workspaces, so that no host may fall to the only tunnel.
  virtual bool HostsWorkspaces() const { return false; }
};

// The self-hosted authorizer: one shared token (an empty one lets every agent in); every route
// name is its own public name.
class SharedToken : public Authorizer {
 public:
  explicit SharedToken(std::string token) : token_(std::move(token)) {}
  net::Task<Authorization> Authorize(std::string token, std::vector<std::string> routes,
                                     std::string client_ip) override;
  net::Task<void> Release(std::string, std::vector<std::string>) override { co_return; }

 private:
  std::string token_;
};

// Whether a workspace is blocked (suspended, over quota), with the reason shown to users.
struct GuardAnswer {
  bool blocked = false;
  std::string reason;
  bool retryable = false;  // blocked only for now: the workspace could not be read
};
using AccountGuard = std::function<net::Task<GuardAnswer>(std::string account_id)>;

}  // namespace zolmer::relay
