/*
 * Compares the presented token with the configured one in constant time, and on a match answers
 * with a map from each route to itself.
 */
#include "relay/hooks.h"

#include "base/encoding.h"

namespace zolmer::relay {

net::Task<Authorization> SharedToken::Authorize(std::string token, std::vector<std::string> routes,
                                                std::string) {
  Authorization a;
  if (!token_.empty() && !base::ConstantTimeEqual(token, token_)) {
    a.reason = "invalid token";
    co_return a;
  }
  a.allowed = true;
  for (const auto& r : routes) a.names[r] = r;
  co_return a;
}

}  // namespace zolmer::relay
