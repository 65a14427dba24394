/*
 * Draws bytes from OpenSSL's generator and turns eight of them into a fraction.
 */
#include "base/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>

namespace zolmer::base {

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Fail(Error::New(std::string("crypto/rand: ") + buf));
  }
  return out;
}

double RandomUnit() {
  auto bytes = RandomBytes(8);
  if (!bytes) return 0.5;
  std::uint64_t v;
  std::memcpy(&v, bytes->data(), sizeof v);
  // Keeps the top 53 bits, as many as a double holds exactly, so the largest result is 1 - 2^-53
  // and rounding cannot give 1.
  return static_cast<double>(v >> 11) * 0x1.0p-53;
}

}  // namespace zolmer::base
