#include "control/mail_bridge.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/json.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "control/pages.h"
#include "control/routes.h"
#include "control/server.h"
#include "product/tempmail/service.h"

namespace zolmer::control {
namespace {

namespace tempmail = product::tempmail;

// The status and user text of a mailbox service error, as the bridge answers it.
std::pair<int, std::string_view> BridgeMailError(const base::Error& e) {
  struct Row {
    const base::Error* error;
    int status;
    std::string_view text;
  };
  static const Row kRows[] = {
      {&tempmail::kMailboxNotFound, 404, "Mailbox not found."},
      {&tempmail::kMailAccessDenied, 403, "You do not have permission for that mailbox action."},
      {&tempmail::kActiveMailboxQuota, 409, "Your active mailbox limit has been reached."},
      {&tempmail::kAddressReserved, 409, "That temporary address is already reserved."},
      {&tempmail::kLocalPartReserved, 400,
       "That address prefix is reserved on this mail domain. Pick another, or leave it blank for "
       "a random one."},
      {&tempmail::kInvalidLocalPart, 400,
       "The custom address must be 3-63 lowercase letters, numbers, or hyphens."},
      {&tempmail::kInvalidMailDomain, 400, "Temporary mail could not complete the request."},
      {&tempmail::kInvalidMailboxLifetime, 400,
       "That mailbox lifetime is not allowed by your plan."},
      {&tempmail::kMailboxExpired, 410, "This mailbox has expired."},
      {&tempmail::kMessageTooLarge, 413, "The message exceeds the mailbox size limit."},
      {&tempmail::kMessageRateLimit, 429, "The workspace message rate limit has been reached."},
      {&tempmail::kMailStorageQuota, 507,
       "The workspace temporary-mail storage limit has been reached."},
      {&tempmail::kMalformedMessage, 400,
       "The message is malformed or uses unsupported MIME nesting."},
  };
  for (const auto& row : kRows) {
    if (e.Is(*row.error)) return {row.status, row.text};
  }
  return {500, "Temporary mail could not complete the request."};
}

}  // namespace

std::string MailHeader(const http::Request& r, std::string_view name) {
  std::string v(base::TrimSpace(r.header.Get("X-Zolmer-" + std::string(name))));
  if (!v.empty()) return v;
  return std::string(base::TrimSpace(r.header.Get("X-Wobal-" + std::string(name))));
}

std::string BearerToken(const http::Request& r) {
  std::string_view v = r.header.Get("Authorization");
  if (v.size() <= 6 || !v.starts_with("Bearer ")) return "";
  return std::string(base::TrimSpace(v.substr(7)));
}

bool SameSecret(std::string_view a, std::string_view b) {
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

void CheckMailIngestToken(std::string_view trimmed_token) {
  if (!trimmed_token.empty() && trimmed_token.size() < kMinIngestToken) {
    base::LogLine(
        "temporary mail: ZOLMER_MAIL_INGEST_TOKEN is shorter than 32 characters; the mail bridge "
        "is off");
  }
}

bool Server::MailBridgeAuthorized(const http::Request& r) const {
  return temp_mail_ != nullptr && mail_ingest_key_.size() >= kMinIngestToken &&
         SameSecret(BearerToken(r), mail_ingest_key_);
}

void Server::HandleMailAdmit(Response& w, http::Request& r) {
  if (!MailBridgeAuthorized(r)) return Error(w, "unauthorized", 401);
  std::string recipient = MailHeader(r, "Envelope-To");
  if (recipient.empty()) return Error(w, "X-Zolmer-Envelope-To is required", 400);
  std::int64_t size = 0;
  if (std::string s = MailHeader(r, "Message-Size"); !s.empty()) {
    auto n = base::ParseInt(s, 10, 64);
    if (!n || *n < 0) {
      return Error(w, "X-Zolmer-Message-Size must be a non-negative byte count", 400);
    }
    size = *n;
  }
  auto admitted = temp_mail_->Admit(RequestContext(r), recipient, size);
  if (!admitted) {
    auto [status, text] = BridgeMailError(admitted.error());
    return Error(w, text, status);
  }
  w.WriteHeader(204);
}

void Server::HandleMailIngest(Response& w, http::Request& r) {
  if (!MailBridgeAuthorized(r)) return Error(w, "unauthorized", 401);
  std::string recipient = MailHeader(r, "Envelope-To");
  if (recipient.empty()) return Error(w, "X-Zolmer-Envelope-To is required", 400);
  // The request pipeline has read the body whole (and refused one over its limit).
  const std::string& raw = BodyOf(r);
  std::string sender = MailHeader(r, "Envelope-From");
  auto stored = temp_mail_->Receive(
      tempmail::WithAuditMetadata(RequestContext(r), "mail-ingress", ClientIP(r)), sender,
      recipient, raw);
  if (!stored) {
    auto [status, text] = BridgeMailError(stored.error());
    return Error(w, text, status);
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(202);
  base::OrderedJson body;
  body["id"] = stored->id;
  WriteJSON(w, body);
}

void Server::RegisterMailBridgeRoutes(Routes& routes) {
  if (temp_mail_ == nullptr || mail_ingest_key_.size() < kMinIngestToken) return;
  routes.Handle(
      "/internal/v1/mail/admit",
      AllowMethods([this](Response& w, http::Request& r) { HandleMailAdmit(w, r); }, {"POST"}));
  routes.Handle(
      "/internal/v1/mail/ingest",
      AllowMethods([this](Response& w, http::Request& r) { HandleMailIngest(w, r); }, {"POST"}));
}

}  // namespace zolmer::control
