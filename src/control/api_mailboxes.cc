// The mailbox API: service-account keys list, create, read, page through and delete the
// workspace's throwaway inboxes under /api/v1/mailboxes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "control/api.h"
#include "control/mail_errors.h"
#include "control/routes.h"
#include "control/server.h"
#include "product/tempmail/service.h"

namespace zolmer::control {
namespace {

namespace tempmail = product::tempmail;
using base::OrderedJson;

// APIMailboxResource cuts this many characters off the path without comparing them, so it must
// stay equal to the route registered at the end.
constexpr std::string_view kMailboxesPrefix = "/api/v1/mailboxes/";
// Every list is asked of the service with this limit; the API pages over what comes back.
constexpr int kMailListLimit = 100;

// A service error as a problem reply: status and code of the mutation table, the user text.
void APIMailProblem(Response& w, const http::Request& r, const base::Error& err) {
  // Used for failed reads. Mutations return their error to ExecuteAPIMutation instead, which
  // writes the reply itself.
  const auto [status, code] = APIMutationError(err);
  APIProblem(w, r, status, code, MailErrorMessage(err));
}

// True means the 503 is already written and the handler must return. It has to run before
// APIMailCaller, which dereferences temp_mail() without a check.
bool MailUnavailable(Server& s, Response& w, const http::Request& r) {
  if (s.temp_mail() != nullptr) return false;
  APIProblem(w, r, 503, "mail_unavailable", "temporary mail is unavailable");
  return true;
}

// The caller of an API request: an authenticated key of a service account in a workspace whose
// plan includes the mailbox API. On a refusal the reply is written and nullopt returned.
std::optional<tempmail::Principal> APIMailCaller(Server& s, Response& w, const http::Request& r,
                                                 std::string_view scope) {
  auto caller = APIAuthScope(s, w, r, scope);
  if (!caller) return std::nullopt;
  // A valid key with sufficient scope can still lack a service account; the principal is then
  // empty and the answer is 403.
  auto principal = Server::APIMailPrincipal(caller->account, caller->key);
  if (!principal) {
    APIProblem(w, r, 403, "service_account_required",
               "temporary-mail API access requires a scoped service-account token");
    return std::nullopt;
  }
  const auto& plans = s.temp_mail()->entitlements;
  // A missing resolver is turned into a failed result, so it shares the 500 below with a failed
  // lookup. Neither is mistaken for a plan without the feature, which answers 402.
  auto snapshot = plans ? plans->Snapshot(RequestContext(r), caller->account.id)
                        : base::Result<platform::entitlements::Snapshot>(
                              base::Fail("temporary mail: no entitlement resolver"));
  if (!snapshot) {
    APIProblem(w, r, 500, "entitlements_error", "could not resolve temporary-mail entitlements");
    return std::nullopt;
  }
  if (!snapshot->Has("mail.api")) {
    APIProblem(w, r, 402, "plan_required",
               "temporary-mail API access is not included in this plan");
    return std::nullopt;
  }
  return principal;
}

// The audit context of a mutation: the service account as actor, the client's address.
tempmail::CallContext MutationContext(const http::Request& r, const tempmail::Principal& p) {
  // For these principals the email field holds "service-account:" and the id, the same actor form
  // that APIAudit uses.
  return MailRequestContext(r, p.email);
}

// T needs a ToJson method. The total counts the list passed in, which was fetched with
// kMailListLimit, not what the service may hold beyond it. With 100 items, limit 50 and offset 60,
// the page has 40.
template <typename T>
OrderedJson PagedJSON(const http::Request& r, const std::vector<T>& all) {
  auto [limit, offset] = ParseLimitOffset(r);
  OrderedJson data = OrderedJson::array();
  for (const auto& item : Paginate(all, limit, offset)) data.push_back(item.ToJson());
  return PageEnvelope(std::move(data), limit, offset, all.size());
}

}  // namespace

std::optional<tempmail::Principal> Server::APIMailPrincipal(const account::Account& account,
                                                            const account::Key& key) {
  // The role is the same for each service account, so it does not tell a reading key from a
  // writing one; that distinction rests on the scope checked in APIAuthScope.
  if (key.service_account_id.empty()) return std::nullopt;
  return tempmail::Principal{.service_account_id = key.service_account_id,
                             .account_id = account.id,
                             .email = "service-account:" + key.service_account_id,
                             .role = "admin"};
}

void Server::APIMailboxesCollection(Response& w, http::Request& r) {
  if (MailUnavailable(*this, w, r)) return;
  // HEAD counts as a read, so it needs "mail:read" and takes the list branch; the remaining
  // method, POST, needs "mail:write".
  const bool read = r.method == "GET" || r.method == "HEAD";
  auto p = APIMailCaller(*this, w, r, read ? "mail:read" : "mail:write");
  if (!p) return;
  if (read) {
    auto list = temp_mail_->ListMailboxes(RequestContext(r), *p, kMailListLimit);
    if (!list) return APIMailProblem(w, r, list.error());
    APIWrite(w, PagedJSON(r, *list));
    return;
  }
  std::string local_part, domain, visibility;
  // Stays 0 when the body leaves the field out; TemporaryMailLifetime then decides what 0 means.
  std::int64_t lifetime_seconds = 0;
  auto raw = ReadAPIJSON(r, "apiCreateMailboxRequest",
                         {"localPart", "domain", "lifetimeSeconds", "visibility"},
                         [&](base::JsonFields& f) {
                           f.String("localPart", local_part);
                           f.String("domain", domain);
                           f.Int("lifetimeSeconds", lifetime_seconds);
                           f.String("visibility", visibility);
                         });
  if (!raw) return APIProblem(w, r, 400, "invalid_json", raw.error().message());
  ExecuteAPIMutation(*this, w, r, p->account_id, *raw, [&]() -> base::Result<APIOutcome> {
    // Converted inside the mutation, so a rejected lifetime goes through the same error table as a
    // failure of the service.
    const auto lifetime = TemporaryMailLifetime(lifetime_seconds);
    if (!lifetime) return base::Fail(tempmail::kInvalidMailboxLifetime);
    auto m = temp_mail_->CreateMailboxOn(MutationContext(r, *p), local_part, domain, *lifetime, *p,
                                         visibility);
    if (!m) return base::Fail(m.error());
    return APIOutcome{201, m->ToJson()};
  });
}

void Server::APIMailboxResource(Response& w, http::Request& r) {
  if (MailUnavailable(*this, w, r)) return;
  std::string_view rest = r.path;
  // The min keeps remove_prefix within the string, since removing more than its length is
  // undefined.
  rest.remove_prefix(std::min(rest.size(), kMailboxesPrefix.size()));
  const std::vector<std::string_view> pieces = base::Split(rest, "/");
  // "abc" addresses a mailbox and "abc/messages" its messages; another second part or a third one
  // answers 404 before the key is looked at.
  if (pieces[0].empty() || pieces.size() > 2 || (pieces.size() == 2 && pieces[1] != "messages")) {
    APIProblem(w, r, 404, "not_found", "resource not found");
    return;
  }
  const std::string id(pieces[0]);
  const bool messages = pieces.size() == 2;
  auto p = APIMailCaller(*this, w, r, r.method == "DELETE" ? "mail:write" : "mail:read");
  if (!p) return;
  if (r.method == "DELETE") {
    // One route row serves both path forms, so DELETE also arrives for "messages". It is turned
    // down after authentication, so a caller without "mail:write" gets that refusal first.
    if (messages) {
      APIProblem(w, r, 405, "method_not_allowed", "messages cannot be deleted individually");
      return;
    }
    // No body is read, hence the empty raw string; the mailbox is named by the path, which is part
    // of the idempotency identity.
    ExecuteAPIMutation(*this, w, r, p->account_id, "", [&]() -> base::Result<APIOutcome> {
      if (auto d = temp_mail_->DeleteMailbox(MutationContext(r, *p), id, *p); !d) {
        return base::Fail(d.error());
      }
      return APIOutcome{200, OrderedJson{{"deleted", true}, {"id", id}}};
    });
    return;
  }
  const base::Context ctx = RequestContext(r);
  // Loaded even when just the messages are wanted, so a mailbox the principal cannot get ends the
  // request before its messages are asked for.
  auto m = temp_mail_->Mailbox(ctx, id, *p);
  if (!m) return APIMailProblem(w, r, m.error());
  auto list = temp_mail_->Messages(ctx, id, kMailListLimit, *p);
  if (!list) return APIMailProblem(w, r, list.error());
  if (messages) {
    APIWrite(w, PagedJSON(r, *list));
    return;
  }
  // The combined answer holds the messages that were fetched, without an envelope; the query's
  // limit and offset apply to the "messages" path alone.
  OrderedJson all = OrderedJson::array();
  for (const auto& msg : *list) all.push_back(msg.ToJson());
  APIWrite(w, OrderedJson{{"mailbox", m->ToJson()}, {"messages", std::move(all)}});
}

void Server::RegisterMailboxAPIRoutes(Routes& routes) {
  // The exact path serves the collection and the one with the trailing slash the resources below
  // it. Both handlers capture this, so the server must outlive the routes.
  routes.Handle(
      "/api/v1/mailboxes",
      AllowMethods([this](Response& w, http::Request& r) { APIMailboxesCollection(w, r); },
                   {"GET", "HEAD", "POST"}));
  routes.Handle("/api/v1/mailboxes/",
                AllowMethods([this](Response& w, http::Request& r) { APIMailboxResource(w, r); },
                             {"GET", "HEAD", "DELETE"}));
}

}  // namespace zolmer::control
