// A workspace takes its data away: the privacy export (built in the background from a queued
// job, downloaded while it lasts), the public receipt of a privacy job, and the audit log with
// its hash chain verified on the spot.
#include "control/exports.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_map>

#include "account/audit.h"
#include "account/store.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/pages.h"
#include "control/routes.h"
#include "control/server.h"
#include "http/form.h"
#include "platform/authorization/authorization.h"

namespace zolmer::control {
namespace {

constexpr int kAuditPage = 1000;
constexpr std::string_view kJobsPrefix = "/privacy/jobs/";

std::shared_ptr<account::PrivacyRepository> Privacy(const std::shared_ptr<account::Store>& store) {
  return std::dynamic_pointer_cast<account::PrivacyRepository>(store);
}

void PageNotFound(Response& w) { Error(w, "404 page not found", 404); }

void Attachment(Response& w, std::string_view slug, std::string_view what) {
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Content-Disposition",
                 fmt::format("attachment; filename=\"zolmer-{}-{}.json\"", slug, what));
  w.header().Set("Cache-Control", "no-store");
}

// The privacy export holds every member's sessions (addresses, user agents) and private inboxes:
// only the role that may delete the workspace may ask for it and take it.
bool MayExportPrivacy(Server& s, const http::Request& r) {
  return s.Can(r, platform::authorization::kWorkspaceDelete);
}

// Orders the run events[begin, end) of equal times by the chain, starting from prev.
void OrderRun(std::vector<account::AuditEvent>& events, std::size_t begin, std::size_t end,
              std::string_view prev) {
  const std::size_t n = end - begin;
  // The run's events by the hash they continue from, each list in id order.
  struct Followers {
    std::vector<std::size_t> at;
    std::size_t next = 0;
  };
  std::unordered_map<std::string_view, Followers> by_prev;
  for (std::size_t i = begin; i < end; ++i) by_prev[events[i].prev_hash].at.push_back(i);
  std::vector<bool> used(n, false);
  std::vector<std::size_t> order;
  order.reserve(n);
  std::size_t lowest = begin;  // the first unused event in id order
  std::string_view last = prev;
  while (order.size() < n) {
    std::size_t pick = end;
    if (auto it = by_prev.find(last); it != by_prev.end()) {
      Followers& f = it->second;
      while (f.next < f.at.size() && used[f.at[f.next] - begin]) ++f.next;
      if (f.next < f.at.size()) pick = f.at[f.next++];
    }
    if (pick == end) {
      // No event continues the chain here: the links do not decide, the id does (a broken chain
      // is then reported by the verification).
      while (used[lowest - begin]) ++lowest;
      pick = lowest;
    }
    used[pick - begin] = true;
    order.push_back(pick);
    last = events[pick].event_hash;
  }
  std::vector<account::AuditEvent> run;
  run.reserve(n);
  for (std::size_t i : order) run.push_back(events[i]);
  std::move(run.begin(), run.end(), events.begin() + static_cast<std::ptrdiff_t>(begin));
}

}  // namespace

void OrderAuditEvents(std::vector<account::AuditEvent>& events, std::string_view anchor) {
  std::sort(events.begin(), events.end(),
            [](const account::AuditEvent& a, const account::AuditEvent& b) {
              if (a.at != b.at) return a.at < b.at;
              return a.id < b.id;
            });
  // The log is read in pages by offset, newest first: an event written between two reads moves
  // the next page back by one, which then repeats the last event of the page before.
  events.erase(std::unique(events.begin(), events.end(),
                           [](const account::AuditEvent& a, const account::AuditEvent& b) {
                             return a.id == b.id && a.at == b.at && a.event_hash == b.event_hash;
                           }),
               events.end());
  std::string prev(anchor);
  for (std::size_t i = 0; i < events.size();) {
    std::size_t j = i + 1;
    while (j < events.size() && events[j].at == events[i].at) ++j;
    if (j - i > 1) OrderRun(events, i, j, prev);
    prev = events[j - 1].event_hash;
    i = j;
  }
}

void Server::RegisterPrivacyJobRoutes(Routes& routes) {
  routes.Handle(
      std::string(kJobsPrefix),
      AllowMethods([this](Response& w, http::Request& r) { HandlePrivacyJobStatus(w, r); },
                   {"GET", "HEAD"}));
}

void Server::RegisterExportRoutes(Routes& routes) {
  auto page = [this](void (Server::*h)(Response&, http::Request&, const account::Account&)) {
    return [this, h](Response& w, http::Request& r, const account::Account& a) {
      (this->*h)(w, r, a);
    };
  };
  routes.Handle("/audit/export",
                AllowMethods(Guard(WithStepUp(page(&Server::HandleAuditExport))), {"POST"}));
  routes.Handle("/settings/export",
                AllowMethods(Guard(WithStepUp(page(&Server::HandlePrivacyExport))), {"POST"}));
  routes.Handle("/settings/export/download",
                AllowMethods(Guard(page(&Server::HandlePrivacyExportDownload)), {"GET", "HEAD"}));
}

void Server::HandlePrivacyExport(Response& w, http::Request& r, const account::Account& account) {
  if (!MayExportPrivacy(*this, r)) return Error(w, "forbidden", 403);
  auto privacy = Privacy(store_);
  if (!privacy) return Error(w, "privacy exports unavailable", 503);
  auto job = privacy->RequestPrivacyJob(RequestContext(r), account.id, account::kPrivacyExport);
  if (!job) {
    SetFlash(r, "error:Couldn't queue the export. Try again.");
    return Redirect(w, "/settings", 303);
  }
  Audit(account, r, "privacy.export_requested", job->id, "");
  SetFlash(r, "privacy-job:" + job->id);
  Redirect(w, "/settings", 303);
}

void Server::HandlePrivacyExportDownload(Response& w, http::Request& r,
                                         const account::Account& account) {
  if (!MayExportPrivacy(*this, r)) return Error(w, "forbidden", 403);
  const std::string id(base::TrimSpace(http::FirstQueryValue(r.raw_query, "id")));
  auto privacy = Privacy(store_);
  if (!privacy || id.empty()) return PageNotFound(w);
  // A foreign, unknown, unfinished or expired job all look like a missing one.
  auto document = privacy->PrivacyExportArtifact(RequestContext(r), account.id, id);
  if (!document) return PageNotFound(w);
  Attachment(w, account.slug, "export");
  w.WriteHeader(200);
  w.Write(*document);
}

void Server::HandlePrivacyJobStatus(Response& w, http::Request& r) {
  std::string_view id = r.path;
  if (!id.starts_with(kJobsPrefix)) return PageNotFound(w);
  id.remove_prefix(kJobsPrefix.size());
  if (id.empty() || id.find('/') != std::string_view::npos) return PageNotFound(w);
  auto privacy = Privacy(store_);
  if (!privacy) return PageNotFound(w);
  auto job = privacy->PublicPrivacyJob(RequestContext(r), id);
  if (!job) return PageNotFound(w);
  View v;
  v.Base = base_;
  v.LoggedIn = Current(r).has_value();
  tmpl::Map data = ToValue(v).as_map();
  // The public view: neither the workspace nor the error text.
  data.Set("PrivacyJob", tmpl::Map{{"ID", job->id},
                                   {"Kind", job->kind},
                                   {"Status", job->status},
                                   {"ExpiresAt", job->expires_at}});
  Render(w, r, "privacy_job", data);
}

void Server::HandleAuditExport(Response& w, http::Request& r, const account::Account& account) {
  if (!Can(r, platform::authorization::kAuditRead)) return Error(w, "forbidden", 403);
  std::vector<account::AuditEvent> events;
  for (int offset = 0;; offset += kAuditPage) {
    std::vector<account::AuditEvent> page = store_->AuditForAccount(account.id, kAuditPage, offset);
    const bool last = page.size() < static_cast<std::size_t>(kAuditPage);
    std::move(page.begin(), page.end(), std::back_inserter(events));
    if (last || offset > std::numeric_limits<int>::max() - kAuditPage) break;
  }
  std::string anchor;
  if (auto chain = std::dynamic_pointer_cast<account::AuditChainRepository>(store_)) {
    auto got = chain->AuditChainAnchor(RequestContext(r), account.id);
    if (!got) return Error(w, "audit export unavailable", 503);
    anchor = std::move(*got);
  }
  OrderAuditEvents(events, anchor);
  if (auto verified = account::VerifyAuditChainFrom(account.id, anchor, events); !verified) {
    base::Logf("audit export refused account_id={}: {}", account.id, verified.error().message());
    return Error(w, "audit integrity verification failed", 503);
  }
  const std::string root = events.empty() ? anchor : events.back().event_hash;
  std::string doc = "{\"schemaVersion\":1,\"accountId\":";
  doc += base::JsonEncode(account.id);
  doc += ",\"generatedAt\":";
  doc += base::JsonEncode(base::FormatRFC3339Nano(Now()));
  doc += ",\"anchor\":";
  doc += base::JsonEncode(anchor);
  doc += ",\"root\":";
  doc += base::JsonEncode(root);
  doc += ",\"events\":[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) doc += ',';
    doc += account::AuditEventToJson(events[i]);
  }
  doc += "]}\n";
  Attachment(w, account.slug, "audit");
  w.WriteHeader(200);
  w.Write(doc);
}

}  // namespace zolmer::control
