/*
 * Authorises calls by the shared ingest token and turns them into calls on the mailbox service,
 * which either judges a recipient in advance or stores a message. Both handlers check the token,
 * then the headers, then call the service, and the first failure ends the request. Service errors
 * become a status and a text through the shared mail error helpers.
 */
#include "control/mail_bridge.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/json.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "control/mail_errors.h"
#include "control/pages.h"
#include "control/routes.h"
#include "control/server.h"
#include "product/tempmail/service.h"

namespace zolmer::control {

std::string MailHeader(const http::Request& r, std::string_view name) {
  std::string v(base::TrimSpace(r.header.Get("X-Zolmer-" + std::string(name))));
  if (!v.empty()) return v;
  return std::string(base::TrimSpace(r.header.Get("X-Wobal-" + std::string(name))));
}

std::string BearerToken(const http::Request& r) {
  std::string_view v = r.header.Get("Authorization");
  // The prefix test keeps substr(7) in range: "Bearer " alone leaves an empty rest, while "Bearer"
  // is already turned down at six characters.
  if (v.size() <= 6 || !v.starts_with("Bearer ")) return "";
  return std::string(base::TrimSpace(v.substr(7)));
}

bool SameSecret(std::string_view a, std::string_view b) {
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  // Hashing brings both sides to 32 bytes, so secrets of different lengths are compared over the
  // same span.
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
  // The length test comes first so that an unset key cannot match a request without a token: both
  // would be empty and so equal.
  return temp_mail_ != nullptr && mail_ingest_key_.size() >= kMinIngestToken &&
         SameSecret(BearerToken(r), mail_ingest_key_);
}

void Server::HandleMailAdmit(Response& w, http::Request& r) {
  if (!MailBridgeAuthorized(r)) return Error(w, "unauthorized", 401);
  std::string recipient = MailHeader(r, "Envelope-To");
  if (recipient.empty()) return Error(w, "X-Zolmer-Envelope-To is required", 400);
  // Without the size header the service is asked with 0; "-1" or "12kb" is answered 400 instead.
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
    return Error(w, MailErrorMessage(admitted.error()), APIStatusForMailError(admitted.error()));
  }
  w.WriteHeader(204);
}

void Server::HandleMailIngest(Response& w, http::Request& r) {
  if (!MailBridgeAuthorized(r)) return Error(w, "unauthorized", 401);
  std::string recipient = MailHeader(r, "Envelope-To");
  if (recipient.empty()) return Error(w, "X-Zolmer-Envelope-To is required", 400);
  // The request pipeline has read the body whole (and refused one over its limit).
  const std::string& raw = BodyOf(r);
  // The sender may be empty, as it is for a bounce, so only the recipient is required.
  std::string sender = MailHeader(r, "Envelope-From");
  auto stored = temp_mail_->Receive(MailRequestContext(r, "mail-ingress"), sender, recipient, raw);
  if (!stored) {
    return Error(w, MailErrorMessage(stored.error()), APIStatusForMailError(stored.error()));
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(202);
  base::OrderedJson body;
  body["id"] = stored->id;
  WriteJSON(w, body);
}

void Server::RegisterMailBridgeRoutes(Routes& routes) {
  // These are the conditions MailBridgeAuthorized also tests; when one fails, neither path is
  // registered and no handler runs.
  if (temp_mail_ == nullptr || mail_ingest_key_.size() < kMinIngestToken) return;
  routes.Handle(
      "/internal/v1/mail/admit",
      AllowMethods([this](Response& w, http::Request& r) { HandleMailAdmit(w, r); }, {"POST"}));
  routes.Handle(
      "/internal/v1/mail/ingest",
      AllowMethods([this](Response& w, http::Request& r) { HandleMailIngest(w, r); }, {"POST"}));
}

}  // namespace zolmer::control
