/*
 * Plays the provider's side of the authorization code flow with PKCE. A request to an
 * authorization path, or a direct Authorize call, stores a grant under a new code; the token
 * endpoint finds the grant by that code, checks the client and verifier against it and builds the
 * ID token from its nonce and the current behaviour. HTTP requests enter through Handle while
 * tests call the public methods from their own thread, so mu_ guards the behaviour, grants and
 * recorded secrets. Token, IDToken and AuthorizeLocked expect it to be held already.
 */
#include "support/openid_provider.h"

#include <openssl/sha.h>

#include <chrono>

#include "base/encoding.h"
#include "base/json.h"
#include "base/random.h"
#include "base/url.h"
#include "http/form.h"

namespace zolmer::testing {
namespace {

using platform::outbound::testing::PeerRequest;
using platform::outbound::testing::PeerResponse;

PeerResponse JsonAnswer(int status, std::string body) {
  return {status, {{"Content-Type", "application/json"}}, std::move(body)};
}

std::string S256(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  // PKCE encodes the 32 raw digest bytes, not their hex form, and without padding, which gives 43
  // characters.
  return base::Base64URLRaw(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string Unescape(std::string_view s) {
  auto u = base::QueryUnescape(s);
  return u ? *u : std::string();
}

}  // namespace

std::string QueryValue(std::string_view url, std::string_view key) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return "";
  return http::FirstQueryValue(url.substr(q + 1), key);
}

// Members are built in declaration order, so the keys, mutex and maps exist before peer_ can call
// Handle.
OpenIDProvider::OpenIDProvider(std::string client_id, std::string client_secret)
    : client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      key_(platform::jwt::SigningKey::Generate("RS256").value()),
      stranger_(platform::jwt::SigningKey::Generate("RS256").value()),
      peer_([this](const PeerRequest& r) { return Handle(r); }) {}

// Replaces the whole behaviour, so a field the caller leaves alone returns to its default. Grants
// stay, and a code issued earlier is exchanged under the new behaviour.
void OpenIDProvider::Set(Behaviour b) {
  std::lock_guard lock(mu_);
  b_ = std::move(b);
}

std::string OpenIDProvider::Authorize(const std::string& location) {
  std::lock_guard lock(mu_);
  return AuthorizeLocked(location);
}

// Separate from Authorize because Handle already holds mu_, and locking a std::mutex twice on one
// thread is undefined.
std::string OpenIDProvider::AuthorizeLocked(const std::string& location) {
  const std::string redirect_uri = QueryValue(location, "redirect_uri");
  const std::string state = QueryValue(location, "state");
  // A redirect URI may bring its own query: "/cb?x=1" goes on with "&code=", "/cb" with "?code=".
  const std::string sep = redirect_uri.find('?') == std::string::npos ? "?" : "&";
  // Refusing makes no grant and leaves last_code_ as it was.
  if (!b_.error.empty()) {
    return redirect_uri + sep + "error=" + base::QueryEscape(b_.error) +
           "&state=" + base::QueryEscape(state);
  }
  auto raw = base::RandomBytes(16);
  // Without random bytes the number of grants stands in; grants are not removed, so that number is
  // new for each code.
  const std::string code = "code-" + base::HexEncode(raw ? *raw : std::to_string(grants_.size()));
  grants_[code] =
      Grant{QueryValue(location, "code_challenge"), QueryValue(location, "nonce"), redirect_uri};
  last_code_ = code;
  return redirect_uri + sep + "code=" + code + "&state=" + base::QueryEscape(state);
}

std::string OpenIDProvider::last_code() const {
  std::lock_guard lock(mu_);
  return last_code_;
}

std::vector<std::string> OpenIDProvider::presented_secrets() const {
  std::lock_guard lock(mu_);
  return secrets_;
}

PeerResponse OpenIDProvider::Handle(const PeerRequest& r) {
  std::lock_guard lock(mu_);
  const std::string path = r.target.substr(0, r.target.find('?'));
  if (path == "/authorize" || path == "/login/oauth/authorize" || path == "/o/oauth2/v2/auth") {
    if (r.method != "GET") return {405, {}, "method not allowed"};
    return {302, {{"Location", AuthorizeLocked(r.target)}, {"Cache-Control", "no-store"}}, ""};
  }
  if (path == "/token") return Token(r, true);
  // GitHub's path runs the same checks but gives no ID token; the e-mail list above is then read
  // with the access token.
  if (path == "/login/oauth/access_token") return Token(r, false);
  if (path == "/user/emails") {
    if (r.HeaderValue("Authorization") != "Bearer access-token-abc") return JsonAnswer(401, "{}");
    return JsonAnswer(200, b_.github_emails);
  }
  if (path == "/.well-known/openid-configuration") {
    ++discovery_requests_;
    base::OrderedJson j;
    j["issuer"] = issuer();
    j["authorization_endpoint"] = peer_.URL("/authorize");
    j["token_endpoint"] = peer_.URL("/token");
    j["jwks_uri"] = peer_.URL("/jwks");
    j["response_types_supported"] = {"code"};
    j["token_endpoint_auth_methods_supported"] = {"client_secret_basic", "client_secret_post"};
    return JsonAnswer(200, base::JsonEncode(j));
  }
  if (path == "/jwks") return JsonAnswer(200, platform::jwt::KeySetJSON({key_.PublicJWK("k1")}));
  return {404, {}, "not found"};
}

PeerResponse OpenIDProvider::Token(const PeerRequest& r, bool with_id_token) {
  ++token_requests_;
  // QueryValue looks only behind a '?', so the form "code=x" is turned into "?code=x".
  const std::string form = "?" + r.body;
  // The client authenticates in the form or with HTTP Basic (each half query-escaped).
  std::string id = QueryValue(form, "client_id");
  std::string secret = QueryValue(form, "client_secret");
  const std::string auth = r.HeaderValue("Authorization");
  if (auth.starts_with("Basic ")) {
    auto decoded = base::Base64Decode(auth.substr(6));
    if (decoded) {
      // Splitting at the first colon is enough because a colon inside either half arrives as %3A.
      // Basic credentials replace those in the form.
      const auto colon = decoded->find(':');
      id = Unescape(decoded->substr(0, colon));
      secret = colon == std::string::npos ? "" : Unescape(decoded->substr(colon + 1));
    }
  }
  // Recorded before the checks, so refused secrets are listed too.
  secrets_.push_back(secret);
  auto grant = grants_.find(QueryValue(form, "code"));
  // The test against end() must stay ahead of the conditions that read the grant.
  const bool ok = r.method == "POST" &&
                  r.HeaderValue("Content-Type") == "application/x-www-form-urlencoded" &&
                  id == client_id_ && secret == client_secret_ && grant != grants_.end() &&
                  (!grant->second.used || b_.reusable_codes) &&
                  QueryValue(form, "grant_type") == "authorization_code" &&
                  QueryValue(form, "redirect_uri") == grant->second.redirect_uri &&
                  S256(QueryValue(form, "code_verifier")) == grant->second.challenge;
  if (!ok) return JsonAnswer(400, R"({"error":"invalid_grant"})");
  // Marked before the token_status check: an exchange that ends in server_error has used up its
  // code, while one refused above has not.
  grant->second.used = true;
  if (b_.token_status != 200) return JsonAnswer(b_.token_status, R"({"error":"server_error"})");
  base::OrderedJson j;
  if (b_.access_token) j["access_token"] = "access-token-abc";
  j["token_type"] = "bearer";
  if (with_id_token) j["id_token"] = IDToken(grant->second);
  return JsonAnswer(200, base::JsonEncode(j));
}

std::string OpenIDProvider::IDToken(const Grant& g) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  base::OrderedJson c;
  c["iss"] = b_.issuer.value_or(issuer());
  c["aud"] = b_.audience.value_or(client_id_);
  c["sub"] = b_.subject;
  c["iat"] = now;
  // A negative lifetime gives an expired token: with now at 1000 and -60, exp is 940.
  c["exp"] = now + b_.lifetime;
  c["nonce"] = b_.nonce.value_or(g.nonce);
  c["email"] = b_.email;
  if (b_.email_verified) c["email_verified"] = *b_.email_verified;
  if (b_.unsigned_token) {
    // The final dot leaves an empty third part, so the token keeps the three-part shape of a JWT.
    return base::Base64URLRaw(R"({"alg":"none","kid":"k1","typ":"JWT"})") + "." +
           base::Base64URLRaw(base::JsonEncode(c)) + ".";
  }
  // The stranger signs under the same "k1" that the key set publishes for key_, so a client finds
  // a key by its id and only the signature check can fail.
  return (b_.foreign_key ? stranger_ : key_).Sign("k1", base::JsonEncode(c)).value();
}

}  // namespace zolmer::testing
