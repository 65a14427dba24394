/*
 * Creates the secrets of the identity flows and checks what a person presents against them, and
 * decides whether a sign-in is recent enough. Random bytes become text to show once, and a one-way
 * digest of that text is what gets compared later. TOTP differs: its secret must stay readable,
 * because each check recomputes the codes around the current step. Nothing here stores anything,
 * so callers must save the digests, the matched step and the shortened recovery list themselves.
 */
#include "platform/identity/secrets.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/encoding.h"
#include "base/random.h"
#include "base/strings.h"
#include "platform/identity/records.h"

namespace zolmer::platform::identity {

const base::Error kInvalidTOTPStep = base::Error::New("identity: invalid TOTP step");
const base::Error kInvalidTOTPSecret = base::Error::New("identity: invalid TOTP secret");

namespace {

constexpr std::int64_t kStepSeconds = 30;

// Returns the 32 raw digest bytes; HashOpaqueToken writes them as hex and HashRecoveryCode as
// base64url, so the two stored forms differ.
std::string Sha256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool SixDigits(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

base::Result<OpaqueToken> NewOpaqueToken(std::string_view prefix) {
  auto bytes = base::RandomBytes(32);
  if (!bytes) return base::Fail(bytes.error());
  OpaqueToken t;
  t.token = std::string(prefix) + base::Base64URLRaw(*bytes);
  t.digest = HashOpaqueToken(t.token);
  return t;
}

std::string HashOpaqueToken(std::string_view token) { return base::HexEncode(Sha256(token)); }

base::Result<std::string> GenerateTOTPSecret() {
  auto bytes = base::RandomBytes(20);
  if (!bytes) return base::Fail(bytes.error());
  return base::Base32Encode(*bytes, false);
}

base::Result<std::string> TOTPCodeForStep(std::string_view secret, std::int64_t step) {
  if (step < 0) return base::Fail(kInvalidTOTPStep);
  // The minimum is measured after decoding: 26 characters give 16 bytes and pass, 24 give 15 and
  // fail.
  auto key = base::Base32Decode(ToUpperASCII(base::TrimSpace(secret)), false);
  if (!key || key->size() < 16) return base::Fail(kInvalidTOTPSecret);
  unsigned char counter[8];
  auto u = static_cast<std::uint64_t>(step);
  // The counter must be big-endian, so it is filled from the last byte: step 1 gives seven zero
  // bytes and then 0x01.
  for (int i = 7; i >= 0; --i) {
    counter[i] = static_cast<unsigned char>(u & 0xFF);
    u >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha1(), key->data(), static_cast<int>(key->size()), counter, sizeof(counter), mac,
           &mac_len) == nullptr ||
      mac_len < 20) {
    return base::Fail(kInvalidTOTPSecret);
  }
  // The low four bits of the last byte pick the offset, 0 to 15, so the four bytes read below end
  // at index 18 at most, inside the 20-byte MAC.
  const int offset = mac[mac_len - 1] & 0x0F;
  const std::uint32_t value = (static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24) |
                              (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                              (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                              static_cast<std::uint32_t>(mac[offset + 3]);
  std::string code = std::to_string(value % 1000000);
  // Restores the leading zeros that to_string drops: 5924 becomes "005924".
  code.insert(0, 6 - code.size(), '0');
  return code;
}

std::optional<std::int64_t> TOTPMatchStep(std::string_view secret, std::string_view code,
                                          base::Time now) {
  // Exactly six ASCII digits: no sign, no blanks, nothing a lenient number parser would take.
  if (!SixDigits(code)) return std::nullopt;
  const std::int64_t t = now.Unix() / kStepSeconds;
  // In the first 30 seconds of the epoch t - 1 is -1; its error is skipped like a mismatch.
  for (std::int64_t step : {t, t - 1, t + 1}) {
    auto want = TOTPCodeForStep(secret, step);
    if (want && base::ConstantTimeEqual(*want, code)) return step;
  }
  return std::nullopt;
}

base::Result<RecoveryCodes> GenerateRecoveryCodes() {
  RecoveryCodes out;
  for (int i = 0; i < kRecoveryCodeCount; ++i) {
    auto bytes = base::RandomBytes(9);
    if (!bytes) return base::Fail(bytes.error());
    // 9 bytes are 72 bits, which need 15 base32 characters, exactly three groups of five.
    const std::string text = base::Base32Encode(*bytes, false);
    std::string code = text.substr(0, 5) + "-" + text.substr(5, 5) + "-" + text.substr(10, 5);
    // Hash before the move below, which empties code.
    out.digests.push_back(HashRecoveryCode(code));
    out.codes.push_back(std::move(code));
  }
  return out;
}

std::string HashRecoveryCode(std::string_view code) {
  std::string normal;
  for (char c : base::TrimSpace(code)) {
    if (c != '-') normal.push_back(c);
  }
  return base::Base64URLRaw(Sha256(ToUpperASCII(normal)));
}

std::optional<std::vector<std::string>> ConsumeRecoveryCode(const std::vector<std::string>& digests,
                                                            std::string_view code) {
  const std::string presented = HashRecoveryCode(code);
  for (std::size_t i = 0; i < digests.size(); ++i) {
    // Only the first match is dropped; the input stays unchanged, so the code is spent once the
    // caller stores the result.
    if (!base::ConstantTimeEqual(digests[i], presented)) continue;
    std::vector<std::string> rest;
    rest.reserve(digests.size() - 1);
    for (std::size_t j = 0; j < digests.size(); ++j) {
      if (j != i) rest.push_back(digests[j]);
    }
    return rest;
  }
  return std::nullopt;
}

bool Session::StepUpFresh(base::Time now, base::Duration max_age, bool require_mfa) const {
  // The zero time is tested first as it means no sign-in took place; a future time gives a
  // negative age, which passes.
  if (authenticated_at.IsZero() || now.Sub(authenticated_at) > max_age) return false;
  if (require_mfa && (mfa_at.IsZero() || now.Sub(mfa_at) > max_age)) return false;
  return true;
}

}  // namespace zolmer::platform::identity
