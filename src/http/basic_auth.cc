/*
 * Takes the user and password out of a request's Authorization header in steps, giving nothing at
 * the first that fails.
 */
#include "http/basic_auth.h"

#include "base/encoding.h"
#include "base/strings.h"

namespace zolmer::http {

std::optional<Credentials> BasicAuth(const Request& r) {
  const std::string_view auth = r.header.Get("Authorization");
  constexpr std::string_view kPrefix = "Basic ";
  if (auth.size() < kPrefix.size() ||
      !base::EqualFoldASCII(auth.substr(0, kPrefix.size()), kPrefix)) {
    return std::nullopt;
  }
  auto decoded = base::Base64Decode(auth.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  // Splitting at the first colon lets a password hold colons: "u:a:b" gives "u" and "a:b".
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

}  // namespace zolmer::http
