/*
 * Checks key derivation against a published test vector and new pairs against that same
 * derivation.
 */
#include "keygen/keygen.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace zolmer::keygen {
namespace {

TEST(KeygenTest, PublicKeyMatchesRfc7748Vector) {
  // Alice's key pair from RFC 7748, section 6.1.
  const auto priv =
      base::HexDecode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a").value();
  EXPECT_EQ(base::HexEncode(X25519PublicKey(priv).value()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // Five bytes instead of 32 must give an error, not a padded key.
  EXPECT_FALSE(X25519PublicKey("short").has_value());
}

TEST(KeygenTest, FreshPairsAreConsistentAndDistinct) {
  auto a = X25519KeyPair().value();
  auto b = X25519KeyPair().value();
  // Deriving the public half again proves that the pair is returned in the order private, public.
  EXPECT_EQ(X25519PublicKey(a.first).value(), a.second);
  EXPECT_NE(a.first, b.first);
}

}  // namespace
}  // namespace zolmer::keygen
