#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "http/handler.h"
#include "relay/edge_options.h"
#include "relay/policy.h"

namespace zolmer::relay {

class Relay;

// Edge sign-on: a route whose policy turns it on admits only browsers signed in with GitHub or
// Google under an allowed address. The relay runs the authorization-code flow with PKCE itself;
// an attempt lives only in a sealed state that travels through the browser, and a signed-in
// browser holds a signed cookie for the route's host.

inline constexpr std::string_view kSSOCookie = "zolmer_sso";
inline constexpr std::string_view kSSOCallbackPath = "/__zolmer/sso/callback";
inline constexpr std::string_view kSSOLegacyCallbackPath = "/__wobal/sso/callback";
inline constexpr std::int64_t kSSOSessionSeconds = 12 * 3600;
inline constexpr std::int64_t kSSOStateSeconds = 600;

// The payload of the sign-on cookie.
struct SSOSession {
  std::string email;     // lower case
  std::string route;     // the public name it admits to
  std::int64_t exp = 0;  // Unix seconds
};

// The OAuth state of one sign-in attempt.
struct SSOLoginState {
  std::string route;
  std::string host;  // the request's Host: the callback goes to this host
  std::string ret;   // the request URI to come back to
  std::string verifier;
  std::string nonce;
  std::int64_t exp = 0;
};

// One identity provider.
struct SSOProvider {
  std::string authorize;
  std::string token;
  std::string scope;
  bool oidc = false;  // OpenID Connect: a nonce and a verified ID token
};

// Whether the e-mail (trimmed, any case) may pass: an empty list admits every non-empty address;
// an entry "@domain" admits exactly that domain, any other entry exactly that address.
bool EmailAllowed(std::string_view email, const std::vector<std::string>& allowed);

// Where sign-in may send the browser back to: a local path ("/x", not "//x" or "/\x", without
// control characters), else "/".
std::string SafeReturnPath(std::string_view ret);

// The per-relay side of sign-on: its key, its providers and the cached description of Google's
// issuer.
class EdgeSignOn {
 public:
  explicit EdgeSignOn(SSOOptions options);
  ~EdgeSignOn();

  std::optional<SSOProvider> ProviderFor(std::string_view name) const;

  // The key: fixed at first use for the life of the relay.
  const std::string& Secret();

  // base64url(JSON) "." base64url(HMAC-SHA256 of the JSON).
  std::string SignSession(const SSOSession& s);
  std::optional<SSOSession> VerifySession(std::string_view token);
  // AES-256-GCM under the SHA-256 of the key, with a fixed associated-data text.
  base::Result<std::string> SealState(const SSOLoginState& s);
  std::optional<SSOLoginState> OpenState(std::string_view text);

  // The token exchange: (access token, ID token) or an error.
  net::Task<base::Result<std::pair<std::string, std::string>>> Exchange(const SSOProvider& provider,
                                                                        std::string code,
                                                                        std::string redirect_uri,
                                                                        std::string verifier,
                                                                        OIDCPolicy policy);
  // The provider's verified address for the tokens, or "".
  net::Task<std::string> Email(std::string provider, std::string client_id,
                               std::string access_token, std::string id_token, std::string nonce,
                               base::Time now);

 private:
  struct GoogleIssuer;
  platform::outbound::Client& client();
  std::string GithubPrimaryEmail(const std::string& access_token);
  std::string VerifiedGoogleEmail(const std::string& client_id, const std::string& id_token,
                                  const std::string& nonce, base::Time now);
  std::shared_ptr<const GoogleIssuer> Issuer(bool refresh);

  SSOOptions options_;
  std::once_flag secret_once_;
  std::string secret_;
  std::once_flag client_once_;
  std::shared_ptr<platform::outbound::Client> client_;
  std::mutex issuer_mu_;  // held, on a blocking-pool thread, while the issuer is fetched
  std::shared_ptr<const GoogleIssuer> issuer_;
};

// The sign-on gate of a protected route, run by EnforcePolicy: true when the request carries a
// valid cookie for the route whose address is allowed; otherwise it has answered (redirect to the
// provider, 403, 500 or 503).
net::Task<bool> SSOGate(Relay& relay, http::ResponseWriter& w, http::Request& r,
                        const std::string& name, const OIDCPolicy& oidc);

// The handler of the callback paths: checks the state, exchanges the code, reads the address,
// sets the cookie and sends the browser back.
net::Task<void> HandleSSOCallback(Relay& relay, http::Request& r, http::ResponseWriter& w);

}  // namespace zolmer::relay
