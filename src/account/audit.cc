/*
 * Computes and checks the hashes that link audit events. AuditEventHash lays out the previous
 * digest and seven fields as one byte string and hashes it; VerifyAuditChainFrom repeats that for
 * each event, carrying the stored hash forward. Any change to the byte layout or time format makes
 * existing chains fail to verify.
 */
#include "account/audit.h"

#include <fmt/format.h>

#include "account/sha256.h"

namespace zolmer::account {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a hexadecimal text up to its first pair that is not two hexadecimal digits; an odd
// last digit is ignored. Stored chains were hashed this way, so the leniency stays.
std::string LenientHexBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = HexValue(text[i]);
    const int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

std::string AuditTimeText(base::Time t) {
  const base::CivilTime c = t.Civil();
  // Integer division truncates: 123456789 ns is written as 123456, and 999 ns as 000000.
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}Z", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, c.nanosecond / 1000);
}

std::string AuditEventHash(std::string_view account_id, std::string_view prev_hash,
                           const AuditEvent& e) {
  std::string data = LenientHexBytes(prev_hash);
  const std::string at = AuditTimeText(e.at);
  const std::string_view fields[] = {account_id, at, e.actor, e.action, e.target, e.ip, e.detail};
  bool first = true;
  for (std::string_view f : fields) {
    // No separator stands between the previous hash's bytes and the account id. Empty fields still
    // get theirs, so the seven fields always contribute six.
    if (!first) data.push_back(kAuditFieldSeparator);
    first = false;
    data.append(f);
  }
  return Sha256Hex(data);
}

base::Result<void> VerifyAuditChainFrom(std::string_view account_id, std::string_view anchor,
                                        const std::vector<AuditEvent>& events) {
  std::string prev(anchor);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const AuditEvent& e = events[i];
    // An event with an empty account id passes here, but its hash is still computed with the
    // caller's account_id.
    if (!e.account_id.empty() && e.account_id != account_id) {
      return base::Fail(fmt::format("audit event {} belongs to another account", i));
    }
    // The texts are compared exactly, which catches differences the lenient decoding would hide,
    // such as "AB" against "ab".
    if (e.prev_hash != prev) {
      return base::Fail(fmt::format("audit event {} previous hash mismatch", i));
    }
    if (AuditEventHash(account_id, prev, e) != e.event_hash) {
      return base::Fail(fmt::format("audit event {} hash mismatch", i));
    }
    prev = e.event_hash;
  }
  return {};
}

std::string AuditFieldText(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == kAuditFieldSeparator) c = ' ';
  }
  return out;
}

}  // namespace zolmer::account
