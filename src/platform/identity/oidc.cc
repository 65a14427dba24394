/*
 * Signs people in through a workspace's own OpenID Connect provider, in two steps joined by a
 * stored one-time ceremony. Begin discovers the provider, stores digests of a fresh state and
 * nonce along with the PKCE verifier, and returns the authorization URL. Finish takes the state
 * and code from the callback, spends the ceremony, reloads the settings, discovers the provider
 * again, exchanges the code and checks the ID token down to the email domain. Nothing is kept in
 * the service between the steps, so whatever Finish needs from Begin has to be in the ceremony.
 */
#include "platform/identity/oidc.h"

#include <openssl/sha.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/json.h"
#include "base/netip.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/identity/secrets.h"
#include "platform/identity/service.h"
#include "platform/jwt/jwt.h"

namespace zolmer::platform::identity {

const base::Error kInvalidOIDCConfig = base::Error::New("identity: invalid OIDC configuration");
const base::Error kInvalidOIDCState = base::Error::New("identity: invalid or expired OIDC state");
const base::Error kUntrustedOIDCClaims =
    base::Error::New("identity: untrusted OIDC identity claims");
const base::Error kEmailDomainNotAllowed =
    base::Error::New("identity: email domain is not allowed");

namespace {

using namespace std::chrono_literals;

constexpr auto kCeremonyLifetime = 10min;
// Used twice: as the timeout of the default client, and as the limit of the context that the calls
// of one Begin or Finish share.
constexpr auto kProviderTimeout = 10s;
// 1,048,576 bytes. It is set on the client from NewProviderClient; an injected client brings its
// own limit.
constexpr std::size_t kMaxProviderAnswer = 1 << 20;

// Whether text is an absolute URL usable for the provider or the callback: https, or http on a
// loopback host; a host; and, when strict, no query or fragment.
bool SecureURL(std::string_view text, bool strict) {
  // Searches the raw text, so a bare "?" or "#" with nothing after it is refused too.
  if (strict && text.find_first_of("?#") != std::string_view::npos) return false;
  auto u = base::ParseURL(text);
  if (!u || u->Hostname().empty()) return false;
  return u->scheme == "https" || (u->scheme == "http" && IsLoopbackHost(u->Hostname()));
}

// Encodes fields in the order given, for both the authorization query and the token request body:
// {a, 1}, {b, 2} becomes "a=1&b=2". Names and values are escaped, so a "&" inside a value cannot
// start a new field.
std::string Form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += base::QueryEscape(k) + "=" + base::QueryEscape(v);
  }
  return out;
}

// The PKCE "S256" challenge: SHA-256 of the verifier text, not of the random bytes behind it, in
// unpadded base64url. The 32-byte digest becomes 43 characters.
std::string S256(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base::Base64URLRaw(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

base::Error DiscoveryError(std::string_view detail) {
  return base::Error::New("identity: OIDC discovery: " + std::string(detail));
}

// A provider answer read whole, or why not.
base::Result<std::string> Fetch(const base::Context& ctx, outbound::Client& client,
                                const outbound::Request& request) {
  auto resp = client.Do(ctx, request);
  if (!resp) return base::Fail(resp.error());
  // Anything outside 200 to 299 is a failure, a redirect answer included, and its body is not
  // used.
  if (resp->status < 200 || resp->status > 299) {
    return base::Fail(request.url + " returned HTTP " + std::to_string(resp->status));
  }
  // A cut-off body is refused here, so that a partial document never reaches a parser.
  if (resp->truncated) return base::Fail(request.url + ": answer too large");
  if (resp->body_error) return base::Fail(*resp->body_error);
  return std::move(resp->body);
}

// The provider's metadata from its discovery document. The configured issuer is stored without
// a trailing "/", which some providers' issuers carry: either spelling is accepted and the
// provider's own is used from then on.
base::Result<jwt::ProviderMetadata> Discover(const base::Context& ctx, outbound::Client& client,
                                             std::string_view issuer) {
  const std::string url = jwt::DiscoveryURL(issuer);
  auto body = Fetch(ctx, client,
                    outbound::Request{.url = url, .headers = {{"Accept", "application/json"}}});
  if (!body)
    return base::Fail(
        base::Error::Wrap(DiscoveryError(body.error().message()).message(), body.error()));
  auto meta = jwt::ParseDiscovery(*body, issuer);
  // The second attempt parses the same body again without another request. It runs only when the
  // document itself was refused, and the one difference it can make up for is a trailing "/" on
  // the issuer.
  if (!meta && meta.error().Is(jwt::kInvalidDiscovery) && !issuer.ends_with('/')) {
    meta = jwt::ParseDiscovery(*body, std::string(issuer) + "/");
  }
  if (!meta) {
    return base::Fail(
        base::Error::Wrap(DiscoveryError(meta.error().message()).message(), meta.error()));
  }
  // The client secret goes to the token endpoint: never over plain HTTP to another machine.
  for (const std::string* endpoint :
       {&meta->authorization_endpoint, &meta->token_endpoint, &meta->jwks_uri}) {
    // Not strict, because a provider endpoint may carry its own query; Begin allows for that when
    // it appends parameters.
    if (!SecureURL(*endpoint, false)) {
      return base::Fail(DiscoveryError("provider endpoint " + *endpoint + " is not https"));
    }
  }
  return meta;
}

// The defaults are what absent claims leave behind. Finish refuses an empty subject and an
// unverified email, so a token that omits either claim fails.
struct ParsedClaims {
  std::string subject;
  std::string email;
  bool email_verified = false;
  std::string nonce;
};

// The claims Finish reads, strictly typed: a claim of another type is a decoding error.
std::optional<ParsedClaims> ReadClaims(std::string_view json) {
  auto doc = base::JsonParse(json);
  if (!doc || !doc->is_object()) return std::nullopt;
  ParsedClaims out;
  auto text = [&](const char* key, std::string& into) {
    auto it = doc->find(key);
    // Absent and null are treated alike and keep the default; only a value of another type fails
    // the whole read.
    if (it == doc->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  if (!text("sub", out.subject) || !text("email", out.email) || !text("nonce", out.nonce)) {
    return std::nullopt;
  }
  if (auto it = doc->find("email_verified"); it != doc->end() && !it->is_null()) {
    // The string "true" is not accepted as a boolean: it makes ReadClaims return nothing, and
    // Finish refuses the token.
    if (!it->is_boolean()) return std::nullopt;
    out.email_verified = it->get<bool>();
  }
  return out;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (base::EqualFoldASCII(host, "localhost")) return true;
  auto ip = base::IPAddr::Parse(host);
  // Unmap turns an IPv4-mapped IPv6 address into plain IPv4 first, so a loopback address written
  // that way is recognised. Names other than "localhost" are not looked up.
  return ip.has_value() && ip->Unmap().IsLoopback();
}

std::vector<std::string> NormalizeDomains(const std::vector<std::string>& domains) {
  std::vector<std::string> out;
  for (const auto& entry : domains) {
    std::string d = base::ToLowerASCII(base::TrimSpace(entry));
    // One "@" is dropped before the character check, so " @Example.COM " becomes "example.com",
    // while "@@example.com" still holds an "@" and is skipped.
    if (d.starts_with('@')) d.erase(0, 1);
    if (d.empty() || d.find_first_of("@/ :") != std::string::npos ||
        d.find('.') == std::string::npos) {
      continue;
    }
    bool blank = false;
    // The check above catches a plain space; this one also catches tabs and other blanks inside
    // the entry.
    for (char c : d) blank = blank || base::IsSpace(static_cast<unsigned char>(c));
    if (blank) continue;
    // Compared after normalising, so "Example.com" and "@example.com" count as one domain.
    if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(std::move(d));
  }
  return out;
}

bool DomainAllowed(std::string_view domain, const std::vector<std::string>& allowed) {
  const std::string d = base::ToLowerASCII(base::TrimSpace(domain));
  bool found = false;
  // The comparison stands left of "||" so that it runs for each entry even after a match; swapping
  // the operands would end the comparisons early and let timing depend on the position of the
  // match.
  for (const auto& a : NormalizeDomains(allowed)) found = base::ConstantTimeEqual(d, a) || found;
  return found;
}

std::string NormalizeIssuer(std::string_view issuer) {
  issuer = base::TrimSpace(issuer);
  while (!issuer.empty() && issuer.back() == '/') issuer.remove_suffix(1);
  return std::string(issuer);
}

base::Result<void> CheckOIDCCeremony(const OIDCCeremony& c, base::Time now) {
  // An expiry equal to now already counts as expired. The redirect URI is not among the required
  // fields.
  if (c.state_hash.empty() || c.account_id.empty() || c.nonce_hash.empty() || c.verifier.empty() ||
      !c.expires_at.After(now)) {
    return base::Fail(kInvalidOIDCState);
  }
  return {};
}

base::Result<void> OrganizationOIDCConfig::Validate() const {
  const std::string_view iss = base::TrimSpace(issuer);
  if (!SecureURL(iss, true)) return base::Fail(kInvalidOIDCConfig);
  if (base::TrimSpace(client_id).empty() || base::TrimSpace(client_secret).empty()) {
    return base::Fail(kInvalidOIDCConfig);
  }
  // Looks at the usable entries, not the raw list: {"@", "localhost"} is not empty but yields no
  // domain, so it fails. The enabled flag is left to Begin and Finish, which lets a disabled
  // configuration be valid.
  if (NormalizeDomains(allowed_domains).empty()) return base::Fail(kInvalidOIDCConfig);
  return {};
}

std::shared_ptr<outbound::Client> NewProviderClient(outbound::ResolveFunc resolve) {
  outbound::ClientOptions options;
  options.refuse = outbound::UnsafeProviderIP;
  options.refused_text = "sign-on provider resolved to a link-local or reserved address";
  options.unresolved_text = "sign-on provider did not resolve";
  options.resolve = std::move(resolve);
  options.timeout = kProviderTimeout;
  options.max_body = kMaxProviderAnswer;
  return outbound::NewClient(std::move(options));
}

base::Result<std::string> OIDCService::Begin(const base::Context& ctx,
                                             std::string_view redirect_uri,
                                             const OrganizationOIDCConfig& config) const {
  if (!config.enabled || !config.Validate() || !SecureURL(redirect_uri, false)) {
    return base::Fail(kInvalidOIDCConfig);
  }
  if (repository == nullptr) return base::Fail(kInvalidOIDCConfig);
  const auto client = http_client != nullptr ? http_client : NewProviderClient();
  const base::Context pctx = ctx.WithTimeout(kProviderTimeout);
  // Discovery comes before anything is stored, so an unreachable provider leaves no ceremony
  // behind.
  auto meta = Discover(pctx, *client, NormalizeIssuer(config.issuer));
  if (!meta) return base::Fail(meta.error());

  // State and nonce each come as a token and its digest. The tokens go out in the URL while the
  // ceremony keeps the digests, so stored data alone does not reveal a live state or nonce.
  auto state = NewOpaqueToken("");
  if (!state) return base::Fail(state.error());
  auto nonce = NewOpaqueToken("");
  if (!nonce) return base::Fail(nonce.error());
  // 32 random bytes give a 43-character verifier, the shortest length PKCE allows. It is stored as
  // it is because Finish has to send the original; the URL carries only its S256 challenge.
  auto verifier_bytes = base::RandomBytes(32);
  if (!verifier_bytes) return base::Fail(verifier_bytes.error());
  const std::string verifier = base::Base64URLRaw(*verifier_bytes);

  OIDCCeremony ceremony{.state_hash = state->digest,
                        .account_id = config.account_id,
                        .nonce_hash = nonce->digest,
                        .verifier = verifier,
                        .redirect_uri = std::string(redirect_uri),
                        .expires_at = base::NowFrom(now) + kCeremonyLifetime};
  // Stored before the URL is handed out, because the callback can succeed only if its state is
  // already known.
  if (auto ok = repository->PutOIDCCeremony(ceremony); !ok) return base::Fail(ok.error());

  // Parameters in key order, as form encoders write them.
  const std::string query = Form({{"client_id", std::string(base::TrimSpace(config.client_id))},
                                  {"code_challenge", S256(verifier)},
                                  {"code_challenge_method", "S256"},
                                  {"nonce", nonce->token},
                                  {"redirect_uri", std::string(redirect_uri)},
                                  {"response_type", "code"},
                                  {"scope", "openid email profile"},
                                  {"state", state->token}});
  const std::string& endpoint = meta->authorization_endpoint;
  // An endpoint that already has a query gets "&" instead of a second "?".
  return endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") + query;
}

base::Result<OIDCIdentity> OIDCService::Finish(const base::Context& ctx, std::string_view state,
                                               std::string_view code) const {
  // An empty state or code is turned away before the repository is touched, so such a callback
  // does not use up the ceremony.
  if (state.empty() || code.empty() || repository == nullptr) return base::Fail(kInvalidOIDCState);
  const base::Time at = base::NowFrom(now);
  auto ceremony = repository->ConsumeOIDCCeremony(HashOpaqueToken(state), at);
  // Whatever the repository reports, a store failure included, the caller sees the same state
  // error.
  if (!ceremony) return base::Fail(kInvalidOIDCState);
  // The ceremony is spent from here on, whatever happens next.
  auto config = repository->OrganizationOIDC(ceremony->account_id);
  // Settings are read afresh, not carried over from Begin, so a workspace that disables sign-on
  // meanwhile stops the attempts already under way.
  if (!config || !config->enabled || !config->Validate()) return base::Fail(kInvalidOIDCConfig);

  const auto client = http_client != nullptr ? http_client : NewProviderClient();
  const base::Context pctx = ctx.WithTimeout(kProviderTimeout);
  auto meta = Discover(pctx, *client, NormalizeIssuer(config->issuer));
  if (!meta) return base::Fail(meta.error());

  const std::string client_id(base::TrimSpace(config->client_id));
  // OAuth requires the redirect URI to be the one sent in the authorization request, so it comes
  // from the ceremony. The verifier lets the provider check that this exchange belongs to the
  // challenge sent by Begin.
  std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "authorization_code"},
                                                           {"code", std::string(code)},
                                                           {"redirect_uri", ceremony->redirect_uri},
                                                           {"code_verifier", ceremony->verifier}};
  outbound::Request exchange{.method = "POST",
                             .url = meta->token_endpoint,
                             .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                                         {"Accept", "application/json"}}};
  // HTTP Basic is the default way to authenticate a client; a provider that publishes only
  // client_secret_post gets the credentials in the form.
  const auto& methods = meta->token_endpoint_auth_methods;
  // True only when the provider lists client_secret_post and not client_secret_basic. An empty
  // list, or one naming both, uses the Basic header.
  const bool post_only =
      std::find(methods.begin(), methods.end(), "client_secret_post") != methods.end() &&
      std::find(methods.begin(), methods.end(), "client_secret_basic") == methods.end();
  if (post_only) {
    form.emplace_back("client_id", client_id);
    form.emplace_back("client_secret", config->client_secret);
  } else {
    // OAuth form-encodes the id and the secret before joining them, so a ":" inside the client id
    // is not taken for the separator.
    exchange.headers.push_back(
        {"Authorization", "Basic " + base::Base64Encode(base::QueryEscape(client_id) + ":" +
                                                        base::QueryEscape(config->client_secret))});
  }
  exchange.body = Form(form);
  auto token_body = Fetch(pctx, *client, exchange);
  // From the exchange up to the nonce check, failures are reported as one fixed error and the
  // provider's own message is dropped.
  if (!token_body) return base::Fail(kUntrustedOIDCClaims);
  auto token_doc = base::JsonParse(*token_body);
  if (!token_doc || !token_doc->is_object()) return base::Fail(kUntrustedOIDCClaims);
  auto id_token = token_doc->find("id_token");
  if (id_token == token_doc->end() || !id_token->is_string() ||
      id_token->get<std::string>().empty()) {
    return base::Fail(kUntrustedOIDCClaims);
  }

  auto jwks =
      Fetch(pctx, *client,
            outbound::Request{.url = meta->jwks_uri, .headers = {{"Accept", "application/json"}}});
  if (!jwks) return base::Fail(kUntrustedOIDCClaims);
  auto keys = jwt::KeySet::Parse(*jwks);
  if (!keys) return base::Fail(kUntrustedOIDCClaims);
  // The issuer is the spelling from the provider's metadata, which may end in "/" where the stored
  // one does not; checking against the stored form would reject such a provider's tokens. The
  // audience has to be this client's id.
  auto token =
      jwt::Verify(id_token->get<std::string>(), *keys,
                  jwt::VerifyOptions{.issuer = meta->issuer, .audience = client_id, .now = at});
  if (!token) return base::Fail(kUntrustedOIDCClaims);

  auto claims = ReadClaims(token->claims_json);
  if (!claims || claims->subject.empty() || !claims->email_verified) {
    return base::Fail(kUntrustedOIDCClaims);
  }
  // Only the digest of the nonce was stored, so the claim is hashed before comparing. The match
  // ties the token to this ceremony, and a valid token issued for another sign-in fails here.
  if (!base::ConstantTimeEqual(HashOpaqueToken(claims->nonce), ceremony->nonce_hash)) {
    return base::Fail(kUntrustedOIDCClaims);
  }
  const std::string email = base::ToLowerASCII(base::TrimSpace(claims->email));
  const auto at_sign = email.find('@');
  if (at_sign == std::string::npos ||
      !DomainAllowed(std::string_view(email).substr(at_sign + 1), config->allowed_domains)) {
    return base::Fail(kEmailDomainNotAllowed);
  }
  // The subject is returned exactly as the provider sent it, since OpenID Connect subjects are
  // case-sensitive; only the email was lower-cased.
  return OIDCIdentity{config->account_id, claims->subject, email};
}

}  // namespace zolmer::platform::identity
