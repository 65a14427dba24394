#pragma once
// An OAuth 2.0 / OpenID Connect provider on a loopback port for sign-on tests: discovery, an
// authorization endpoint that sends the browser back with a code (or an error), a token endpoint
// that checks the client, the code and PKCE and hands out RS256 ID tokens signed with
// platform/jwt, the key set, and GitHub's e-mail list. Behaviour switches make it refuse, replay
// or lie the way real providers sometimes do.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/jwt/jwt.h"
#include "platform/outbound/testing/http_peer.h"

namespace zolmer::testing {

class OpenIDProvider {
 public:
  // What the provider does from now on.
  struct Behaviour {
    // The authorization endpoint sends the browser back with this `error` instead of a code.
    std::string error;
    // A code may be exchanged again after its first use (a provider that does not track them).
    bool reusable_codes = false;
    int token_status = 200;  // any other status: the exchange fails with server_error
    bool access_token = true;
    std::string github_emails = R"([{"email":"ann@example.com","primary":true,"verified":true}])";
    // The ID token's claims.
    std::string subject = "1234567890";
    std::string email = "ann@example.com";
    std::optional<bool> email_verified = true;  // nullopt: no such claim
    std::optional<std::string> nonce;           // in place of the one the client sent
    std::optional<std::string> audience;        // in place of the client id
    std::optional<std::string> issuer;          // in place of the provider's issuer
    bool foreign_key = false;                   // sign with a key the provider does not publish
    bool unsigned_token = false;                // "alg": "none" and no signature
    std::int64_t lifetime = 600;                // seconds from now to the token's expiry
  };

  // A provider that knows one client.
  explicit OpenIDProvider(std::string client_id = "client-123",
                          std::string client_secret = "client-secret-456");
  OpenIDProvider(const OpenIDProvider&) = delete;
  OpenIDProvider& operator=(const OpenIDProvider&) = delete;

  // "http://127.0.0.1:<port>"; discovery is at issuer() + "/.well-known/openid-configuration".
  std::string issuer() const { return peer_.URL(""); }
  // The provider's address followed by path.
  std::string URL(std::string_view path) const { return peer_.URL(path); }
  const std::string& client_id() const { return client_id_; }
  const std::string& client_secret() const { return client_secret_; }

  void Set(Behaviour b);

  // The user agrees at the provider: the grant keeps the challenge, nonce and redirect URI of
  // the authorization address, and the answer is where the provider sends the browser (the
  // redirect URI with code and state, or with error and state). The HTTP authorization
  // endpoint answers 302 to the same place.
  std::string Authorize(const std::string& location);
  // The code of the last grant.
  std::string last_code() const;

  int token_requests() const { return token_requests_.load(); }
  int discovery_requests() const { return discovery_requests_.load(); }
  // Every client secret presented at the token endpoint, in order (form field or Basic).
  std::vector<std::string> presented_secrets() const;

 private:
  struct Grant {
    std::string challenge, nonce, redirect_uri;
    bool used = false;
  };
  platform::outbound::testing::PeerResponse Handle(
      const platform::outbound::testing::PeerRequest& r);
  platform::outbound::testing::PeerResponse Token(const platform::outbound::testing::PeerRequest& r,
                                                  bool with_id_token);
  std::string AuthorizeLocked(const std::string& location);
  std::string IDToken(const Grant& g);

  std::string client_id_;
  std::string client_secret_;
  platform::jwt::SigningKey key_;
  platform::jwt::SigningKey stranger_;
  mutable std::mutex mu_;
  Behaviour b_;
  std::map<std::string, Grant> grants_;  // by code
  std::string last_code_;
  std::vector<std::string> secrets_;
  std::atomic<int> token_requests_{0};
  std::atomic<int> discovery_requests_{0};
  platform::outbound::testing::HttpPeer peer_;  // last: stops before the state it reads goes
};

// The value of key in the query of url ("" when absent), unescaped.
std::string QueryValue(std::string_view url, std::string_view key);

}  // namespace zolmer::testing
