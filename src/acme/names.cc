/*
 * Turns untrusted text and TLS extension bytes into checked host names and protocol lists, and
 * builds the rule for which names may get a certificate. Both extension parsers peel
 * length-prefixed pieces off string views through one shared reader and reject a body as soon as a
 * length does not fit. A host name they return is still raw: it has to be normalised before a host
 * policy judges it.
 */
#include "acme/names.h"

#include "base/quote.h"
#include "base/strings.h"

namespace zolmer::acme {
namespace {

constexpr std::size_t kMaxName = 253;
constexpr std::size_t kMaxLabel = 63;
constexpr std::uint8_t kHostNameType = 0;

bool LabelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// Reads a big-endian 16-bit length and the bytes it covers from the front of in.
std::optional<std::string_view> TakeVector16(std::string_view& in) {
  // On failure the caller's view stays as it was; on success it moves past the length and the
  // bytes.
  if (in.size() < 2) return std::nullopt;
  const std::size_t n =
      (static_cast<unsigned char>(in[0]) << 8) | static_cast<unsigned char>(in[1]);
  if (in.size() - 2 < n) return std::nullopt;
  std::string_view out = in.substr(2, n);
  in.remove_prefix(2 + n);
  return out;
}

}  // namespace

std::vector<std::string> MergeAlpn(const std::vector<std::string>& first) {
  // Nothing is deduplicated: if the given list already holds "http/1.1", it appears twice.
  std::vector<std::string> out = first;
  out.emplace_back(kChallengeAlpn);
  out.emplace_back("http/1.1");
  return out;
}

base::Result<std::string> NormalizeServerName(std::string_view name) {
  std::string out = base::ToLowerASCII(name);
  // One final dot goes, so "a.b.." becomes "a.b." and then fails on its empty last label.
  if (out.ends_with('.')) out.pop_back();
  auto invalid = [&] { return base::Fail("invalid server name " + base::Quote(name)); };
  if (out.empty() || out.size() > kMaxName) return invalid();
  std::size_t labels = 0;
  for (std::string_view label : base::Split(out, ".")) {
    if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-') {
      return invalid();
    }
    for (char c : label) {
      if (!LabelChar(c)) return invalid();
    }
    ++labels;
  }
  if (labels < 2) return invalid();
  // Only an IP address has a numeric last label, and certificates here are for host names.
  const std::string_view last = std::string_view(out).substr(out.rfind('.') + 1);
  if (last.find_first_not_of("0123456789") == std::string_view::npos) return invalid();
  return out;
}

HostPolicy AllowBaseDomain(std::string base) {
  base = base::ToLowerASCII(base);
  return [base](const std::string& name) -> base::Result<void> {
    const std::string lower = base::ToLowerASCII(name);
    // The byte before the suffix must be a dot: with base "example.test", "a.example.test" has '.'
    // at 14 - 12 - 1 = 1, while "aexample.test" has 'a' at 0.
    if (lower == base || (lower.size() > base.size() && lower.ends_with(base) &&
                          lower[lower.size() - base.size() - 1] == '.')) {
      return {};
    }
    return base::Fail("certificate not allowed for " + base::Quote(name));
  };
}

std::optional<std::string> ParseServerNameExtension(std::string_view body) {
  auto list = TakeVector16(body);
  if (!list || !body.empty()) return std::nullopt;
  std::optional<std::string> host;
  while (!list->empty()) {
    const auto type = static_cast<std::uint8_t>(list->front());
    list->remove_prefix(1);
    auto value = TakeVector16(*list);
    if (!value) return std::nullopt;
    // One host name at most (RFC 6066); other name types are skipped.
    if (type == kHostNameType) {
      if (host || value->empty()) return std::nullopt;
      host = std::string(*value);
    }
  }
  return host;
}

std::optional<std::vector<std::string>> ParseAlpnExtension(std::string_view body) {
  auto list = TakeVector16(body);
  if (!list || !body.empty() || list->empty()) return std::nullopt;
  std::vector<std::string> out;
  while (!list->empty()) {
    const std::size_t n = static_cast<unsigned char>(list->front());
    // Empty protocol names are malformed, and the loop condition keeps size() - 1 from wrapping.
    if (n == 0 || list->size() - 1 < n) return std::nullopt;
    out.emplace_back(list->substr(1, n));
    list->remove_prefix(1 + n);
  }
  return out;
}

}  // namespace zolmer::acme
