/*
 * Turns random bytes into route names and tokens, passing on a failure of the random source.
 */
#include "agent/names.h"

#include "base/encoding.h"
#include "base/random.h"

namespace zolmer::agent {

base::Result<std::string> RandomName() {
  static constexpr char kFirst[] = "abcdefghijkmnpqrstuvwxyz";         // 24 letters
  static constexpr char kRest[] = "abcdefghijkmnpqrstuvwxyz23456789";  // 32 characters
  auto bytes = base::RandomBytes(9);
  if (!bytes) return base::Fail(bytes.error());
  std::string name(9, '\0');
  name[0] = kFirst[static_cast<unsigned char>((*bytes)[0]) % 24];
  // 32 divides 256, so uniform bytes make each character equally likely; the unsigned cast keeps
  // the index from going negative.
  for (int i = 1; i < 9; ++i) name[i] = kRest[static_cast<unsigned char>((*bytes)[i]) % 32];
  return name;
}

base::Result<std::string> NewToken() {
  auto bytes = base::RandomBytes(32);
  if (!bytes) return base::Fail(bytes.error());
  return base::Base64URLRaw(*bytes);
}

}  // namespace zolmer::agent
