#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"

namespace zolmer::platform::outbound {
class Client;
}

namespace zolmer::relay {

// Where edge sign-on reaches its identity providers. The defaults are the real GitHub and Google
// addresses; tests point them at a local provider.
struct SSOOptions {
  std::string github_authorize = "https://github.com/login/oauth/authorize";
  std::string github_token = "https://github.com/login/oauth/access_token";
  std::string github_emails = "https://api.github.com/user/emails";
  std::string google_authorize = "https://accounts.google.com/o/oauth2/v2/auth";
  std::string google_token = "https://oauth2.googleapis.com/token";
  // The OpenID Connect issuer whose discovery document and keys verify Google's ID tokens.
  std::string google_issuer = "https://accounts.google.com";
  // The HTTP client for token exchanges and look-ups; empty: one with a 12-second limit per
  // request that refuses link-local, multicast and reserved addresses.
  std::shared_ptr<platform::outbound::Client> client;
  // The sign-on key; empty: ZOLMER_SSO_SECRET when set, else 32 random bytes, fixed at first use.
  std::optional<std::string> secret;
};

// What the request inspector records.
enum class InspectorMode { kOff, kMetadata, kBodies };

struct InspectorSettings {
  InspectorMode mode = InspectorMode::kMetadata;
  int per_route = 100;  // records kept per public name
  base::Duration ttl = std::chrono::hours(24);
  std::vector<std::string> redact;  // header names redacted besides the fixed list
};

// The inspector settings of the environment (ZOLMER_INSPECTOR_MODE, _PER_ROUTE, _TTL,
// _REDACT_HEADERS); values that do not parse or lie out of range give the defaults.
InspectorSettings InspectorSettingsFromEnvironment();

}  // namespace zolmer::relay
