/*
 * Recomputes the signature a webhook sender should have produced and compares it with the one in
 * the request's header. VerifyWebhookSig normalises the scheme name, and the matching branch picks
 * the header, the signed text, the digest and its encoding before handing both values to EqSig.
 * The gitlab branch compares the token with the secret itself and computes no MAC. Slack and
 * Stripe sign a timestamp along with the body, so Fresh must accept it first.
 */
#include "relay/webhook_sig.h"

#include "base/encoding.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "relay/edge_crypto.h"

namespace zolmer::relay {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A base-10 Unix second within the tolerance of now.
bool Fresh(std::string_view ts, std::int64_t now) {
  auto t = base::ParseInt(ts, 10, 64);
  if (!t) return false;
  // Both ends are inclusive: with now at 1700000000, 1699999700 and 1700000300 pass, while one
  // second further out fails.
  return *t >= now - kWebhookTolerance && *t <= now + kWebhookTolerance;
}

}  // namespace

bool EqSig(std::string_view received, std::string_view expected) {
  received = base::TrimSpace(received);
  expected = base::TrimSpace(expected);
  // Two empty strings would leave diff at 0 and match, so emptiness is refused before the loop.
  if (received.empty() || received.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < received.size(); ++i) {
    diff |= static_cast<unsigned char>(Lower(received[i]) ^ Lower(expected[i]));
  }
  return diff == 0;
}

std::pair<std::string, std::string> ParseStripeSig(std::string_view value) {
  std::string ts, sig;
  for (std::string_view part : base::Split(value, ",")) {
    part = base::TrimSpace(part);
    // Only the first '=' separates key from value, so "t=1=2" yields "1=2".
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = part.substr(0, eq);
    if (key == "t") ts = std::string(part.substr(eq + 1));
    if (key == "v1") sig = std::string(part.substr(eq + 1));
  }
  return {ts, sig};
}

bool VerifyWebhookSig(std::string_view provider, std::string_view secret,
                      const http::Header& header, std::string_view body, std::int64_t now_unix) {
  const std::string name = base::ToLowerASCII(base::TrimSpace(provider));
  if (name.empty() || name == "hmac" || name == "generic") {
    std::string_view got = header.Get("X-Signature");
    if (got.starts_with("sha256=")) got.remove_prefix(7);
    return EqSig(got, HmacHex(Hash::kSHA256, secret, body));
  }
  if (name == "github") {
    return EqSig(header.Get("X-Hub-Signature-256"),
                 "sha256=" + HmacHex(Hash::kSHA256, secret, body));
  }
  if (name == "github-sha1") {
    return EqSig(header.Get("X-Hub-Signature"), "sha1=" + HmacHex(Hash::kSHA1, secret, body));
  }
  if (name == "gitlab") return EqSig(header.Get("X-Gitlab-Token"), secret);
  if (name == "slack") {
    const std::string_view ts = header.Get("X-Slack-Request-Timestamp");
    if (!Fresh(ts, now_unix)) return false;
    std::string base = "v0:";
    // The MAC covers the timestamp exactly as received, not the parsed number.
    base.append(ts).append(":").append(body);
    return EqSig(header.Get("X-Slack-Signature"), "v0=" + HmacHex(Hash::kSHA256, secret, base));
  }
  if (name == "stripe") {
    const auto [ts, sig] = ParseStripeSig(header.Get("Stripe-Signature"));
    if (ts.empty() || sig.empty() || !Fresh(ts, now_unix)) return false;
    std::string base = ts;
    base.append(".").append(body);
    return EqSig(sig, HmacHex(Hash::kSHA256, secret, base));
  }
  if (name == "shopify") {
    return EqSig(header.Get("X-Shopify-Hmac-Sha256"),
                 base::Base64Encode(HmacSum(Hash::kSHA256, secret, body)));
  }
  return false;
}

}  // namespace zolmer::relay
