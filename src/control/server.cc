/*
 * Builds the control plane's Server from its settings and answers the basic questions about a
 * request: its scheme, origin, cookie names and whether it wants JSON. Settings come from the
 * environment or from the caller, pass through New into the constructor, and stay fixed
 * afterwards. The optional services are attached next by the chainable With methods, before the
 * handler is made. For each request an identity service is then assembled from the shared store,
 * notifier and clock.
 */
#include "control/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "account/sha256.h"
#include "base/env.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/mail_bridge.h"
#include "control/stripe.h"
#include "platform/notifications/smtp.h"
#include "requestmeta/requestmeta.h"

namespace zolmer::control {

// Errs towards verification: " OFF " is trimmed and lowered to "off" and gives false, while an
// empty value or an unlisted word such as "disabled" gives true.
bool RequireEmailVerification(std::string_view value) {
  std::string v = base::ToLowerASCII(base::TrimSpace(value));
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

ServerOptions OptionsFromEnvironment() {
  ServerOptions o;
  std::string service(base::TrimSpace(base::Getenv("ZOLMER_TRAEFIK_SERVICE")));
  // A blank value keeps the default from ServerOptions instead of overwriting it with an empty
  // name.
  if (!service.empty()) o.tfk_service = service;
  o.tfk_token = base::Getenv("ZOLMER_TRAEFIK_TOKEN");
  o.require_email_verification =
      RequireEmailVerification(base::Getenv("ZOLMER_REQUIRE_EMAIL_VERIFICATION"));
  o.stripe = StripeFromEnv();
  o.notifier = platform::notifications::FromEnvironment();
  auto dl = base::LookupEnv("ZOLMER_DL_DIR");
  // A variable that is set but empty also gives "/dl", so the empty dl_dir that means no downloads
  // can only come from options built in code.
  o.dl_dir = dl && !dl->empty() ? *dl : "/dl";
  o.trusted_proxies = base::Getenv("ZOLMER_TRUSTED_PROXIES");
  o.operators = OperatorsFromEnvironment();
  // The resolver is built only to test the list and is then dropped; the options carry the text
  // itself.
  if (auto check = requestmeta::Resolver::New(o.trusted_proxies); !check) {
    base::FatalLine(check.error().message());
  }
  return o;
}

std::string_view SessionCookieName(bool https) {
  // Browsers accept a __Host- cookie only with the Secure attribute, so plain http needs a name
  // without the prefix.
  return https ? "__Host-zolmer_sess" : "zolmer_sess_dev";
}

std::string_view CSRFCookieName(bool https) {
  return https ? "__Host-zolmer_csrf" : "zolmer_csrf_dev";
}

std::string SessionStorageToken(std::string_view cookie_value) {
  return account::Sha256Hex(cookie_value);
}

std::string ClientIP(const http::Request& r) { return requestmeta::ClientIP(r); }

bool IsHTTPS(const http::Request& r) { return requestmeta::IsHTTPS(r); }

std::string PublicOrigin(const http::Request& r) {
  return (IsHTTPS(r) ? "https://" : "http://") + r.host;
}

bool WantsJSON(const http::Request& r) {
  // A plain substring test: "text/html, application/json;q=0.1" counts as JSON, whatever its
  // weight. The form is consulted only when this fails.
  if (r.header.Get("Accept").find("application/json") != std::string_view::npos) return true;
  return FormOf(r).Value("json") == "1";
}

// Members are initialised in the order the class declares them, and options_ comes after every
// member that reads options here. Declaring it earlier would leave those reading a moved-from
// value. A null notifier is replaced in notifier_ only; options_ keeps the null.
Server::Server(std::shared_ptr<account::Store> store, std::string base, std::string relay,
               ServerOptions options)
    : store_(std::move(store)),
      base_(std::move(base)),
      relay_(std::move(relay)),
      stripe_(options.stripe),
      tfk_token_(options.tfk_token),
      tfk_service_(options.tfk_service),
      limiter_(RateLimiter::Options{.clock = options.clock}),
      notifier_(options.notifier ? options.notifier : platform::notifications::UnavailableSender()),
      require_email_verification_(options.require_email_verification),
      flash_(Stash<std::string>::Options{.clock = options.clock}),
      mfa_setup_(Stash<std::string>::Options{.clock = options.clock}),
      recovery_(Stash<std::vector<std::string>>::Options{.clock = options.clock}),
      options_(std::move(options)) {}

std::shared_ptr<Server> Server::New(std::shared_ptr<account::Store> store, std::string base,
                                    std::string relay) {
  return New(std::move(store), std::move(base), std::move(relay), OptionsFromEnvironment());
}

std::shared_ptr<Server> Server::New(std::shared_ptr<account::Store> store, std::string base,
                                    std::string relay, ServerOptions options) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<Server>(
      new Server(std::move(store), std::move(base), std::move(relay), std::move(options)));
}

Server& Server::WithTemporaryMail(std::shared_ptr<product::tempmail::Service> service,
                                  std::string_view ingest_token) {
  temp_mail_ = std::move(service);
  // Trimmed before it is stored and checked, so stray blanks or a trailing newline do not count
  // towards the key's length.
  mail_ingest_key_ = std::string(base::TrimSpace(ingest_token));
  CheckMailIngestToken(mail_ingest_key_);
  return *this;
}

Server& Server::WithOperationalMetrics(std::shared_ptr<OperationalMetrics> sink) {
  operations_ = std::move(sink);
  return *this;
}

Server& Server::WithMetrics(std::shared_ptr<Metrics> source) {
  metrics_ = std::move(source);
  return *this;
}

Server& Server::WithInspector(std::shared_ptr<Inspector> inspector) {
  inspector_ = std::move(inspector);
  return *this;
}

Server& Server::WithClients(std::shared_ptr<Clients> source) {
  clients_ = std::move(source);
  return *this;
}

std::optional<platform::identity::Service> Server::IdentityService(const http::Request& r) {
  // Identity support is an optional interface of the store, found at run time. The cast pointer
  // shares ownership, so the returned service keeps the store alive.
  auto repo = std::dynamic_pointer_cast<platform::identity::SecurityRepository>(store_);
  if (!repo) return std::nullopt;
  platform::identity::Service s;
  s.repository = std::move(repo);
  s.notifications = notifier_;
  // The links mailed out always name the base host: the Host header is the client's choice.
  s.base_url = (IsHTTPS(r) ? "https://" : "http://") + base_;
  s.issuer = "Zolmer";
  s.now = options_.clock;
  return s;
}

void Server::RecordNotificationDelivery(std::string_view operation, std::string_view outcome) {
  if (operations_) operations_->NotificationDelivery(operation, outcome);
}

}  // namespace zolmer::control
