/*
 * Splits an address at its last colon into host and port, and joins the two again with brackets
 * around hosts that hold colons. Failures carry the whole address and a reason, built by one
 * helper.
 */
#include "base/hostport.h"

namespace zolmer::base {
namespace {

Error AddrError(std::string_view why, std::string_view addr) {
  return Error::New("address " + std::string(addr) + ": " + std::string(why));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hp) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const std::size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return Fail(AddrError(kMissingPort, hp));
  std::size_t j = 0, k = 0;
  std::string_view host;
  if (!hp.empty() && hp[0] == '[') {
    const std::size_t end = hp.find(']');
    if (end == std::string_view::npos) return Fail(AddrError("missing ']' in address", hp));
    if (end + 1 == hp.size()) return Fail(AddrError(kMissingPort, hp));
    // The closing bracket must sit right before the last colon. In "[::1]::80" the bracket is at 4
    // and the last colon at 6, so the colon at 5 makes it "too many colons"; any other byte there
    // means the port is missing.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return Fail(AddrError(kTooManyColons, hp));
      return Fail(AddrError(kMissingPort, hp));
    }
    host = hp.substr(1, end - 1);
    // The searches below start past the brackets already accepted, so they find only stray ones.
    j = 1, k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return Fail(AddrError(kTooManyColons, hp));
  }
  if (hp.find('[', j) != std::string_view::npos) {
    return Fail(AddrError("unexpected '[' in address", hp));
  }
  if (hp.find(']', k) != std::string_view::npos) {
    return Fail(AddrError("unexpected ']' in address", hp));
  }
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

}  // namespace zolmer::base
