#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "http/header.h"

namespace zolmer::relay {

// How far a signed timestamp (Slack, Stripe) may lie from the relay's clock, in seconds.
inline constexpr std::int64_t kWebhookTolerance = 300;

// Checks an inbound webhook's signature under one scheme: "" / "hmac" / "generic" (X-Signature),
// "github" (X-Hub-Signature-256), "github-sha1" (X-Hub-Signature), "gitlab" (X-Gitlab-Token),
// "slack", "stripe" and "shopify". The scheme name is trimmed and lower-cased; an unknown scheme
// never verifies. now_unix is the relay's clock in Unix seconds.
bool VerifyWebhookSig(std::string_view provider, std::string_view secret,
                      const http::Header& header, std::string_view body, std::int64_t now_unix);

// Compares a received signature with the expected one: both trimmed, letter case ignored, an
// empty or differently long value fails, and the time taken depends only on the length.
bool EqSig(std::string_view received, std::string_view expected);

// The "t" and the last "v1" entry of a Stripe-Signature header.
std::pair<std::string, std::string> ParseStripeSig(std::string_view value);

}  // namespace zolmer::relay
