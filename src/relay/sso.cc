/*
 * Signs browsers in at the edge and keeps the result in a cookie. SSOGate lets a request through
 * on a valid cookie; otherwise it seals the attempt into a state and redirects to the provider.
 * HandleSSOCallback opens that state, loads the route's policy, trades the code for tokens, gets a
 * verified address from them, and sets the signed cookie before redirecting back. Both handlers
 * use the relay's one EdgeSignOn, whose key and outbound client are each set up once and whose
 * cached Google issuer is replaced under a mutex.
 */
#include "relay/sso.h"

#include <algorithm>
#include <chrono>

#include "base/encoding.h"
#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/url.h"
#include "http/cookie.h"
#include "http/date.h"
#include "http/form.h"
#include "http/serve_mux.h"
#include "net/blocking.h"
#include "platform/jwt/jwt.h"
#include "platform/outbound/client.h"
#include "relay/edge_crypto.h"
#include "relay/relay.h"

namespace zolmer::relay {
namespace {

// The associated data of sealed states: names what they are and their version, so no other
// sealed value of the relay can pass for one. 24 bytes.
constexpr std::string_view kStateAAD = "zolmer-edge-sso-state-v1";
static_assert(kStateAAD.size() == 24);

// SealState puts this many nonce bytes in front of the ciphertext and OpenState cuts at the same
// place, so changing it makes states already handed out unreadable.
constexpr std::size_t kNonceSize = 12;
// Bounds each outbound call separately, so a sign-in that makes several calls can take longer in
// total.
constexpr auto kOutboundTimeout = std::chrono::seconds(12);
constexpr std::size_t kMaxProviderAnswer = 1 << 20;
// A key set is fetched again for an unknown key at most this often (providers rotate keys).
constexpr auto kKeyRefreshInterval = std::chrono::seconds(60);

const base::Error kRejected = base::Error::New("identity provider rejected token exchange");
const base::Error kBadTokenResponse = base::Error::New("bad token response");

// Drops the fraction of a second, giving the unit in which the expiry times of cookies and states
// are stored and compared.
std::int64_t UnixSeconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Gives 43 characters for 32 random bytes, which is the shortest verifier PKCE accepts. The result
// is empty when there is no randomness, so callers must check before using it.
std::string OpaqueValue() {
  auto b = base::RandomBytes(32);
  return b ? base::Base64URLRaw(*b) : std::string();
}

std::optional<std::string> DecodeRaw(std::string_view text) {
  auto d = base::Base64Decode(text, base::Base64Alphabet::kURL, false);
  if (!d) return std::nullopt;
  return std::move(*d);
}

// key=value pairs joined by "&", in key order.
std::string EncodeForm(std::vector<std::pair<std::string, std::string>> pairs) {
  // Pairs with the same key keep the order they were given in.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out.append(base::QueryEscape(k)).append("=").append(base::QueryEscape(v));
  }
  return out;
}

net::Task<void> Forbidden(http::ResponseWriter& w, std::string_view email) {
  co_await http::Error(w,
                       "Signed in as " + std::string(email) +
                           ", but this account isn't allowed to access this service.",
                       403);
}

// Arrays, strings and numbers count as failures too, so the field readers below start from an
// object.
std::optional<base::Json> ParseObject(std::string_view text) {
  auto j = base::JsonParse(text);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

}  // namespace

// Both sides are trimmed and lowercased before comparing. The empty address is refused before the
// empty list is looked at, so "admit everyone" still needs some address.
bool EmailAllowed(std::string_view email, const std::vector<std::string>& allowed) {
  const std::string e = base::ToLowerASCII(base::TrimSpace(email));
  if (e.empty()) return false;
  if (allowed.empty()) return true;
  const auto at = e.rfind('@');
  const std::string domain = at == std::string::npos ? std::string() : e.substr(at);
  for (const auto& raw : allowed) {
    const std::string entry = base::ToLowerASCII(base::TrimSpace(raw));
    // Blank entries match nobody, and front() below needs a non-empty string. A list holding only
    // blanks isn't an empty list, so it admits no one.
    if (entry.empty()) continue;
    if (entry.front() == '@' ? entry == domain : entry == e) return true;
  }
  return false;
}

std::string SafeReturnPath(std::string_view ret) {
  if (ret.empty() || ret[0] != '/') return "/";
  // A path starting with "//" names another host in a browser, and browsers read "\" as "/" there.
  if (ret.size() > 1 && (ret[1] == '/' || ret[1] == '\\')) return "/";
  // Browsers drop tabs and line breaks inside URLs, which could turn "/\t/x" into "//x".
  for (char c : ret) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative and be refused
    // as a control character.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "/";
  }
  return std::string(ret);
}

// One fetched snapshot of the issuer and its keys. It is replaced as a whole and never edited
// after publication, so a thread still verifying with the old one keeps it alive through its
// shared_ptr.
struct EdgeSignOn::GoogleIssuer {
  platform::jwt::ProviderMetadata meta;
  platform::jwt::KeySet keys;
  std::chrono::steady_clock::time_point fetched;
};

EdgeSignOn::EdgeSignOn(SSOOptions options) : options_(std::move(options)) {}
EdgeSignOn::~EdgeSignOn() = default;

// The name matches in any case. The oidc flag decides whether SSOGate sends a nonce; an unknown
// name gives nothing, which both handlers answer with a 500.
std::optional<SSOProvider> EdgeSignOn::ProviderFor(std::string_view name) const {
  const std::string n = base::ToLowerASCII(name);
  if (n == "github") {
    return SSOProvider{options_.github_authorize, options_.github_token, "read:user user:email",
                       false};
  }
  if (n == "google") {
    return SSOProvider{options_.google_authorize, options_.google_token, "openid email", true};
  }
  return std::nullopt;
}

// Takes the first non-empty source: the options, then the environment, then 32 random bytes. A
// random key lasts only as long as this object, so after a restart earlier cookies and pending
// states no longer verify. Since the string doesn't change after the first call, the returned
// reference can be read from several threads.
const std::string& EdgeSignOn::Secret() {
  std::call_once(secret_once_, [this] {
    if (options_.secret && !options_.secret->empty()) {
      secret_ = *options_.secret;
      return;
    }
    secret_ = base::Getenv("ZOLMER_SSO_SECRET");
    if (!secret_.empty()) return;
    auto random = base::RandomBytes(32);
    if (random) {
      secret_ = std::move(*random);
    } else {
      // Without a key nothing can be signed safely: every state and cookie fails to verify.
      base::LogLine("relay: WARNING sso: no random source for the sign-on key");
    }
  });
  return secret_;
}

// The MAC covers the JSON bytes themselves, not their base64 text. Renaming a key here must be
// matched in VerifySession, and cookies already issued would lose that field.
std::string EdgeSignOn::SignSession(const SSOSession& s) {
  base::OrderedJson j;
  j["e"] = s.email;
  j["r"] = s.route;
  j["x"] = s.exp;
  const std::string payload = base::JsonEncode(j);
  return base::Base64URLRaw(payload) + "." +
         base::Base64URLRaw(HmacSum(Hash::kSHA256, Secret(), payload));
}

// Proves only that the token was signed with this key. Expiry and route are left to the caller, as
// SSOGate does.
std::optional<SSOSession> EdgeSignOn::VerifySession(std::string_view token) {
  // The base64url alphabet has no dot, so the first one ends the payload. A later dot falls into
  // the MAC part and makes the token fail.
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto payload = DecodeRaw(token.substr(0, dot));
  auto mac = DecodeRaw(token.substr(dot + 1));
  if (!payload || !mac || Secret().empty()) return std::nullopt;
  // Runs before parsing, so only JSON signed with this key is read. The constant-time comparison
  // doesn't reveal through its duration how many leading bytes matched.
  if (!base::ConstantTimeEqual(*mac, HmacSum(Hash::kSHA256, Secret(), *payload))) {
    return std::nullopt;
  }
  auto j = ParseObject(*payload);
  if (!j) return std::nullopt;
  SSOSession s;
  base::JsonFields f(*j, "relay.ssoSession");
  f.String("e", s.email);
  f.String("r", s.route);
  f.Int("x", s.exp);
  if (f.error()) return std::nullopt;
  return s;
}

// The text is base64url of the nonce followed by the sealed JSON. Hashing the key gives AES-256
// its 32 bytes whatever the length of the configured secret.
base::Result<std::string> EdgeSignOn::SealState(const SSOLoginState& s) {
  if (Secret().empty()) return base::Fail("sso: no sign-on key");
  base::OrderedJson j;
  j["r"] = s.route;
  j["h"] = s.host;
  j["u"] = s.ret;
  j["v"] = s.verifier;
  j["n"] = s.nonce;
  j["x"] = s.exp;
  // GCM needs a different nonce for each message under one key, so this must stay fresh for each
  // state.
  auto nonce = base::RandomBytes(kNonceSize);
  if (!nonce) return base::Fail(nonce.error());
  auto sealed = SealAESGCM(Sha256(Secret()), *nonce, base::JsonEncode(j), kStateAAD);
  if (!sealed) return base::Fail(sealed.error());
  return base::Base64URLRaw(*nonce + *sealed);
}

// Reverses SealState and gives nothing for altered text, another key or other associated data. It
// doesn't look at the expiry time; HandleSSOCallback does.
std::optional<SSOLoginState> EdgeSignOn::OpenState(std::string_view text) {
  auto raw = DecodeRaw(text);
  // The size check must come before the cut below, because substr throws when its start lies past
  // the end, as it would with 11 bytes.
  if (!raw || raw->size() < kNonceSize || Secret().empty()) return std::nullopt;
  const std::string_view all(*raw);
  auto plain =
      OpenAESGCM(Sha256(Secret()), all.substr(0, kNonceSize), all.substr(kNonceSize), kStateAAD);
  if (!plain) return std::nullopt;
  auto j = ParseObject(*plain);
  if (!j) return std::nullopt;
  SSOLoginState s;
  base::JsonFields f(*j, "relay.ssoState");
  f.String("r", s.route);
  f.String("h", s.host);
  f.String("u", s.ret);
  f.String("v", s.verifier);
  f.String("n", s.nonce);
  f.Int("x", s.exp);
  if (f.error()) return std::nullopt;
  return s;
}

// Prefers the client given in the options. Otherwise it builds one that refuses the addresses
// UnsafeProviderIP picks out and caps answers at 1 MiB. call_once lets blocking-pool threads
// arrive here together and share one client.
platform::outbound::Client& EdgeSignOn::client() {
  std::call_once(client_once_, [this] {
    if (options_.client) {
      client_ = options_.client;
      return;
    }
    platform::outbound::ClientOptions o;
    o.refuse = platform::outbound::UnsafeProviderIP;
    o.refused_text = "identity provider resolved to a refused address";
    o.unresolved_text = "identity provider did not resolve";
    o.timeout = kOutboundTimeout;
    o.max_body = kMaxProviderAnswer;
    client_ = platform::outbound::NewClient(std::move(o));
  });
  return *client_;
}

// The provider is held by reference across the await, so the caller must keep it alive until the
// task ends; the other arguments are copied into the coroutine.
net::Task<base::Result<std::pair<std::string, std::string>>> EdgeSignOn::Exchange(
    const SSOProvider& provider, std::string code, std::string redirect_uri, std::string verifier,
    OIDCPolicy policy) {
  platform::outbound::Request req;
  req.method = "POST";
  req.url = provider.token;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"}};
  // The code is accepted only with the redirect_uri sent when sign-in began and the verifier whose
  // hash was the code_challenge, so both come from the sealed state.
  req.body = EncodeForm({{"client_id", policy.client_id},
                         {"client_secret", policy.client_secret},
                         {"code", code},
                         {"code_verifier", verifier},
                         {"grant_type", "authorization_code"},
                         {"redirect_uri", redirect_uri}});
  platform::outbound::Client& c = client();
  // Do blocks its thread, so it runs through net::Blocking. The request and client are captured by
  // reference and stay valid because this coroutine waits for the call.
  auto res = co_await net::Blocking(
      [&c, &req] { return c.Do(base::Context().WithTimeout(kOutboundTimeout), req); });
  if (!res) co_return base::Fail(res.error());
  if (res->status < 200 || res->status > 299) co_return base::Fail(kRejected);
  auto j = ParseObject(res->body);
  if (!j) co_return base::Fail(kBadTokenResponse);
  std::string access, id;
  base::JsonFields f(*j, "relay.tokenResponse");
  f.String("access_token", access);
  f.String("id_token", id);
  // The ID token may be empty at this point, since GitHub sign-in doesn't use one;
  // VerifiedGoogleEmail refuses an empty one.
  if (f.error() || access.empty()) co_return base::Fail(kBadTokenResponse);
  co_return std::pair{std::move(access), std::move(id)};
}

// GitHub is asked for the address with the access token, while for Google it is read from the ID
// token. An empty result stands for any failure, so the caller can't tell the causes apart.
net::Task<std::string> EdgeSignOn::Email(std::string provider, std::string client_id,
                                         std::string access_token, std::string id_token,
                                         std::string nonce, base::Time now) {
  const std::string p = base::ToLowerASCII(provider);
  if (p == "github") {
    co_return co_await net::Blocking([&] { return GithubPrimaryEmail(access_token); });
  }
  if (p == "google") {
    co_return co_await net::Blocking(
        [&] { return VerifiedGoogleEmail(client_id, id_token, nonce, now); });
  }
  co_return std::string();
}

// Returns the verified primary address as soon as it is met, else the first verified one. With an
// unverified primary a, then verified b and c, the result is b.
std::string EdgeSignOn::GithubPrimaryEmail(const std::string& access_token) {
  platform::outbound::Request req;
  req.url = options_.github_emails;
  req.headers = {{"Authorization", "Bearer " + access_token},
                 {"Accept", "application/vnd.github+json"}};
  auto res = client().Do(base::Context().WithTimeout(kOutboundTimeout), req);
  if (!res || res->status < 200 || res->status > 299) return {};
  auto j = base::JsonParse(res->body);
  if (!j || !j->is_array()) return {};
  std::string first_verified;
  for (const auto& item : *j) {
    if (!item.is_object()) return {};
    std::string email;
    bool primary = false, verified = false;
    base::JsonFields f(item, "relay.githubEmail");
    f.String("email", email);
    f.Bool("primary", primary);
    f.Bool("verified", verified);
    // A malformed entry gives up on the whole answer, even if a verified address was already
    // noted.
    if (f.error()) return {};
    if (!verified || email.empty()) continue;
    if (primary) return email;
    if (first_verified.empty()) first_verified = email;
  }
  return first_verified;
}

// Returns the cached issuer, fetching it when there is none or when a refresh is due. If any step
// of the fetch fails, the previous snapshot is returned, which is null before the first success.
std::shared_ptr<const EdgeSignOn::GoogleIssuer> EdgeSignOn::Issuer(bool refresh) {
  // Held during the fetch, so callers arriving together wait for one download instead of each
  // starting their own.
  std::lock_guard lock(issuer_mu_);
  const auto now = std::chrono::steady_clock::now();
  // The time is read after the lock is taken, so a caller that waited for another's refresh
  // normally finds it under 60 seconds old and uses it.
  if (issuer_ && (!refresh || now - issuer_->fetched < kKeyRefreshInterval)) return issuer_;
  auto get = [this](const std::string& url) -> std::optional<std::string> {
    platform::outbound::Request req;
    req.url = url;
    req.headers = {{"Accept", "application/json"}};
    auto res = client().Do(base::Context().WithTimeout(kOutboundTimeout), req);
    // A truncated body is refused because a cut document can't be relied on to be complete.
    if (!res || res->status != 200 || res->truncated) return std::nullopt;
    return std::move(res->body);
  };
  auto doc = get(platform::jwt::DiscoveryURL(options_.google_issuer));
  if (!doc) return issuer_;
  auto meta = platform::jwt::ParseDiscovery(*doc, options_.google_issuer);
  if (!meta) return issuer_;
  auto jwks = get(meta->jwks_uri);
  if (!jwks) return issuer_;
  auto keys = platform::jwt::KeySet::Parse(*jwks);
  if (!keys) return issuer_;
  auto fresh = std::make_shared<GoogleIssuer>();
  fresh->meta = std::move(*meta);
  fresh->keys = std::move(*keys);
  // Set only on success, so a failed refresh doesn't delay the next attempt.
  fresh->fetched = now;
  issuer_ = std::move(fresh);
  return issuer_;
}

std::string EdgeSignOn::VerifiedGoogleEmail(const std::string& client_id,
                                            const std::string& id_token, const std::string& nonce,
                                            base::Time now) {
  // Stops before any fetch when there is no token to check or no nonce to tie it to this attempt.
  if (id_token.empty() || nonce.empty()) return {};
  auto issuer = Issuer(false);
  if (!issuer) return {};
  platform::jwt::VerifyOptions o;
  o.issuer = issuer->meta.issuer;
  o.audience = client_id;
  o.now = now;
  o.nonce = nonce;
  auto token = platform::jwt::Verify(id_token, issuer->keys, o);
  // An unknown key may mean Google has rotated its keys, so the set is refreshed and the token
  // tried once more. Getting the same snapshot back means nothing changed, and the second check is
  // skipped.
  if (!token && token.error().Is(platform::jwt::kNoMatchingKey)) {
    if (auto again = Issuer(true); again && again != issuer) {
      token = platform::jwt::Verify(id_token, again->keys, o);
    }
  }
  if (!token) return {};
  auto claims = ParseObject(token->claims_json);
  if (!claims) return {};
  std::string email;
  bool verified = false;
  base::JsonFields f(*claims, "relay.googleClaims");
  f.String("email", email);
  f.Bool("email_verified", verified);
  // An address Google hasn't marked as verified counts as no address.
  if (f.error() || !verified) return {};
  return email;
}

// Returns true only for a good cookie. On false the response is already written, so the caller
// must not write another.
net::Task<bool> SSOGate(Relay& relay, http::ResponseWriter& w, http::Request& r,
                        const std::string& name, const OIDCPolicy& oidc) {
  EdgeSignOn& sso = relay.sign_on();
  const std::int64_t now = UnixSeconds(relay.Now());
  if (auto cookie = http::FirstCookie(r.header, kSSOCookie)) {
    auto s = sso.VerifySession(*cookie);
    // The cookie must name this route, so one issued for another route leads to a new sign-in. A
    // cookie whose expiry equals the current second has already expired.
    if (s && s->route == name && s->exp > now) {
      // The list is checked on each request, so removing an address takes effect before its cookie
      // runs out. Such a browser gets a 403, not another trip to the provider.
      if (EmailAllowed(s->email, oidc.allowed)) co_return true;
      co_await Forbidden(w, s->email);
      co_return false;
    }
  }
  const auto provider = sso.ProviderFor(oidc.provider);
  if (!provider) {
    co_await http::Error(w, "sso misconfigured", 500);
    co_return false;
  }
  const std::string callback = "https://" + r.host + std::string(kSSOCallbackPath);
  const std::string verifier = OpaqueValue();
  const std::string nonce = OpaqueValue();
  if (verifier.empty() || nonce.empty()) {
    co_await http::Error(w, "sso unavailable", 503);
    co_return false;
  }
  // The state carries all the callback needs, including the host from which it rebuilds the same
  // redirect_uri. It stays usable for 600 seconds.
  auto state =
      sso.SealState({name, r.host, r.RequestURI(), verifier, nonce, now + kSSOStateSeconds});
  if (!state) {
    co_await http::Error(w, "sso unavailable", 503);
    co_return false;
  }
  // Only the hash of the verifier is sent openly; the verifier itself travels inside the sealed
  // state.
  std::vector<std::pair<std::string, std::string>> q = {
      {"client_id", oidc.client_id},
      {"code_challenge", base::Base64URLRaw(Sha256(verifier))},
      {"code_challenge_method", "S256"},
      {"redirect_uri", callback},
      {"response_type", "code"},
      {"scope", provider->scope},
      {"state", *state}};
  // The nonce is sealed for both providers, because the callback refuses a state without one, but
  // only an OpenID Connect provider is sent it.
  if (provider->oidc) q.emplace_back("nonce", nonce);
  const http::Handler redirect =
      http::RedirectHandler(provider->authorize + "?" + EncodeForm(std::move(q)), 302);
  co_await redirect(r, w);
  co_return false;
}

// Each check answers and returns on failure, so the cookie is set only after the state, policy,
// exchange and address have all passed.
net::Task<void> HandleSSOCallback(Relay& relay, http::Request& r, http::ResponseWriter& w) {
  EdgeSignOn& sso = relay.sign_on();
  const std::int64_t now = UnixSeconds(relay.Now());
  const auto state = sso.OpenState(http::FirstQueryValue(r.raw_query, "state"));
  if (!state || state->exp <= now || state->verifier.empty() || state->nonce.empty()) {
    co_await http::Error(w, "sso: invalid or expired login state \u2014 try again", 400);
    co_return;
  }
  const std::string code = http::FirstQueryValue(r.raw_query, "code");
  if (code.empty()) {
    co_await http::Error(w, "sso: no authorization code", 400);
    co_return;
  }
  PolicyProvider* policies = relay.policy_provider();
  if (policies == nullptr) {
    co_await http::Error(w, "sso: unavailable", 500);
    co_return;
  }
  // The policy is loaded anew for the route in the state, so protection switched off or an allow
  // list changed during sign-in counts here.
  const std::shared_ptr<const Policy> policy = co_await policies->PolicyFor(state->route);
  if (!policy || !policy->oidc.on()) {
    co_await http::Error(w, "sso: route not protected", 400);
    co_return;
  }
  const OIDCPolicy& oidc = policy->oidc;
  const auto provider = sso.ProviderFor(oidc.provider);
  if (!provider) {
    co_await http::Error(w, "sso misconfigured", 500);
    co_return;
  }
  auto tokens = co_await sso.Exchange(*provider, code,
                                      "https://" + state->host + std::string(kSSOCallbackPath),
                                      state->verifier, oidc);
  if (!tokens) {
    base::Logf("relay: sso token exchange for {} failed: {}", base::Quote(state->route),
               tokens.error().message());
    co_await http::Error(w, "sso: token exchange failed", 502);
    co_return;
  }
  const std::string email =
      co_await sso.Email(oidc.provider, oidc.client_id, tokens->first, tokens->second, state->nonce,
                         base::Time::FromSystem(relay.Now()));
  if (email.empty()) {
    co_await http::Error(w, "sso: could not read your email from the provider", 502);
    co_return;
  }
  if (!EmailAllowed(email, oidc.allowed)) {
    co_await Forbidden(w, email);
    co_return;
  }
  // Counted from the time read on entry: 1,700,000,000 gives 1,700,043,200, twelve hours later.
  // The same number goes into the signed token and the cookie's Expires, so browser and relay
  // agree.
  const std::int64_t exp = now + kSSOSessionSeconds;
  const std::string token =
      sso.SignSession({base::ToLowerASCII(base::TrimSpace(email)), state->route, exp});
  // The token holds only base64url characters and a dot, so it needs no quoting. Lax lets the
  // browser send the cookie when a link on another site leads here, which Strict would prevent.
  w.header().Add("Set-Cookie", std::string(kSSOCookie) + "=" + token + "; Path=/; Expires=" +
                                   http::HTTPDate(exp) + "; HttpOnly; Secure; SameSite=Lax");
  // Sealing shows that the path is unchanged, not that it is local: the original request URI may
  // itself have begun with "//", so it is filtered here.
  const http::Handler redirect = http::RedirectHandler(SafeReturnPath(state->ret), 302);
  co_await redirect(r, w);
}

}  // namespace zolmer::relay
