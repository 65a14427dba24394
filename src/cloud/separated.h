#pragma once
// The separated hosted modes: `control`, the control plane alone, and `relay-cloud`, one relay
// replica of a cluster that shares route leases through the database. Both run over one
// PostgreSQL database and never call each other.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zolmer::cloud {

// `zolmer control`: returns after a graceful shutdown; a fatal start-up or serving error ends the
// process with status 1, a bad flag with status 2.
int ControlMain(const std::vector<std::string>& args);
// `zolmer relay-cloud`: the same for one relay replica.
int RelayMain(const std::vector<std::string>& args);

// Whether ZOLMER_ALLOW_EPHEMERAL is "true" in any letter case.
bool AllowEphemeral();

// Returns when database_url is set or an ephemeral store is allowed; otherwise logs
// "<mode>: DATABASE_URL is required (...)" and ends the process with status 1.
void RequireDurableStore(std::string_view database_url, std::string_view mode);

// The shortest cluster token a replica accepts.
inline constexpr std::size_t kMinClusterToken = 32;

// Where other replicas reach this one when no internal URL is configured: "http://", the
// identity and the port of the listen address (":8080" and "0.0.0.0:8080" both give
// "http://<identity>:8080"). An address that does not split is appended as typed.
std::string DefaultInternalURL(std::string_view identity, std::string_view listen_addr);

// A replica's cluster identity from the environment.
struct ClusterIdentity {
  std::string relay_id;      // ZOLMER_RELAY_ID trimmed, else the host name
  std::string internal_url;  // ZOLMER_RELAY_INTERNAL_URL trimmed, else the default; no trailing "/"
  std::string token;         // ZOLMER_CLUSTER_TOKEN as set
  // A directory is there and every part is usable (a token of at least 32 characters).
  bool Complete(bool has_directory) const {
    return has_directory && !relay_id.empty() && !internal_url.empty() &&
           token.size() >= kMinClusterToken;
  }
};
ClusterIdentity ClusterIdentityFromEnvironment(std::string_view listen_addr);

}  // namespace zolmer::cloud
