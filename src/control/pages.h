#pragma once
// The console's page set and the pieces of the public pages that need no server: the template
// set compiled into the executable, the static assets, the return path after re-authentication
// and the download checksums.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/records.h"
#include "base/duration.h"
#include "base/embedded.h"
#include "base/json.h"
#include "control/response.h"
#include "control/views.h"
#include "http/file_server.h"
#include "tmpl/template.h"

namespace zolmer::control {

namespace templates {
// The files of src/control/templates, by file name.
std::span<const base::EmbeddedFile> EmbeddedFiles();
}  // namespace templates
namespace assets {
// The files of src/control/assets ("fonts/jbm-400.woff2", "shot-overview.jpg", ...).
std::span<const base::EmbeddedFile> EmbeddedFiles();
}  // namespace assets

// Parses the page set with the given functions (the page functions, PageFuncs). The texts are
// fixed at build time, so an error here is a build defect.
base::Result<std::unique_ptr<tmpl::Set>> ParsePageTemplates(tmpl::FuncMap funcs);

// Totals over a workspace's tunnels.
struct Stats {
  int Online = 0;  // status "live", "ready" or "idle"
  int Down = 0;    // status "down"
  std::int64_t Requests = 0;
  std::int64_t Traffic = 0;
  std::int64_t Errors = 0;
};
Stats StatsOf(const std::vector<Tunnel>& tunnels);

// The page model every page receives. Build fills the common part of signed-in pages; each page
// adds its own fields.
struct View {
  std::string Active;
  std::string CSRF;
  std::string Base;
  std::string Relay;
  std::string Email;
  std::string Slug;
  std::string Plan;
  std::int64_t MaxTunnels = 0;
  std::int64_t PlanBytes = 0;
  bool CustomDomains = false;
  std::int64_t TunnelPct = 0;
  std::int64_t TrafficPct = 0;
  std::vector<Tunnel> Tunnels;
  struct Stats Stats;
  std::vector<Client> Clients;
  // The team, invitation, keys, audit and tunnel pages.
  std::vector<account::Key> Keys;
  std::string NewKey;  // a key just created, shown once
  std::vector<account::AuditEvent> Audit;
  std::int64_t AuditPage = 0;
  std::int64_t AuditPrev = 0;
  std::int64_t AuditNext = 0;
  bool AuditHasNext = false;
  Tunnel TheTunnel;
  std::string QRSVG;  // markup made by QRSVG, inserted as it is
  std::vector<account::Member> Members;
  std::string InviteLink;  // a new invitation link, shown once
  std::string InviteEmail;
  std::string InviteToken;
  std::string Role;
  std::string IdentityID;
  std::string OwnerEmail;
  bool CanManage = false;
  std::string ActionToken;
  std::string MailDomain;
  std::int64_t MailActive = 0;
  bool MailReady = false;
  std::string Error;
  std::string Flash;
  std::string PrefillEmail;
  std::string PrefillSlug;
  bool LoggedIn = false;
  std::string MachineName;
  std::int64_t MonthlyUsed = 0;
  bool Suspended = false;
};

// The template values of the records, keyed by their field names.
tmpl::Value ToValue(const View& v);
tmpl::Value ToValue(const Tunnel& t);
tmpl::Value ToValue(const Client& c);
// The records of the team, keys and audit pages (pages_team.cc); never a secret: a member's
// password hash and invitation digest and a key's hash stay out.
tmpl::Value ToValue(const account::Member& m);
tmpl::Value ToValue(const account::Key& k);
tmpl::Value ToValue(const account::AuditEvent& e);

// percent of part in whole, at most 100; 0 when whole is 0 or less.
std::int64_t CappedPercent(std::int64_t part, std::int64_t whole);

// Writes value as JSON and a newline with Content-Type "application/json"; the status is the
// caller's (200 unless set before).
void WriteJSON(Response& w, const base::OrderedJson& value);

// The embedded assets as a file tree.
std::shared_ptr<const http::FileTree> AssetTree();

// The local path to return to after re-authentication: the candidate when it is a path on this
// host ("/keys", "/audit?page=2"), rebuilt from its escaped form and without a fragment; anything
// else ("", "//evil.example", "https://...", "/\evil.example") gives "/settings".
std::string SafeNext(std::string_view candidate);

// File name to lower-case checksum, from a "checksums.txt" of sha256sum lines ("HASH  NAME" or
// "HASH *NAME"); other lines are skipped, and a missing or unreadable file gives an empty table.
using Checksums = std::map<std::string, std::string>;
Checksums LoadChecksums(const std::string& path);
// The installers' platform table: for "zolmer_linux_amd64" the key "linux_amd64", for
// "zolmer_windows_amd64.exe" "windows_amd64"; names with neither the prefix nor ".exe", and
// checksums that are not 64 hex digits, are left out.
Checksums DLManifest(const Checksums& sums);

// The /assets/ subtree: the embedded assets after the prefix, every answer (a 404 too) marked
// cacheable for a week.
http::Handler AssetsHandler();
// The /dl/ subtree over the download directory: "/dl/NAME" serves the file; "/dl/PIN/NAME" only
// when sums holds NAME with exactly that checksum, else 404 "not found (build may be mid-deploy
// — retry)". Answers are never cached.
http::Handler DownloadsHandler(std::string dir, Checksums sums);
net::Task<void> ServeDownload(http::Request& r, http::ResponseWriter& w, const http::FileTree& tree,
                              const Checksums& sums);

}  // namespace zolmer::control
