// The edge's readers of outside input: webhook signature headers, the sign-on cookie and state
// (with the query and cookie texts that carry them), header rule texts, the inspector's list of
// redacted names, return paths and allowed addresses. The first byte picks the reader; none may
// crash, hang or read out of bounds on any input, and a few results are checked against what
// must hold for every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/encoding.h"
#include "base/utf8.h"
#include "http/cookie.h"
#include "http/form.h"
#include "http/header.h"
#include "relay/edge_crypto.h"
#include "relay/header_ops.h"
#include "relay/inspector.h"
#include "relay/sso.h"
#include "relay/webhook_sig.h"

using namespace zolmer;

namespace {

constexpr std::string_view kKey = "fuzz key";
constexpr std::int64_t kNow = 1'700'000'000;

relay::EdgeSignOn& SignOn() {
  static relay::EdgeSignOn* sso = [] {
    relay::SSOOptions o;
    o.secret = std::string(kKey);
    return new relay::EdgeSignOn(o);
  }();
  return *sso;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  relay::EdgeSignOn& sso = SignOn();
  switch (data[0] % 6) {
    case 0: {
      http::Header h;
      h.Add("Stripe-Signature", in);
      h.Add("X-Slack-Request-Timestamp", in.substr(0, in.find(',')));
      h.Add("X-Slack-Signature", in);
      h.Add("X-Signature", in);
      h.Add("X-Hub-Signature-256", in);
      h.Add("X-Shopify-Hmac-Sha256", in);
      h.Add("X-Gitlab-Token", in);
      for (const char* scheme : {"stripe", "slack", "generic", "github", "shopify", "gitlab"}) {
        (void)relay::VerifyWebhookSig(scheme, "secret", h, in, kNow);
      }
      (void)relay::ParseStripeSig(in);
      break;
    }
    case 1: {
      // The body is the input: its own signature passes, in any letter case.
      http::Header h;
      h.Add("X-Signature", "SHA256=" + relay::HmacHex(relay::Hash::kSHA256, "secret", in));
      Check(!relay::VerifyWebhookSig("generic", "secret", h, in, kNow));
      h.Set("X-Signature", "sha256=" + relay::HmacHex(relay::Hash::kSHA256, "secret", in));
      Check(relay::VerifyWebhookSig("generic", "secret", h, in, kNow));
      break;
    }
    case 2: {
      http::Header h;
      h.Add("Cookie", in);
      if (auto c = http::FirstCookie(h, relay::kSSOCookie)) (void)sso.VerifySession(*c);
      (void)sso.VerifySession(in);
      // A payload under the right MAC reaches the JSON reader.
      const std::string token = base::Base64URLRaw(in) + "." +
                                base::Base64URLRaw(relay::HmacSum(relay::Hash::kSHA256, kKey, in));
      (void)sso.VerifySession(token);
      break;
    }
    case 3: {
      (void)sso.OpenState(http::FirstQueryValue(in, "state"));
      (void)sso.OpenState(in);
      // Whatever is sealed opens again, unchanged when it was valid UTF-8 (JSON text carries
      // other bytes as U+FFFD).
      auto sealed = sso.SealState({in, in, in, "v", "n", kNow});
      if (sealed) {
        auto opened = sso.OpenState(*sealed);
        Check(opened && opened->exp == kNow);
        if (base::ValidUTF8(in)) Check(opened->route == in && opened->ret == in);
      }
      break;
    }
    case 4: {
      http::Header h;
      h.Add("Content-Length", "1");
      relay::ApplyHeaderOps(h, relay::ParseHeaderOps(in));
      // Rules never touch the framing nor write a line break into a value.
      Check(h.Values("Content-Length").size() == 1 && h.Get("Content-Length") == "1");
      for (const auto& f : h.fields()) {
        Check(f.value.find_first_of("\r\n") == std::string::npos);
      }
      break;
    }
    case 5: {
      (void)relay::ParseInspectorRedact(in);
      const std::string ret = relay::SafeReturnPath(in);
      // The browser is only ever sent to a path on the same host.
      Check(ret.starts_with("/") && !ret.starts_with("//") && !ret.starts_with("/\\"));
      (void)relay::EmailAllowed(in, {"@example.com", in});
      break;
    }
  }
  return 0;
}
