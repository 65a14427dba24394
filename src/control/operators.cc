// Operators and the two-person break-glass procedure: one operator requests a suspension or its
// lifting with a reason, a different operator approves it, and any operator executes it, all
// within fifteen minutes of the request. The direct suspension endpoints answer that they are
// retired.
#include "control/operators.h"

#include <fmt/format.h>

#include <vector>

#include "account/sha256.h"
#include "base/env.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "control/routes.h"
#include "control/server.h"
#include "platform/audit/break_glass.h"

namespace zolmer::control {
namespace {

namespace audit = platform::audit;

// Turns the configured operator list into a map from name to token digest, and serves the
// break-glass endpoints with it. The three break-glass handlers authenticate the caller from two
// headers, find the repository behind store_, then read the form, and answer at the first step
// that fails. Request state lives in the repository: the handlers pass it the operator's name and
// the time, and audit once its call has succeeded. Execution changes the workspace and the request
// in two store calls, so it holds a per-workspace lock across both and the audit record.
bool IsEntrySeparator(char c) { return c == '\n' || c == '\r' || c == ',' || c == ';'; }

// Every byte is compared and the differences accumulated: no early exit.
bool SameDigest(std::string_view a, std::string_view b) {
  // Both sides are SHA-256 digests here, so the sizes agree; the check keeps b[i] in range.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

// The repository is a second interface of the same store object, found by a cross-cast. A store
// that does not implement it gives null, which the handlers answer with 501.
std::shared_ptr<audit::BreakGlassRepository> BreakGlassRepo(
    const std::shared_ptr<account::Store>& store) {
  return std::dynamic_pointer_cast<audit::BreakGlassRepository>(store);
}

void WriteRequestJSON(Response& w, int status, const audit::BreakGlassRequest& req) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(audit::BreakGlassToJson(req) + "\n");
}

}  // namespace

// Cuts one entry at a time off the front of list. A refusal returns a fresh empty set, so entries
// accepted before the bad one are dropped too.
OperatorSet OperatorSet::Parse(std::string_view list, std::string* problem) {
  auto refuse = [&](std::string why) {
    if (problem) *problem = std::move(why);
    return OperatorSet();
  };
  OperatorSet set;
  std::size_t entry = 0;
  while (!list.empty()) {
    std::size_t end = 0;
    while (end < list.size() && !IsEntrySeparator(list[end])) ++end;
    std::string_view raw = list.substr(0, end);
    // The separator goes with its entry. The last entry may have none, and removing end + 1 bytes
    // would then run past the view.
    list.remove_prefix(end == list.size() ? end : end + 1);
    // "\r\n" yields an empty piece between its two characters; it is skipped before counting, so
    // messages number only non-empty entries. A piece of blanks alone is not empty here and is
    // refused for its missing ":".
    if (raw.empty()) continue;
    ++entry;
    std::string_view item = base::TrimSpace(raw);
    const std::size_t colon = item.find(':');
    if (colon == std::string_view::npos) {
      return refuse(fmt::format("entry {} has no \":\" between name and token", entry));
    }
    std::string_view name = base::TrimSpace(item.substr(0, colon));
    std::string_view token = base::TrimSpace(item.substr(colon + 1));
    if (name.empty()) return refuse(fmt::format("entry {} has an empty name", entry));
    if (token.size() < kMinTokenBytes) {
      return refuse(fmt::format("the token of operator {} is shorter than {} bytes",
                                base::Quote(name), kMinTokenBytes));
    }
    // Checked first because emplace would silently keep the earlier token of a repeated name.
    if (set.digests_.contains(name)) {
      return refuse(fmt::format("operator {} is listed twice", base::Quote(name)));
    }
    set.digests_.emplace(std::string(name), account::Sha256(token));
  }
  if (set.digests_.size() < 2) {
    // Nothing but separators: the empty reason tells OperatorsFromEnvironment that there is
    // nothing to log.
    if (set.digests_.empty() && entry == 0) return refuse("");
    return refuse("fewer than two operators: approval needs a second operator");
  }
  return set;
}

// The name comes back exactly as presented, untrimmed, even when authentication fails; only the
// flag says whether to believe it.
std::pair<std::string, bool> OperatorSet::Authenticate(const http::Request& r) const {
  std::string name(r.header.Get("X-Zolmer-Operator"));
  std::string_view token = r.header.Get("X-Zolmer-Operator-Token");
  // Hashed in every case, so that the time taken does not tell a known name from an unknown one.
  const std::string presented = account::Sha256(token);
  auto it = digests_.find(name);
  if (it == digests_.end() || token.empty()) return {std::move(name), false};
  const bool ok = SameDigest(presented, it->second);
  return {std::move(name), ok};
}

OperatorSet OperatorsFromEnvironment() {
  auto list = base::LookupEnv("ZOLMER_OPERATORS");
  if (!list) return OperatorSet();
  std::string problem;
  OperatorSet set = OperatorSet::Parse(*list, &problem);
  if (set.empty() && !problem.empty()) {
    base::Logf("ZOLMER_OPERATORS ignored, no operator can sign in: {}", problem);
  }
  return set;
}

// Registers as a user under the owner's mutex, then waits for the workspace's mutex outside it, so
// that a wait for one workspace does not stall the others.
WorkspaceLocks::Held::Held(WorkspaceLocks& owner, std::string key)
    : owner_(owner), key_(std::move(key)) {
  {
    std::lock_guard lock(owner_.mu_);
    Entry& e = owner_.entries_[key_];
    if (!e.mu) e.mu = std::make_shared<std::mutex>();
    // Counted before waiting: the entry must not be erased under a waiter, or a newcomer would
    // create a second mutex for the same key.
    ++e.users;
    mu_ = e.mu;
  }
  mu_->lock();
}

// With one holder and one waiter users is 2: the holder leaves, it drops to 1 and the entry stays;
// the waiter leaves, it drops to 0 and the entry is erased. mu_ shares ownership, so the mutex
// outlives its entry while a Held still refers to it.
WorkspaceLocks::Held::~Held() {
  mu_->unlock();
  std::lock_guard lock(owner_.mu_);
  auto it = owner_.entries_.find(key_);
  if (it != owner_.entries_.end() && --it->second.users == 0) owner_.entries_.erase(it);
}

void Server::RegisterBreakGlassRoutes(Routes& routes) {
  auto plain = [this](void (Server::*h)(Response&, http::Request&)) -> PlainHandler {
    return [this, h](Response& w, http::Request& r) { (this->*h)(w, r); };
  };
  routes.Handle("/admin/suspend", AllowMethods(plain(&Server::HandleAdminSuspend), {"POST"}));
  routes.Handle("/admin/unsuspend", AllowMethods(plain(&Server::HandleAdminSuspend), {"POST"}));
  routes.Handle("/admin/break-glass/request",
                AllowMethods(plain(&Server::HandleBreakGlassRequest), {"POST"}));
  routes.Handle("/admin/break-glass/approve",
                AllowMethods(plain(&Server::HandleBreakGlassApprove), {"POST"}));
  routes.Handle("/admin/break-glass/execute",
                AllowMethods(plain(&Server::HandleBreakGlassExecute), {"POST"}));
}

// An empty result means the 403 is already written, so the caller must return without writing
// more.
std::optional<std::string> Server::BreakGlassOperator(Response& w, const http::Request& r) {
  auto [name, ok] = options_.operators.Authenticate(r);
  if (!ok) {
    Error(w, "operator authentication failed", 403);
    return std::nullopt;
  }
  // A structured binding is not moved implicitly on return.
  return std::move(name);
}

void Server::HandleAdminSuspend(Response& w, http::Request&) {
  Error(w, "direct operator mutation retired; use the two-person break-glass workflow", 410);
}

void Server::HandleBreakGlassRequest(Response& w, http::Request& r) {
  auto op = BreakGlassOperator(w, r);
  if (!op) return;
  auto repo = BreakGlassRepo(store_);
  if (!repo) return Error(w, "break-glass repository unavailable", 501);
  auto account = store_->AccountBySlug(FormOf(r).Value("slug"));
  if (!account) return Error(w, "no such workspace", 404);
  // "suspend" becomes "account.suspend". A caller sending the full name gets
  // "account.account.suspend", which is refused below.
  const std::string action = "account." + std::string(base::TrimSpace(FormOf(r).Value("action")));
  const std::string reason(base::TrimSpace(FormOf(r).Value("reason")));
  // Counted in bytes after trimming: " 123456789 " has 9 and is refused.
  if (reason.size() < 10) return Error(w, "a detailed reason is required", 400);
  auto req = audit::NewBreakGlassRequest(account->id, action, reason, *op, Now());
  if (!req || !repo->CreateBreakGlass(*req)) {
    return Error(w, "could not create break-glass request", 400);
  }
  // Operators act outside every workspace's own automation: audited, but no webhook event.
  store_->AddAudit(account->id, *op, "operator.break_glass.request", req->id, ClientIP(r),
                   action + ": " + reason);
  WriteRequestJSON(w, 201, *req);
}

void Server::HandleBreakGlassApprove(Response& w, http::Request& r) {
  auto op = BreakGlassOperator(w, r);
  if (!op) return;
  auto repo = BreakGlassRepo(store_);
  if (!repo) return Error(w, "break-glass repository unavailable", 501);
  auto approved = repo->ApproveBreakGlass(FormOf(r).Value("id"), *op, Now());
  if (!approved) return Error(w, "independent approval rejected", 409);
  store_->AddAudit(approved->account_id, *op, "operator.break_glass.approve", approved->id,
                   ClientIP(r), approved->reason);
  WriteRequestJSON(w, 200, *approved);
}

void Server::HandleBreakGlassExecute(Response& w, http::Request& r) {
  auto op = BreakGlassOperator(w, r);
  if (!op) return;
  auto repo = BreakGlassRepo(store_);
  if (!repo) return Error(w, "break-glass repository unavailable", 501);
  const std::string id = FormOf(r).Value("id");
  // One instant for the checks and the finalisation: a window that closed between them would
  // leave the workspace changed, the request unexecuted and the change unaudited.
  const base::Time now = Now();
  // The end is exclusive: a request expiring at 00:15:00 passes at 00:14:59 and fails at 00:15:00
  // itself.
  auto executable = [&](const base::Result<audit::BreakGlassRequest>& found) {
    return found && found->status == audit::kApproved && now.Before(found->expires_at);
  };
  auto found = repo->BreakGlassByID(id);
  if (!executable(found)) return Error(w, "request is not approved", 409);
  // The change, its finalisation and its audit record run one workspace at a time, so that of
  // two opposite requests executed at once the flag left is that of the one audited last.
  auto held = operator_locks_.Lock(found->account_id);
  // The first lookup only supplied the workspace to lock. While this call waited, another may have
  // executed the same request, so its status is read again under the lock.
  found = repo->BreakGlassByID(id);
  if (!executable(found)) return Error(w, "request is not approved", 409);
  const audit::BreakGlassRequest& req = *found;
  if (req.action != audit::kActionSuspend && req.action != audit::kActionUnsuspend) {
    return Error(w, "unsupported action", 400);
  }
  const bool suspended = req.action == audit::kActionSuspend;
  // The request is marked executed only after this succeeds, so a failure here leaves it approved.
  if (!store_->SetSuspended(req.account_id, suspended)) {
    return Error(w, "operator action failed", 500);
  }
  auto executed = repo->ExecuteBreakGlass(req.id, *op, now);
  if (!executed) return Error(w, "could not finalize operator action", 409);
  store_->AddAudit(req.account_id, *op, "operator.break_glass.execute", req.id, ClientIP(r),
                   req.action + ": " + req.reason);
  w.header().Set("Content-Type", "application/json");
  w.Write(fmt::format("{{\"request\":{},\"suspended\":{}}}\n", audit::BreakGlassToJson(*executed),
                      suspended ? "true" : "false"));
}

}  // namespace zolmer::control
