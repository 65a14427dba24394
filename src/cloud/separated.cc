/*
 * Derives a replica's cluster identity from environment variables with fallbacks, and ends a
 * process that has neither a database URL nor permission to run without one. The identity is
 * resolved in a fixed order: the relay ID comes first, because the default internal URL is built
 * from it and from the port of the listen address.
 */
#include "cloud/separated.h"

#include <fmt/core.h>
#include <unistd.h>

#include <climits>

#include "base/env.h"
#include "base/hostport.h"
#include "base/log.h"
#include "base/strings.h"

namespace zolmer::cloud {

namespace {

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The zeroed last byte is withheld from gethostname, so even a truncated name stays
  // null-terminated.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

bool AllowEphemeral() {
  return base::EqualFoldASCII(base::Getenv("ZOLMER_ALLOW_EPHEMERAL"), "true");
}

void RequireDurableStore(std::string_view database_url, std::string_view mode) {
  if (!database_url.empty() || AllowEphemeral()) return;
  base::FatalLine(fmt::format(
      "{}: DATABASE_URL is required (set ZOLMER_ALLOW_EPHEMERAL=true only for local development)",
      mode));
}

std::string DefaultInternalURL(std::string_view identity, std::string_view listen_addr) {
  auto hp = base::SplitHostPort(listen_addr);
  if (!hp) return "http://" + std::string(identity) + std::string(listen_addr);
  return "http://" + base::JoinHostPort(identity, hp->port);
}

ClusterIdentity ClusterIdentityFromEnvironment(std::string_view listen_addr) {
  ClusterIdentity c;
  c.relay_id = std::string(base::TrimSpace(base::Getenv("ZOLMER_RELAY_ID")));
  // If the host name can't be read either, the ID stays empty and Complete returns false.
  if (c.relay_id.empty()) c.relay_id = HostName();
  c.internal_url = std::string(base::TrimSpace(base::Getenv("ZOLMER_RELAY_INTERNAL_URL")));
  if (c.internal_url.empty()) c.internal_url = DefaultInternalURL(c.relay_id, listen_addr);
  while (c.internal_url.ends_with('/')) c.internal_url.pop_back();
  c.token = base::Getenv("ZOLMER_CLUSTER_TOKEN");
  return c;
}

}  // namespace zolmer::cloud
