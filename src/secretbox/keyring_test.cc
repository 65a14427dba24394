/*
 * Checks the keyring from its key list through sealing, opening and rotation, down to the exact
 * error texts. Rings are built with Parse from keys that repeat one character, so a test can make
 * a matching or a differing key at will. Sealed texts vary from call to call, so the tests look at
 * their prefix and open them again instead of comparing them with fixed strings.
 */
#include "secretbox/keyring.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/env.h"

namespace zolmer::secretbox {
namespace {

// Lengths 31, 32 and 33 all encode to 44 characters and differ only in padding, so a wrong size
// shows only after decoding.
std::string Key(char fill, std::size_t n = 32) { return base::Base64Encode(std::string(n, fill)); }

TEST(KeyringParseTest, RefusesBadTexts) {
  const std::string secret = Key('s', 31);
  struct Case {
    std::string text;
    std::string error;
  };
  // The third entry of "a:...,,secret" is a bare key, which checks both that empty parts are
  // counted and that the key is not echoed. Cutting the 44-character encoding to 43 removes its
  // one "=", and unpadded keys are refused.
  const std::vector<Case> cases = {
      {"", "no envelope keys configured"},
      {"  , ,", "no envelope keys configured"},
      {"a:" + Key('a') + ",a:" + Key('b'), "duplicate envelope key id \"a\""},
      {"short:" + secret, "envelope key \"short\" must be base64-encoded 32 bytes"},
      {"long:" + Key('x', 33), "envelope key \"long\" must be base64-encoded 32 bytes"},
      {"a:" + Key('a') + ",," + secret, "invalid envelope key entry 3"},
      {"bad id:" + Key('a'), "invalid envelope key entry 1"},
      {std::string(33, 'i') + ":" + Key('a'), "invalid envelope key entry 1"},
      {":" + Key('a'), "invalid envelope key entry 1"},
      {"nopad:" + Key('a').substr(0, 43), "envelope key \"nopad\" must be base64-encoded 32 bytes"},
  };
  for (const auto& c : cases) {
    auto r = Keyring::Parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // Only the start is compared, because the entry error goes on to describe the wanted form.
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    // Key material never reaches the error.
    EXPECT_EQ(r.error().message().find(secret), std::string::npos);
  }
}

TEST(KeyringTest, SealsOpensAndRotates) {
  auto old_ring = Keyring::Parse(" a:" + Key('a') + " ");
  ASSERT_TRUE(old_ring.has_value());
  auto sealed = old_ring->Encrypt("totp-secret", "identity_mfa.totp_secret:id1");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_TRUE(sealed->starts_with("enc:a:"));
  // The random nonce makes two seals of the same secret differ.
  EXPECT_NE(*sealed, *old_ring->Encrypt("totp-secret", "identity_mfa.totp_secret:id1"));

  auto opened = old_ring->Decrypt(*sealed, "identity_mfa.totp_secret:id1");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->plaintext, "totp-secret");
  EXPECT_FALSE(opened->reseal);

  // A new key first: it seals, the old one still opens and asks for resealing.
  auto rotated = Keyring::Parse("b:" + Key('b') + ", ,a:" + Key('a'));
  ASSERT_TRUE(rotated.has_value());
  EXPECT_EQ(rotated->current(), "b");
  opened = rotated->Decrypt(*sealed, "identity_mfa.totp_secret:id1");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->plaintext, "totp-secret");
  EXPECT_TRUE(opened->reseal);
  EXPECT_TRUE(rotated->Encrypt("x", "l")->starts_with("enc:b:"));

  // Once the old entry is dropped from the list, texts sealed under it no longer open, so they
  // have to be resealed before that.
  auto only_b = Keyring::Parse("b:" + Key('b'));
  EXPECT_EQ(only_b->Decrypt(*sealed, "identity_mfa.totp_secret:id1").error().message(),
            "envelope key \"a\" is not configured");
}

TEST(KeyringTest, OpeningFailures) {
  auto ring = Keyring::Parse("a:" + Key('a'));
  ASSERT_TRUE(ring.has_value());
  const std::string sealed = *ring->Encrypt("secret", "label-1");
  std::string altered = sealed;
  // The payload is 12 + 6 + 16 = 34 bytes, or 46 characters, and the last two encode the final
  // byte. The third from the end therefore lies wholly within the tag, and swapping it for another
  // valid letter still decodes but must fail authentication.
  altered[altered.size() - 3] = altered[altered.size() - 3] == 'A' ? 'B' : 'A';
  // The id is the same but the key is not, so the lookup succeeds and the tag check has to refuse.
  auto other = Keyring::Parse("a:" + Key('z'));
  struct Case {
    const Keyring* ring;
    std::string text;
    std::string aad;
    std::string error;
  };
  // The 27-byte payload is one short of nonce plus tag. The text with id "q" has a payload that is
  // too short as well, yet the missing key is what gets reported, because the lookup runs first.
  const std::vector<Case> cases = {
      {&*ring, sealed, "label-2", "encrypted secret authentication failed"},
      {&*ring, altered, "label-1", "encrypted secret authentication failed"},
      {&*other, sealed, "label-1", "encrypted secret authentication failed"},
      {&*ring, "enc:", "", "malformed encrypted secret"},
      {&*ring, "enc:a", "", "malformed encrypted secret"},
      {&*ring, "enc:a:", "", "malformed encrypted secret"},
      {&*ring, "enc::abcd", "", "malformed encrypted secret"},
      {&*ring, "enc:a:" + base::Base64URLRaw(std::string(27, 'x')), "",
       "malformed encrypted secret payload"},
      {&*ring, "enc:a:not*base64", "", "malformed encrypted secret payload"},
      {&*ring, "enc:q:abcd", "", "envelope key \"q\" is not configured"},
  };
  for (const auto& c : cases) {
    auto r = c.ring->Decrypt(c.text, c.aad);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(KeyringTest, EmptyAndLegacyTexts) {
  auto ring = Keyring::Parse("a:" + Key('a'));
  ASSERT_TRUE(ring.has_value());
  EXPECT_EQ(*ring->Encrypt("", "l"), "");
  auto empty = ring->Decrypt("", "l");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->plaintext, "");
  EXPECT_FALSE(empty->reseal);
  // "enc" and "en" are shorter than the prefix "enc:", so they count as plain text, come back
  // unchanged and ask for sealing.
  for (std::string legacy : {"plain-secret", "enc", "en"}) {
    auto r = ring->Decrypt(legacy, "l");
    ASSERT_TRUE(r.has_value()) << legacy;
    EXPECT_EQ(r->plaintext, legacy);
    EXPECT_TRUE(r->reseal);
  }
}

TEST(KeyringTest, FromEnvironment) {
  // A blank value is trimmed to nothing and gives the same error as an empty list.
  base::Setenv("ZOLMER_ENVELOPE_KEYS", " ");
  EXPECT_EQ(FromEnvironment().error().message(), "no envelope keys configured");
  base::Setenv("ZOLMER_ENVELOPE_KEYS", "k1:" + Key('k'));
  auto ring = FromEnvironment();
  ASSERT_TRUE(ring.has_value());
  EXPECT_EQ(ring->current(), "k1");
}

}  // namespace
}  // namespace zolmer::secretbox
