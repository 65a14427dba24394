/*
 * Obtains a certificate from an ACME certificate authority (CA) by proving control of a name with
 * the tls-alpn-01 challenge. ObtainCertificate drives the flow: it ensures an account, creates an
 * order, has each authorization validated, finalizes the order with the caller's request and
 * downloads the chain. The signed requests go through Post, which draws a nonce, signs, sends and
 * stores the nonce of the reply for a later request. The directory, the account URL and the nonce
 * pool are shared between calls under mu_, which is released before any network traffic;
 * account_mu_ is held across it.
 */
#include "acme/client.h"

#include <algorithm>
#include <condition_variable>
#include <stop_token>

#include "base/encoding.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"

namespace zolmer::acme {
namespace {

constexpr std::string_view kJoseJson = "application/jose+json";
constexpr std::string_view kPemChain = "application/pem-certificate-chain";
constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";
// The count includes the first attempt.
constexpr int kNonceAttempts = 5;
constexpr std::size_t kMaxNonces = 16;
constexpr std::size_t kMaxAuthorizations = 16;
constexpr std::size_t kMaxToken = 256;
constexpr std::size_t kMaxDetail = 300;
// Bounds the polling even when the context has no deadline and the CA never reaches a final state.
constexpr int kMaxPolls = 1000;

// Accepts 1 to max characters of the base64url alphabet, without "=" padding. An empty string
// fails, so an absent value is refused along with a malformed one.
bool Base64UrlText(std::string_view s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// Outside text made short and safe for an error message (and so a log line).
std::string Clean(std::string_view s, std::size_t max = kMaxDetail) {
  // The cut is made before the cleaning, so max counts bytes of the input: of a 500-byte detail,
  // the first 300 are cleaned and "..." is added.
  std::string out = base::TerminalSafe(s.substr(0, max));
  if (s.size() > max) out += "...";
  return out;
}

// A missing key, a value of another type and a non-object all give an empty string, so callers can
// treat them as one case.
std::string Str(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An ACME problem document as an error: "acme: 403 urn:...:unauthorized: detail".
base::Error ProblemError(std::string_view what, long status, const base::Json& problem) {
  // Both fields come from the CA, so each is shortened and cleaned before it enters the message.
  // An empty field is left out along with its separator.
  std::string type = Str(problem, "type");
  std::string detail = Str(problem, "detail");
  std::string text = "acme: " + std::string(what) + ": " + std::to_string(status);
  if (!type.empty()) text += " " + Clean(type, 100);
  if (!detail.empty()) text += ": " + Clean(detail);
  return base::Error::New(text);
}

base::Result<base::Json> ParseObject(std::string_view what, const HttpResponse& r) {
  auto json = base::JsonParse(r.body);
  if (!json || !json->is_object()) {
    return base::Fail("acme: " + std::string(what) + ": the CA answered something other than " +
                      "a JSON object");
  }
  return std::move(*json);
}

// Looks only at the scheme. An empty string fails, so a URL field missing from a reply is caught
// here too.
bool ValidUrl(const std::string& url, bool allow_http) {
  return url.starts_with("https://") || (allow_http && url.starts_with("http://"));
}

}  // namespace

// http_ is set up from options_, since the parameter has been moved from by then. Members are
// initialized in the order of their declaration, so options_ must stay declared before http_.
Client::Client(ClientOptions options, EcKey account_key)
    : options_(std::move(options)),
      key_(std::move(account_key)),
      http_(HttpClientOptions{.ca_file = options_.ca_file, .allow_http = options_.allow_http}) {}

std::string Client::AccountUrl() const {
  std::lock_guard lock(mu_);
  return kid_;
}

base::Result<Client::Directory> Client::GetDirectory(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // The copy is handed out under the lock, so callers can use it without holding mu_.
    if (directory_) return *directory_;
  }
  auto r = http_.Do(ctx, "GET", options_.directory_url);
  if (!r) return base::Fail(r.error());
  if (r->status != 200) {
    return base::Fail("acme: directory " + Clean(options_.directory_url, 200) + ": status " +
                      std::to_string(r->status));
  }
  auto json = ParseObject("directory", *r);
  if (!json) return base::Fail(json.error());
  Directory dir{.new_nonce = Str(*json, "newNonce"),
                .new_account = Str(*json, "newAccount"),
                .new_order = Str(*json, "newOrder")};
  for (const auto* url : {&dir.new_nonce, &dir.new_account, &dir.new_order}) {
    if (!ValidUrl(*url, options_.allow_http)) {
      return base::Fail("acme: directory " + Clean(options_.directory_url, 200) +
                        " lacks the newNonce, newAccount or newOrder URL");
    }
  }
  // A CA that demands external binding is refused before the directory is cached, so the failure
  // comes ahead of any attempt to create an account.
  if (auto meta = json->find("meta"); meta != json->end() && meta->is_object()) {
    if (auto ext = meta->find("externalAccountRequired");
        ext != meta->end() && ext->is_boolean() && ext->get<bool>()) {
      return base::Fail("acme: the CA requires external account binding, which is not supported");
    }
  }
  // The lock was not held during the download, so two threads may both fetch the directory, and
  // the later one overwrites the earlier. Failures are not stored, and the next call tries again.
  std::lock_guard lock(mu_);
  directory_ = dir;
  return dir;
}

void Client::KeepNonce(const std::string& nonce) {
  if (!Base64UrlText(nonce, 256)) return;
  std::lock_guard lock(mu_);
  // The oldest nonce sits at the front, so a seventeenth pushes out the one most likely to have
  // expired.
  if (nonces_.size() >= kMaxNonces) nonces_.erase(nonces_.begin());
  nonces_.push_back(nonce);
}

base::Result<std::string> Client::TakeNonce(const base::Context& ctx, const Directory& dir) {
  {
    std::lock_guard lock(mu_);
    if (!nonces_.empty()) {
      // The newest nonce is taken, and removed under the lock, so that two concurrent requests
      // cannot send the same one.
      std::string n = std::move(nonces_.back());
      nonces_.pop_back();
      return n;
    }
  }
  auto r = http_.Do(ctx, "HEAD", dir.new_nonce);
  if (!r) return base::Fail(r.error());
  if ((r->status != 200 && r->status != 204) || !Base64UrlText(r->replay_nonce, 256)) {
    return base::Fail("acme: new nonce: status " + std::to_string(r->status) +
                      " without a usable Replay-Nonce");
  }
  return r->replay_nonce;
}

base::Result<HttpResponse> Client::Post(const base::Context& ctx, const std::string& url,
                                        std::string_view payload, bool with_jwk,
                                        std::string_view accept) {
  // Many of these URLs come out of the CA's replies, so the scheme is checked before anything is
  // signed or sent. Callers can therefore pass a field that may be empty.
  if (!ValidUrl(url, options_.allow_http)) {
    return base::Fail("acme: the CA named an unusable URL " + base::Quote(Clean(url, 200)));
  }
  auto dir = GetDirectory(ctx);
  if (!dir) return base::Fail(dir.error());
  // An empty kid goes to SignJws when the request creates the account, as there is no account URL
  // to name yet.
  const std::string kid = with_jwk ? std::string() : AccountUrl();
  if (!with_jwk && kid.empty()) return base::Fail("acme: no account");
  for (int attempt = 1;; ++attempt) {
    auto nonce = TakeNonce(ctx, *dir);
    if (!nonce) return base::Fail(nonce.error());
    // The nonce is part of what is signed, so each attempt needs a signature of its own.
    auto jws = SignJws(key_, kid, *nonce, url, payload);
    if (!jws) return base::Fail(jws.error());
    auto r = http_.Do(ctx, "POST", url, *jws, kJoseJson, accept);
    if (!r) return base::Fail(r.error());
    // Done before the status is looked at, because error replies carry nonces too. After a
    // rejected nonce, the retry can then use the one that came with the rejection.
    KeepNonce(r->replay_nonce);
    // Everything below 400 is returned as a reply, so callers that need a particular status check
    // it themselves.
    if (r->status < 400) return r;
    // Read in place: copying a parsed document recurses once per level of nesting, which a
    // deeply nested reply would turn into a stack overflow.
    static const base::Json kNoProblem = base::Json::object();
    auto problem = base::JsonParse(r->body);
    // p refers into problem, or to the static empty object when the body is no JSON object; in
    // that case the message carries just the status.
    const base::Json& p = problem && problem->is_object() ? *problem : kNoProblem;
    // A rejected nonce is the one error the protocol says to retry with a fresh nonce.
    if (Str(p, "type") == kBadNonce && attempt < kNonceAttempts) continue;
    return base::Fail(ProblemError("POST " + Clean(url, 200), r->status, p));
  }
}

base::Result<void> Client::EnsureAccount(const base::Context& ctx) {
  // Held across the whole exchange, so concurrent callers wait and then find the account instead
  // of each creating one. mu_ cannot be used for this, because Post and AccountUrl lock it
  // themselves.
  std::lock_guard serial(account_mu_);
  if (!AccountUrl().empty()) return {};
  auto dir = GetDirectory(ctx);
  if (!dir) return base::Fail(dir.error());
  base::OrderedJson req;
  req["termsOfServiceAgreed"] = true;
  if (!options_.email.empty())
    req["contact"] = base::OrderedJson::array({"mailto:" + options_.email});
  auto r = Post(ctx, dir->new_account, base::JsonEncode(req), /*with_jwk=*/true);
  if (!r) return base::Fail(base::Error::Prefix("acme: new account", r.error()));
  // 201 means a new account and 200 one that already exists for this key; both name its URL in
  // Location.
  if ((r->status != 200 && r->status != 201) || !ValidUrl(r->location, options_.allow_http)) {
    return base::Fail("acme: new account: status " + std::to_string(r->status) +
                      " without the account's URL");
  }
  auto json = ParseObject("new account", *r);
  if (!json) return base::Fail(json.error());
  if (const std::string status = Str(*json, "status"); status != "valid") {
    return base::Fail("acme: the account is " + Clean(status.empty() ? "unusable" : status, 40));
  }
  // The URL is stored only once the account is known to be valid, so after a failure the next call
  // starts over.
  std::lock_guard lock(mu_);
  kid_ = r->location;
  return {};
}

// Waits before poll number n and returns false if the caller should give up. With poll_min 1 s and
// poll_max 10 s the waits are 1, 2, 4, 8, then 10 s. The doubling stops once the maximum is
// reached, so a large n cannot overflow the duration.
bool Client::Pause(const base::Context& ctx, int n, const HttpResponse& last) const {
  base::Duration d = options_.poll_min;
  for (int i = 0; i < n && d < options_.poll_max; ++i) d *= 2;
  d = std::min(d, options_.poll_max);
  // The CA's own wish replaces the computed wait, but is kept between poll_min and
  // poll_max_retry_after. std::clamp requires that the first is not above the second.
  if (last.retry_after) {
    d = std::clamp<base::Duration>(*last.retry_after, options_.poll_min,
                                   options_.poll_max_retry_after);
  }
  if (auto deadline = ctx.Deadline()) {
    // Gives up at once when the wait would reach the deadline, instead of sleeping towards a
    // certain failure. The context may then not be done yet, which is why callers fall back on
    // kDeadlineExceeded.
    if (std::chrono::steady_clock::now() + d >= *deadline) return false;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies cv and the predicate stays false, so the wait ends on the timeout or on a
  // stop request. This makes it a sleep that cancellation can interrupt.
  cv.wait_for(lock, ctx.StopToken(), d, [] { return false; });
  return !ctx.Done();
}

base::Result<void> Client::Authorize(const base::Context& ctx, const std::string& url,
                                     const std::string& name, ChallengeResponder& responder) {
  // An empty payload is ACME's signed form of a GET; it reads the authorization without changing
  // it.
  auto r = Post(ctx, url, "");
  if (!r) return base::Fail(r.error());
  auto authz = ParseObject("authorization", *r);
  if (!authz) return base::Fail(authz.error());
  std::string status = Str(*authz, "status");
  // The CA may reuse an earlier validation, and then there is no challenge to answer.
  if (status == "valid") return {};
  if (status != "pending") {
    return base::Fail("acme: authorization for " + name + " is " + Clean(status, 40));
  }
  auto id = authz->find("identifier");
  // Compared without regard to case, as DNS names are. The check keeps the client from answering a
  // challenge for a name that was not asked for.
  if (id == authz->end() || Str(*id, "type") != "dns" ||
      !base::EqualFoldASCII(Str(*id, "value"), name)) {
    return base::Fail("acme: the CA sent an authorization for another name");
  }
  // Points into *authz, so it must not be used after authz is assigned again in the polling loop.
  // The token and URL are copied out for that reason.
  const base::Json* challenge = nullptr;
  if (auto it = authz->find("challenges"); it != authz->end() && it->is_array()) {
    for (const auto& c : *it) {
      if (Str(c, "type") == "tls-alpn-01") challenge = &c;
    }
  }
  if (challenge == nullptr) return base::Fail("acme: the CA offers no tls-alpn-01 challenge");
  const std::string token = Str(*challenge, "token");
  const std::string challenge_url = Str(*challenge, "url");
  // The key authorization joins token and thumbprint with a dot, so a token that itself contains a
  // dot must not get through.
  if (!Base64UrlText(token, kMaxToken)) return base::Fail("acme: unusable challenge token");

  auto cert = NewChallengeCertificate(name, token + "." + key_.Thumbprint());
  if (!cert) return base::Fail(cert.error());
  // The certificate must be in place before the challenge is posted below, since the CA may
  // connect as soon as it hears of it.
  responder.Present(name, *cert);
  // Removes the certificate on every way out from here on, be it success, failure or an exception.
  // It holds references, so responder and name must outlive this call's scope.
  struct Withdraw {
    ChallengeResponder& responder;
    const std::string& name;
    ~Withdraw() { responder.Remove(name); }
  } withdraw{responder, name};

  // The empty JSON object tells the CA to start validating; an empty payload would only read the
  // challenge.
  if (auto c = Post(ctx, challenge_url, "{}"); !c) return base::Fail(c.error());
  for (int n = 0; n < kMaxPolls; ++n) {
    if (!Pause(ctx, n, *r)) {
      return base::Fail(base::Error::Prefix("acme: waiting for the authorization of " + name,
                                            ctx.Err().value_or(base::kDeadlineExceeded)));
    }
    r = Post(ctx, url, "");
    if (!r) return base::Fail(r.error());
    authz = ParseObject("authorization", *r);
    if (!authz) return base::Fail(authz.error());
    status = Str(*authz, "status");
    if (status == "valid") return {};
    if (status == "pending") continue;
    // The challenge's problem says why the CA was not convinced.
    if (auto it = authz->find("challenges"); it != authz->end() && it->is_array()) {
      for (const auto& c : *it) {
        if (Str(c, "type") == "tls-alpn-01" && c.contains("error")) {
          // 403 is a fixed number for the message, not a status that was received: the poll itself
          // succeeded, and the problem is embedded in the authorization.
          return base::Fail(ProblemError("authorization of " + name, 403, c["error"]));
        }
      }
    }
    return base::Fail("acme: authorization for " + name + " is " + Clean(status, 40));
  }
  return base::Fail("acme: authorization for " + name + " never finished");
}

base::Result<std::string> Client::ObtainCertificate(const base::Context& ctx,
                                                    const std::string& name,
                                                    std::string_view csr_der,
                                                    ChallengeResponder& responder) {
  if (auto r = EnsureAccount(ctx); !r) return base::Fail(r.error());
  auto dir = GetDirectory(ctx);
  if (!dir) return base::Fail(dir.error());

  base::OrderedJson req;
  req["identifiers"] = base::OrderedJson::array({{{"type", "dns"}, {"value", name}}});
  auto r = Post(ctx, dir->new_order, base::JsonEncode(req));
  if (!r) return base::Fail(r.error());
  // Copied because r is overwritten by later replies, while polling keeps needing this URL.
  const std::string order_url = r->location;
  if (r->status != 201 || !ValidUrl(order_url, options_.allow_http)) {
    return base::Fail("acme: new order: status " + std::to_string(r->status) +
                      " without the order's URL");
  }
  auto order = ParseObject("order", *r);
  if (!order) return base::Fail(order.error());

  std::vector<std::string> authorizations;
  if (auto it = order->find("authorizations"); it != order->end() && it->is_array()) {
    for (const auto& a : *it) {
      if (a.is_string()) authorizations.push_back(a.get<std::string>());
    }
  }
  // Without an authorization there is nothing to prove, and the upper limit of 16 bounds the work
  // a reply can cause.
  if (authorizations.empty() || authorizations.size() > kMaxAuthorizations) {
    return base::Fail("acme: the order has " + std::to_string(authorizations.size()) +
                      " authorizations");
  }
  // Handled one after another; the first failure ends the whole attempt.
  for (const auto& url : authorizations) {
    if (auto a = Authorize(ctx, url, name, responder); !a) return base::Fail(a.error());
  }

  // Ready once every authorization is valid; then finalized, and valid once issued.
  bool finalized = false;
  // Each round acts on the latest order document. The one from creation usually still says
  // "pending", so the first round normally waits and reads the order again.
  for (int n = 0;; ++n) {
    const std::string status = Str(*order, "status");
    if (status == "valid") break;
    if (status == "invalid") {
      if (order->contains("error")) {
        return base::Fail(ProblemError("order for " + name, 403, (*order)["error"]));
      }
      return base::Fail("acme: the order for " + name + " is invalid");
    }
    // The flag keeps the request from being sent twice: if the order still says "ready" after
    // finalizing, the next branch just polls.
    if (status == "ready" && !finalized) {
      base::OrderedJson csr;
      csr["csr"] = base::Base64URLRaw(csr_der);
      r = Post(ctx, Str(*order, "finalize"), base::JsonEncode(csr));
      if (!r) return base::Fail(r.error());
      finalized = true;
    } else if (status == "pending" || status == "ready" || status == "processing") {
      if (n >= kMaxPolls || !Pause(ctx, n, *r)) {
        return base::Fail(base::Error::Prefix("acme: waiting for the order for " + name,
                                              ctx.Err().value_or(base::kDeadlineExceeded)));
      }
      r = Post(ctx, order_url, "");
      if (!r) return base::Fail(r.error());
    } else {
      return base::Fail("acme: the order for " + name + " is " + Clean(status, 40));
    }
    // Both branches above leave an order document in r, so one parse serves the reply to
    // finalizing as well as a poll.
    order = ParseObject("order", *r);
    if (!order) return base::Fail(order.error());
  }

  // The Accept type asks for the chain as PEM. If the order has no certificate URL, Post rejects
  // the empty string.
  r = Post(ctx, Str(*order, "certificate"), "", false, kPemChain);
  if (!r) return base::Fail(r.error());
  if (r->status != 200) {
    return base::Fail("acme: certificate download: status " + std::to_string(r->status));
  }
  // The chain is returned as received; reading it and matching it to a key is left to the caller.
  return std::move(r->body);
}

}  // namespace zolmer::acme
