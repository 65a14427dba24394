#pragma once
// The control plane's side of the mail bridge: the SMTP edge asks whether a recipient may
// receive and hands each message over, authorised by the shared ingest token.

#include <string>
#include <string_view>

#include "http/request.h"

namespace zolmer::control {

// The value of "X-Zolmer-" + name, trimmed; when that is empty, of "X-Wobal-" + name, trimmed.
std::string MailHeader(const http::Request& r, std::string_view name);

// The token of an "Authorization: Bearer <token>" header (scheme word exactly so, one blank),
// trimmed; "" otherwise.
std::string BearerToken(const http::Request& r);

// Whether a and b are equal, compared through their SHA-256 digests in constant time.
bool SameSecret(std::string_view a, std::string_view b);

// The shortest ingest token the bridge routes accept.
inline constexpr std::size_t kMinIngestToken = 32;

// Logs, at start, a set ingest token too short to switch the bridge on: without the log the edge
// only sees the missing routes' answers and refuses mail for good.
void CheckMailIngestToken(std::string_view trimmed_token);

}  // namespace zolmer::control
