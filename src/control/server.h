#pragma once
// The control plane: one Server value holding the store, the live views the hosted composition
// attaches, the settings read once at start-up, the rate limiter and the per-session stashes; and
// one HTTP handler built from it that runs every request through the filter chain before its
// route.
//
// Where things live:
//   server.{h,cc}    Server, New, the attachments, Handler and its filter chain, the request
//                    helpers (WantsJSON, PublicOrigin, IdentityService)
//   session.cc       browser sessions, permissions, step-up, the stashes, audit and events
//   routes.{h,cc}    the route table: AllowMethods, Guard, WithStepUp and the six registrars
//   rules.{h,cc}     the fixed decisions of the pipeline (safe methods, limits, origin, CSRF)
//   ratelimit.{h,cc} the in-memory token buckets
//   pages.{h,cc}     the template set, Render, WriteJSON, View, Build, Tunnels, the public pages
//                    (HandleRoot, NotFound, Legal, HandleDownload, HandleOverview), downloads
//                    and assets (HandleDL, HandleAssets, downloads.cc) and SafeNext
//   page_set.cc      the embedded page set and assets
//   auth.cc          sign-up, sign-in, re-authentication and sign-out

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/records.h"
#include "account/store.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "control/operators.h"
#include "control/ratelimit.h"
#include "control/response.h"
#include "control/stash.h"
#include "control/views.h"
#include "http/form.h"
#include "http/handler.h"
#include "platform/authorization/authorization.h"
#include "platform/identity/passkey.h"
#include "platform/identity/service.h"
#include "platform/notifications/sender.h"

namespace zolmer::tmpl {
class Set;
class Value;
}  // namespace zolmer::tmpl
namespace zolmer::product::tempmail {
class Service;
}  // namespace zolmer::product::tempmail
namespace zolmer::platform::domains {
class Resolver;
}  // namespace zolmer::platform::domains

namespace zolmer::control {

class Routes;
struct View;         // the page model (pages.h)
class StripeClient;  // stripe.h

// A synchronous handler: runs on the blocking pool and writes the held-back response.
using PlainHandler = std::function<void(Response&, http::Request&)>;
// A handler of a signed-in page: also gets the signed-in workspace.
using AccountHandler = std::function<void(Response&, http::Request&, const account::Account&)>;

// The payment provider's settings.
struct StripeConfig {
  std::string secret_key;
  std::string price_id;
  std::string webhook_secret;
};

// The settings of a Server. OptionsFromEnvironment reads them once; tests build them.
struct ServerOptions {
  std::string tfk_service = "zolmer-cloud@docker";
  std::string tfk_token;
  bool require_email_verification = true;
  std::optional<StripeConfig> stripe;
  std::shared_ptr<platform::notifications::Sender> notifier;  // empty: a sender that always fails
  std::string dl_dir = "/dl";                                 // empty: no downloads
  std::string trusted_proxies;                                // beside the loopback networks
  base::Clock clock;  // empty: the system clock (rate limiter, stashes, sessions, step-up)
  // The payment provider's API origin; empty: the provider's public API. Never from the
  // environment.
  std::string stripe_api_origin;
  // The DNS questions of custom-domain verification; empty: the system's resolver.
  std::shared_ptr<platform::domains::Resolver> domain_resolver;
  // The service's operators (OptionsFromEnvironment reads ZOLMER_OPERATORS); empty: every
  // operator call is refused.
  OperatorSet operators;
};

// ZOLMER_TRAEFIK_SERVICE, ZOLMER_TRAEFIK_TOKEN, ZOLMER_REQUIRE_EMAIL_VERIFICATION, the STRIPE_*
// and ZOLMER_SMTP_* variables, ZOLMER_DL_DIR, ZOLMER_TRUSTED_PROXIES and ZOLMER_OPERATORS. A
// malformed trusted proxy list ends the process.
ServerOptions OptionsFromEnvironment();
// Whether a ZOLMER_REQUIRE_EMAIL_VERIFICATION value keeps verification on: all but "0", "no",
// "off" and "false" (trimmed, any case) do.
bool RequireEmailVerification(std::string_view value);

// The session cookie of a scheme: "__Host-zolmer_sess" over https, else "zolmer_sess_dev".
std::string_view SessionCookieName(bool https);
// The CSRF cookie: "__Host-zolmer_csrf" over https, else "zolmer_csrf_dev".
std::string_view CSRFCookieName(bool https);
// The storage token of a session cookie value: its lower-case hex SHA-256.
std::string SessionStorageToken(std::string_view cookie_value);

// Values the pipeline leaves on a request for the stages and handlers after it.
// The CSRF token of the request ("" before the CSRF stage).
std::string CSRFToken(const http::Request& r);
// The request's form: the body's fields (unsafe requests with a form body) and the query's.
const http::Form& FormOf(const http::Request& r);
// A number from the form or query: nullopt when absent or unparsable (out of range included).
std::optional<std::int64_t> FormNumber(const http::Request& r, std::string_view name);
// The request body as read by the body stage ("" for safe methods).
const std::string& BodyOf(const http::Request& r);
// The request's context: cancelled when its time limit passes.
base::Context RequestContext(const http::Request& r);

// Accept names application/json, or the form or query value json is "1".
bool WantsJSON(const http::Request& r);
// The resolved client address, "" when unknown.
std::string ClientIP(const http::Request& r);
bool IsHTTPS(const http::Request& r);
// "https://" or "http://" by the resolved scheme, then the request's Host.
std::string PublicOrigin(const http::Request& r);

// The user text of a store error on the sign-up and invitation forms (auth.cc).
std::string Friendly(const base::Error& e);

// The role under which an identity signing on through the workspace's provider with that e-mail
// may enter: "owner" for the workspace's own identity and address (any case), else the role of
// the first active member with both, else nullopt. (sso.cc)
std::optional<std::string> ProvisionedRole(account::Store& store, const account::Account& account,
                                           std::string_view identity_id, std::string_view email);

// Where to come back to after re-authenticating for a change on path.
std::string StepUpReturnPath(std::string_view path);
// A new event id: 16 random bytes as hex (the hex of the time text should the source fail).
std::string NewEventID();

// The checksum file of the download directory: file name to lower-case digest, from the lines
// of exactly two blank-separated fields (digest, name; one leading "*" of the name dropped). An
// unreadable file gives an empty map. (pages.cc)
std::map<std::string, std::string> LoadChecksums(const std::string& path);

class Server {
 public:
  // A server over store for the base host and the relay address shown to agents, with the
  // settings of the environment.
  static std::shared_ptr<Server> New(std::shared_ptr<account::Store> store, std::string base,
                                     std::string relay);
  static std::shared_ptr<Server> New(std::shared_ptr<account::Store> store, std::string base,
                                     std::string relay, ServerOptions options);

  // Attachments, before Handler.
  Server& WithTemporaryMail(std::shared_ptr<product::tempmail::Service> service,
                            std::string_view ingest_token);
  Server& WithOperationalMetrics(std::shared_ptr<OperationalMetrics> sink);
  Server& WithMetrics(std::shared_ptr<Metrics> source);
  Server& WithInspector(std::shared_ptr<Inspector> inspector);
  Server& WithClients(std::shared_ptr<Clients> source);

  // The complete handler: the route table behind the filter chain. Called once; the Server must
  // outlive it.
  http::Handler Handler();
  // The filter chain in front of a given route table (Handler uses the full one).
  http::Handler Serve(std::shared_ptr<const Routes> routes);

  // The six route groups, in the order Handler registers them.
  void RegisterPublicRoutes(Routes& routes);
  void RegisterOperatorRoutes(Routes& routes);
  void RegisterTunnelRoutes(Routes& routes);
  void RegisterTemporaryMailRoutes(Routes& routes);
  // The mail bridge's two routes, present only with a mailbox service and an ingest key of 32
  // characters or more (mail_bridge.cc).
  void RegisterMailBridgeRoutes(Routes& routes);
  void RegisterWorkspaceRoutes(Routes& routes);
  void RegisterAutomationRoutes(Routes& routes);

  // Guards. Guard sends a request without a signed-in workspace to /login (303); WithStepUp lets
  // unsafe methods through only with a fresh authentication, else 401 "recent authentication
  // required" for JSON clients and 303 to /reauth?next=... for browsers.
  PlainHandler Guard(AccountHandler next);
  AccountHandler WithStepUp(AccountHandler next);

  // Browser sessions.
  base::Result<void> NewSessionWithMFA(Response& w, const http::Request& r,
                                       std::string_view account_id, std::string_view email,
                                       bool mfa, std::string_view role);
  base::Result<void> NewSession(Response& w, const http::Request& r, std::string_view account_id,
                                std::string_view email, std::string_view role) {
    return NewSessionWithMFA(w, r, account_id, email, false, role);
  }
  // The live session of the request's cookie, looked up once per request.
  std::optional<account::Session> Session(const http::Request& r);
  // The session, or an empty record.
  account::Session Ident(const http::Request& r);
  // Session without a copy: the request's cached record, or (for a request without a cache) one
  // looked up into scratch; null without a live session.
  const account::Session* LookUpSession(const http::Request& r,
                                        std::optional<account::Session>& scratch);
  // The signed-in workspace.
  std::optional<account::Account> Current(const http::Request& r);
  // Deletes the request's session from the store (errors ignored) and clears the cookie.
  void ClearSession(Response& w, const http::Request& r);
  // The storage token of the request's session cookie, "" without one.
  std::string SessionToken(const http::Request& r) const;
  // The raw session cookie value, "" without one.
  std::string SessionMapKey(const http::Request& r) const;
  // Whether the role of the request's session holds the permission.
  bool Can(const http::Request& r, std::string_view permission);
  // Whether the session authenticated (and, with a second factor enabled, passed it) within
  // the last 10 minutes.
  bool StepUpFresh(const http::Request& r);
  // The owner's or a member's password is right.
  bool VerifyCredential(std::string_view email, std::string_view password);

  // One-shot values per browser session.
  void SetFlash(const http::Request& r, std::string text);
  std::string TakeFlash(const http::Request& r);
  void SetMFASetup(const http::Request& r, std::string secret);
  std::string TakeMFASetup(const http::Request& r);
  void SetRecoveryCodes(const http::Request& r, std::vector<std::string> codes);
  std::vector<std::string> TakeRecoveryCodes(const http::Request& r);

  // Writes an audit entry and emits the webhook event of the same name.
  void Audit(const account::Account& account, const http::Request& r, std::string_view action,
             std::string_view target, std::string_view detail);
  // Queues the outbound event for the workspace's webhook endpoints; a failure is only logged.
  void EmitWebhook(std::string_view account_id, std::string_view actor, std::string_view event_type,
                   std::string_view target);
  // Counts one notification mail on the attached sink, if any.
  void RecordNotificationDelivery(std::string_view operation, std::string_view outcome);

  // The identity service for this request (links under the base host); nullopt when the store
  // keeps no identities.
  std::optional<platform::identity::Service> IdentityService(const http::Request& r);
  // The rate-limit subject of the request's actor: its live session, else its address.
  std::string RateActor(const http::Request& r, std::string_view ip);

  // Pages (pages.cc, auth.cc).
  // Parses the template set; an error ends start-up.
  void LoadPages();
  void Render(Response& w, const http::Request& r, std::string_view page, const tmpl::Value& data,
              int status = 200);
  View Build(const http::Request& r, const account::Account& account, std::string_view active);
  std::vector<Tunnel> Tunnels(const account::Account& account);
  // The mail bridge (mail_bridge.cc).
  bool MailBridgeAuthorized(const http::Request& r) const;
  void HandleMailAdmit(Response& w, http::Request& r);
  void HandleMailIngest(Response& w, http::Request& r);
  void HandleRoot(Response& w, http::Request& r);
  void NotFound(Response& w, http::Request& r);
  void Legal(Response& w, http::Request& r, std::string_view page);
  void HandleDownload(Response& w, http::Request& r);
  void HandleOverview(Response& w, http::Request& r, const account::Account& account);
  // Downloads and assets are streamed once the file is open.
  net::Task<void> HandleDL(http::Request& r, http::ResponseWriter& w);
  net::Task<void> HandleAssets(http::Request& r, http::ResponseWriter& w);
  std::map<std::string, std::string> DLManifest() const;
  void HandleRegister(Response& w, http::Request& r);
  void HandleLogin(Response& w, http::Request& r);
  void HandleReauthenticate(Response& w, http::Request& r);
  void HandleLogout(Response& w, http::Request& r);

  // Team, invitation, keys, service-account, audit and API pages (pages_team.cc); tunnel,
  // client, traffic and inspector pages (pages_tunnels.cc). Each Register function adds its rows
  // to the group named in its comment.
  void RegisterInviteRoutes(Routes& routes);      // public group: /invite
  void RegisterTeamRoutes(Routes& routes);        // workspace group: team, keys, audit, forms
  void RegisterAPIDocsRoutes(Routes& routes);     // automation group: /api-docs
  void RegisterTunnelPageRoutes(Routes& routes);  // tunnel group: pages and inspector feeds
  void HandleTeam(Response& w, http::Request& r, const account::Account& account);
  void HandleInvite(Response& w, http::Request& r, const account::Account& account);
  void HandleRemoveMember(Response& w, http::Request& r, const account::Account& account);
  void HandleInviteAccept(Response& w, http::Request& r);
  void HandleKeys(Response& w, http::Request& r, const account::Account& account);
  void HandleNewKey(Response& w, http::Request& r, const account::Account& account);
  void HandleRevokeKey(Response& w, http::Request& r, const account::Account& account);
  void HandleServiceAccountCreate(Response& w, http::Request& r, const account::Account& account);
  void HandleServiceAccountToken(Response& w, http::Request& r, const account::Account& account);
  void HandleServiceAccountDisable(Response& w, http::Request& r, const account::Account& account);
  void HandleAudit(Response& w, http::Request& r, const account::Account& account);
  void HandleAPIDocs(Response& w, http::Request& r, const account::Account& account);
  void HandleTunnels(Response& w, http::Request& r, const account::Account& account);
  void HandleTunnelDetail(Response& w, http::Request& r, const account::Account& account);
  void HandleClients(Response& w, http::Request& r, const account::Account& account);
  void HandleTraffic(Response& w, http::Request& r, const account::Account& account);
  void HandleAPITunnels(Response& w, http::Request& r, const account::Account& account);
  void HandleAPIRequests(Response& w, http::Request& r, const account::Account& account);
  void HandleAPIRequest(Response& w, http::Request& r, const account::Account& account);
  // The temporary-mail caller of the request's browser session: its identity, workspace,
  // e-mail and role as stored; nullopt without a session.
  std::optional<platform::authorization::Principal> BrowserMailPrincipal(const http::Request& r);
  // The mailbox API for service-account keys (api_mailboxes.cc): the collection
  // /api/v1/mailboxes, one mailbox and its messages under /api/v1/mailboxes/, their route rows
  // (temporary-mail group), and the caller of a key: found only for a service account's key,
  // acting as "admin" of the key's workspace.
  void RegisterMailboxAPIRoutes(Routes& routes);
  void APIMailboxesCollection(Response& w, http::Request& r);
  void APIMailboxResource(Response& w, http::Request& r);
  static std::optional<platform::authorization::Principal> APIMailPrincipal(
      const account::Account& account, const account::Key& key);
  // The temporary-mail pages (pages_mail.cc): the Agents page, the Temp Mail page with its
  // create and delete forms, and one inbox with its live feed; rows of the temporary-mail group.
  void RegisterMailPageRoutes(Routes& routes);
  void HandleAgents(Response& w, http::Request& r, const account::Account& account);
  void HandleMailboxes(Response& w, http::Request& r, const account::Account& account);
  void HandleCreateMailbox(Response& w, http::Request& r, const account::Account& account);
  void HandleDeleteMailbox(Response& w, http::Request& r, const account::Account& account);
  void HandleMailbox(Response& w, http::Request& r, const account::Account& account);
  // Access policies, custom domains and the Traefik provider (pages_access.cc); the billing
  // pages and the payment provider's webhook (pages_billing.cc).
  void RegisterEdgeRoutes(Routes& routes);
  void RegisterBillingRoutes(Routes& routes);
  void HandleAccess(Response& w, http::Request& r, const account::Account& account);
  void HandleDomains(Response& w, http::Request& r, const account::Account& account);
  void HandleVerifyDomain(Response& w, http::Request& r, const account::Account& account);
  void HandleDeleteDomain(Response& w, http::Request& r, const account::Account& account);
  void HandleTraefikDynamic(Response& w, http::Request& r);
  void HandleBilling(Response& w, http::Request& r, const account::Account& account);
  void HandleBillingPlan(Response& w, http::Request& r, const account::Account& account);
  void HandleBillingPortal(Response& w, http::Request& r, const account::Account& account);
  void HandleStripeWebhook(Response& w, http::Request& r);
  // Reports one payment-webhook outcome to the attached sink, if any.
  void BillingMetric(std::string_view outcome);
  // The settings page and its security forms (pages_settings.cc).
  void RegisterSettingsRoutes(Routes& routes);
  void HandleSettings(Response& w, http::Request& r, const account::Account& account);
  void HandleChangePassword(Response& w, http::Request& r, const account::Account& account);
  void HandleSignOutOthers(Response& w, http::Request& r, const account::Account& account);
  void HandleRevokeSession(Response& w, http::Request& r, const account::Account& account);
  void HandleMFAStart(Response& w, http::Request& r, const account::Account& account);
  void HandleMFAConfirm(Response& w, http::Request& r, const account::Account& account);
  void HandlePasskeyRegistrationBegin(Response& w, http::Request& r,
                                      const account::Account& account);
  void HandlePasskeyRegistrationFinish(Response& w, http::Request& r,
                                       const account::Account& account);
  void HandlePasskeyAuthenticationBegin(Response& w, http::Request& r,
                                        const account::Account& account);
  void HandlePasskeyAuthenticationFinish(Response& w, http::Request& r,
                                         const account::Account& account);
  void HandleDeleteWorkspace(Response& w, http::Request& r, const account::Account& account);
  // Password recovery and e-mail verification (pages_recovery.cc).
  void RegisterRecoveryRoutes(Routes& routes);
  void HandleForgotPassword(Response& w, http::Request& r);
  void HandleResetPassword(Response& w, http::Request& r);
  void HandleVerifyEmail(Response& w, http::Request& r);
  void HandleSendVerification(Response& w, http::Request& r);
  // Counts one identity mail by its result ("account: not found" is "ignored"); a failure is
  // also logged, by its kind only.
  void RecordNotificationResult(std::string_view operation, const base::Result<void>& result);
  // The passkey ceremonies of this request (relying party: the base host; origin: the request's
  // public origin); nullopt when the store keeps no passkeys.
  std::optional<platform::identity::PasskeyService> PasskeyService(const http::Request& r);
  // Organisation sign-on (sso.cc): the settings form, the start at "/sso/<slug>" and the
  // provider's way back to "/sso/callback"; SCIM provisioning under the automation API
  // (scim.cc).
  void RegisterOrganizationSSOPublicRoutes(Routes& routes);    // public group
  void RegisterOrganizationSSOSettingsRoutes(Routes& routes);  // workspace group
  void RegisterSCIMRoutes(Routes& routes);                     // automation group
  void HandleOrganizationOIDCSettings(Response& w, http::Request& r,
                                      const account::Account& account);
  void HandleOrganizationOIDCStart(Response& w, http::Request& r);
  void HandleOrganizationOIDCCallback(Response& w, http::Request& r);
  void APISCIMUsers(Response& w, http::Request& r);
  void APISCIMUser(Response& w, http::Request& r);

  // Second factors, operators with break-glass, and the privacy and audit exports
  // (mfa_maintenance.cc, operators.cc, exports.cc). Each Register function adds its rows to the
  // group named in its comment.
  void RegisterMFAMaintenanceRoutes(Routes& routes);  // workspace group: /settings/mfa, passkeys
  void RegisterBreakGlassRoutes(Routes& routes);      // operator group: every row
  void RegisterPrivacyJobRoutes(Routes& routes);      // public group: /privacy/jobs/
  void RegisterExportRoutes(Routes& routes);          // workspace group: the two exports
  void HandleMFADisable(Response& w, http::Request& r, const account::Account& account);
  void HandleMFARecoveryRegenerate(Response& w, http::Request& r, const account::Account& account);
  void HandlePasskeyDelete(Response& w, http::Request& r, const account::Account& account);
  // The authenticated operator's name; nullopt after answering 403.
  std::optional<std::string> BreakGlassOperator(Response& w, const http::Request& r);
  void HandleAdminSuspend(Response& w, http::Request& r);
  void HandleBreakGlassRequest(Response& w, http::Request& r);
  void HandleBreakGlassApprove(Response& w, http::Request& r);
  void HandleBreakGlassExecute(Response& w, http::Request& r);
  void HandlePrivacyExport(Response& w, http::Request& r, const account::Account& account);
  void HandlePrivacyExportDownload(Response& w, http::Request& r, const account::Account& account);
  void HandlePrivacyJobStatus(Response& w, http::Request& r);
  void HandleAuditExport(Response& w, http::Request& r, const account::Account& account);

  // Read-only after Handler.
  const std::shared_ptr<account::Store>& store() const { return store_; }
  const std::string& base() const { return base_; }
  const std::string& relay() const { return relay_; }
  // The attached temporary-mail service, or null.
  const std::shared_ptr<product::tempmail::Service>& temp_mail() const { return temp_mail_; }
  const ServerOptions& options() const { return options_; }
  base::Time Now() const { return base::NowFrom(options_.clock); }

 private:
  Server(std::shared_ptr<account::Store> store, std::string base, std::string relay,
         ServerOptions options);

  // Fields, in the order of the design.
  std::shared_ptr<account::Store> store_;
  std::shared_ptr<Metrics> metrics_;
  std::shared_ptr<Inspector> inspector_;
  std::shared_ptr<Clients> clients_;
  std::string base_;
  std::string relay_;
  std::string dl_dir_;                          // set by Handler when downloads exist
  std::map<std::string, std::string> dl_sums_;  // file name to lower-case SHA-256 hex
  std::optional<StripeConfig> stripe_;
  std::string tfk_token_;
  std::string tfk_service_;
  RateLimiter limiter_;
  std::shared_ptr<platform::notifications::Sender> notifier_;
  std::shared_ptr<OperationalMetrics> operations_;
  std::shared_ptr<product::tempmail::Service> temp_mail_;
  std::string mail_ingest_key_;
  bool require_email_verification_ = true;
  Stash<std::string> flash_;
  Stash<std::string> mfa_setup_;
  Stash<std::vector<std::string>> recovery_;
  std::shared_ptr<const tmpl::Set> pages_;  // the template set (LoadPages)
  ServerOptions options_;
  // The payment provider's client, made by RegisterBillingRoutes when one is configured.
  std::shared_ptr<const StripeClient> stripe_client_;
  // The resolver of custom-domain verification, set by RegisterEdgeRoutes.
  std::shared_ptr<platform::domains::Resolver> domain_resolver_;
  // Break-glass executions, one workspace at a time (operators.cc).
  WorkspaceLocks operator_locks_;

  friend class Pipeline;
};

}  // namespace zolmer::control
