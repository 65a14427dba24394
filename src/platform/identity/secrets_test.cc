/*
 * Checks the secret helpers and the step-up rule against fixed values and boundary cases.
 * Published vectors pin the hashing and TOTP arithmetic, so a change that is merely consistent
 * with itself still fails. Generated secrets are random, so those tests check length, alphabet and
 * a round trip through the matching function instead of exact text. The time-dependent calls take
 * their time as an argument, so no test depends on the system clock.
 */
#include "platform/identity/secrets.h"

#include <gtest/gtest.h>

#include <set>

#include "base/encoding.h"
#include "platform/identity/records.h"

using namespace std::chrono_literals;

namespace zolmer::platform::identity {
namespace {

// The SHA-1 secret of RFC 6238's test vectors, "12345678901234567890", in base32.
constexpr std::string_view kRFCSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// The first second of a step, so that dividing by 30 gives the same step back.
base::Time AtStep(std::int64_t step) { return base::Time::Unix(step * 30); }

TEST(OpaqueTokenTest, FormatAndDigest) {
  auto t = NewOpaqueToken("zolmer_identity_");
  ASSERT_TRUE(t.has_value());
  // The prefix has 16 characters, and 32 bytes are 256 bits, which take 43 base64url characters
  // without padding.
  ASSERT_EQ(t->token.size(), 16u + 43u);
  EXPECT_EQ(t->token.substr(0, 16), "zolmer_identity_");
  // The search starts at index 16 to look at the random part alone.
  EXPECT_EQ(t->token.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 16),
            std::string::npos);
  EXPECT_EQ(t->digest, HashOpaqueToken(t->token));
  EXPECT_EQ(t->digest.size(), 64u);
  EXPECT_EQ(t->digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The prefix is part of what is digested.
  EXPECT_NE(HashOpaqueToken(t->token.substr(16)), t->digest);
  // A known SHA-256 value fixes both the algorithm and the lower-case hex form; the comparisons
  // above would also hold for another hash.
  EXPECT_EQ(HashOpaqueToken("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  auto bare = NewOpaqueToken("");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->token.size(), 43u);
  // Two calls with the same prefix must differ, since only the random part tells tokens apart.
  EXPECT_NE(NewOpaqueToken("")->token, bare->token);
}

TEST(TOTPTest, RFC6238Vectors) {
  struct Case {
    std::int64_t unix;
    const char* code;
  };
  // The codes are the last six digits of the RFC's eight-digit values. 1111111109 and 1111111111
  // fall on either side of a step boundary, in steps 37037036 and 37037037, and 20000000000
  // seconds do not fit in 32 bits. Several codes start with zero, which checks the padding.
  const Case cases[] = {
      {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
  };
  for (const auto& c : cases) {
    auto code = TOTPCodeForStep(kRFCSecret, c.unix / 30);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, c.code) << c.unix;
    // The matched step is compared too, because callers store it to refuse a code that was used
    // before.
    EXPECT_EQ(TOTPMatchStep(kRFCSecret, c.code, base::Time::Unix(c.unix)), c.unix / 30);
  }
}

TEST(TOTPTest, WindowOfOneStepEachSide) {
  // At 59 s the step is 1; the codes of steps 0, 1 and 2 pass, 3 does not.
  const base::Time now = base::Time::Unix(59);
  EXPECT_EQ(TOTPMatchStep(kRFCSecret, *TOTPCodeForStep(kRFCSecret, 1), now), 1);
  EXPECT_EQ(TOTPMatchStep(kRFCSecret, *TOTPCodeForStep(kRFCSecret, 0), now), 0);
  EXPECT_EQ(TOTPMatchStep(kRFCSecret, *TOTPCodeForStep(kRFCSecret, 2), now), 2);
  EXPECT_EQ(TOTPMatchStep(kRFCSecret, *TOTPCodeForStep(kRFCSecret, 3), now), std::nullopt);
  // At 0 s the step before is negative and simply does not match.
  EXPECT_EQ(TOTPMatchStep(kRFCSecret, *TOTPCodeForStep(kRFCSecret, 0), base::Time::Unix(0)), 0);
  // TOTPMatchStep hides this error as a plain mismatch, so the negative step is also passed
  // directly.
  auto negative = TOTPCodeForStep(kRFCSecret, -1);
  ASSERT_FALSE(negative.has_value());
  EXPECT_TRUE(negative.error().Is(kInvalidTOTPStep));
}

TEST(TOTPTest, StepsAreTriedNowThenBeforeThenAfter) {
  // Steps whose codes collide (found offline with an independent implementation) show the order:
  // code(153567) == code(153569) != code(153568), and code(910737) == code(910738).
  EXPECT_EQ(*TOTPCodeForStep(kRFCSecret, 153567), "468457");
  EXPECT_EQ(*TOTPCodeForStep(kRFCSecret, 153569), "468457");
  // The code of step 153568 itself differs, so the neighbours decide: the step before wins, and
  // trying the later one first would give 153569.
  EXPECT_EQ(TOTPMatchStep(kRFCSecret, "468457", AtStep(153568)), 153567);
  EXPECT_EQ(*TOTPCodeForStep(kRFCSecret, 910737), "911617");
  EXPECT_EQ(*TOTPCodeForStep(kRFCSecret, 910738), "911617");
  // Here the current and the following step share the code, and the current one must win.
  EXPECT_EQ(TOTPMatchStep(kRFCSecret, "911617", AtStep(910737)), 910737);
  // One step later the current and the preceding step share it, and again the current one wins.
  EXPECT_EQ(TOTPMatchStep(kRFCSecret, "911617", AtStep(910738)), 910738);
}

TEST(TOTPTest, CodeMustBeSixASCIIDigits) {
  const base::Time now = base::Time::Unix(59);
  // Most entries have the wrong length, while "+28708", "-28708", "28 082", "28708a" and "0x1234"
  // have six bytes and must fail on their characters. The full-width digit takes three bytes in
  // UTF-8, so that entry is eight bytes long.
  const char* bad[] = {"28708",  "2870820", "+28708", "-28708", " 287082", "287082 ",
                       "28 082", "2870８2", "28708a", "",       "0x1234",  "287082\n"};
  for (const char* code : bad) {
    EXPECT_EQ(TOTPMatchStep(kRFCSecret, code, now), std::nullopt) << code;
  }
  // The explicit length keeps the NUL in the view: the size is six, so the digit check has to
  // refuse it.
  EXPECT_EQ(TOTPMatchStep(kRFCSecret, std::string_view("28708\0", 6), now), std::nullopt);
  EXPECT_EQ(TOTPMatchStep(kRFCSecret, "287082", now), 1);
  // The code 081804 has a leading zero: a parser that takes a sign or blanks would accept these.
  const base::Time at = base::Time::Unix(1111111109);
  // The exact code passes first, which shows that the variants below fail for their form and not
  // for the time.
  EXPECT_TRUE(TOTPMatchStep(kRFCSecret, "081804", at).has_value());
  for (const char* code : {"+81804", " 81804", "81804", "0081804", "-81804", "081804 "}) {
    EXPECT_EQ(TOTPMatchStep(kRFCSecret, code, at), std::nullopt) << code;
  }
}

TEST(TOTPTest, SecretDecoding) {
  // Step 1 covers seconds 30 to 59, so the expected code is that of the RFC vector at 59 s.
  const std::int64_t step = 1;
  const std::string want = "287082";
  // Lower case and surrounding blanks decode like the canonical form.
  for (std::string s : {std::string(kRFCSecret), std::string("gezdgnbvgy3tqojqgezdgnbvgy3tqojq"),
                        "  " + std::string(kRFCSecret) + "\n"}) {
    auto code = TOTPCodeForStep(s, step);
    ASSERT_TRUE(code.has_value()) << s;
    EXPECT_EQ(*code, want);
  }
  // 24 characters are 15 bytes, 25 are not a whole encoding, "=" padding is refused, as are
  // characters outside the alphabet.
  const std::string bad[] = {std::string(kRFCSecret.substr(0, 24)),
                             std::string(kRFCSecret.substr(0, 25)),
                             "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGE======",
                             "GEZDGNBVGY3TQOJQ GEZDGNBVGY3TQOJQ",
                             "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ1",
                             "",
                             "        "};
  // Blanks are trimmed only at the ends, so an inner one reaches the decoder and fails. The empty
  // and the all-blank secret both end up with no key bytes, below the minimum of 16. All report
  // the same error.
  for (const auto& s : bad) {
    auto code = TOTPCodeForStep(s, step);
    ASSERT_FALSE(code.has_value()) << s;
    EXPECT_TRUE(code.error().Is(kInvalidTOTPSecret)) << s;
    // The code would be right for a valid secret, so the mismatch comes from the secret alone.
    EXPECT_EQ(TOTPMatchStep(s, want, base::Time::Unix(59)), std::nullopt);
  }
  // 26 characters (16 bytes) are enough.
  EXPECT_TRUE(TOTPCodeForStep(base::Base32Encode(std::string(16, 'k'), false), 0).has_value());
}

TEST(TOTPTest, GeneratedSecrets) {
  auto a = GenerateTOTPSecret();
  auto b = GenerateTOTPSecret();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  // 20 bytes are 160 bits, which is exactly 32 base32 characters of five bits.
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_NE(*a, *b);
  const base::Time now = base::Time::Unix(1700000000);
  auto code = TOTPCodeForStep(*a, now.Unix() / 30);
  ASSERT_TRUE(code.has_value());
  // The current step is tried first, so this exact step is returned even if a neighbour happened
  // to have the same code.
  EXPECT_EQ(TOTPMatchStep(*a, *code, now), now.Unix() / 30);
}

TEST(RecoveryCodeTest, GenerateAndConsumeOnce) {
  auto rc = GenerateRecoveryCodes();
  ASSERT_TRUE(rc.has_value());
  ASSERT_EQ(rc->codes.size(), 10u);
  ASSERT_EQ(rc->digests.size(), 10u);
  std::set<std::string> unique;
  for (std::size_t i = 0; i < rc->codes.size(); ++i) {
    const std::string& c = rc->codes[i];
    // Fifteen characters and two dashes, at indexes 5 and 11; the groups start at 0, 6 and 12.
    ASSERT_EQ(c.size(), 17u);
    EXPECT_EQ(c[5], '-');
    EXPECT_EQ(c[11], '-');
    const std::string bare = c.substr(0, 5) + c.substr(6, 5) + c.substr(12, 5);
    EXPECT_EQ(bare.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
    // Codes and digests must stay parallel: the consume check below removes index 3 from one by
    // using index 3 of the other.
    EXPECT_EQ(rc->digests[i], HashRecoveryCode(c));
    EXPECT_EQ(rc->digests[i].size(), 43u);
    unique.insert(c);
  }
  EXPECT_EQ(unique.size(), 10u);

  // The fourth code, typed in lower case without dashes and with blanks around it.
  std::string typed = rc->codes[3];
  std::erase(typed, '-');
  for (char& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  typed = "  " + typed + "\t";
  auto rest = ConsumeRecoveryCode(rc->digests, typed);
  ASSERT_TRUE(rest.has_value());
  std::vector<std::string> want = rc->digests;
  want.erase(want.begin() + 3);
  EXPECT_EQ(*rest, want);
  // The shortened list refuses the spent code but still takes another one. The original list is
  // not modified, so carrying on with it would accept the code again.
  EXPECT_EQ(ConsumeRecoveryCode(*rest, rc->codes[3]), std::nullopt);
  EXPECT_TRUE(ConsumeRecoveryCode(*rest, rc->codes[0]).has_value());
  EXPECT_EQ(ConsumeRecoveryCode({}, rc->codes[0]), std::nullopt);
  // A well-formed code that is not in the list gives nothing, not an unchanged list.
  EXPECT_EQ(ConsumeRecoveryCode(rc->digests, "AAAAA-AAAAA-AAAAA"), std::nullopt);
}

TEST(RecoveryCodeTest, DigestOfTheNormalisedCode) {
  EXPECT_EQ(HashRecoveryCode("abcde-12345-fghij"), HashRecoveryCode("ABCDE12345FGHIJ"));
  EXPECT_EQ(HashRecoveryCode(" ABCDE-12345-FGHIJ "), HashRecoveryCode("ABCDE12345FGHIJ"));
  EXPECT_EQ(HashRecoveryCode("A-B-C"), HashRecoveryCode("abc"));
  // Only dashes and outer blanks are ignored; a blank between groups changes the digest. The
  // digits 1 here are outside the base32 alphabet, which shows that hashing does not check it.
  EXPECT_NE(HashRecoveryCode("ABCDE 12345 FGHIJ"), HashRecoveryCode("ABCDE12345FGHIJ"));
  // Unpadded base64url of SHA-256("ABC"), computed independently.
  EXPECT_EQ(HashRecoveryCode("a-bc"), "tdQEXD9Gb6kf4sxqvnkjKhpXzfEE96JucW4KHieJ33g");
}

TEST(StepUpTest, Freshness) {
  const base::Time now = base::Time::Date(2025, 1, 1, 12);
  const auto max = 10min;
  struct Case {
    base::Time authenticated, mfa;
    bool require_mfa, want;
  };
  // Ten minutes exactly is fresh and one nanosecond more is stale. The rows with require_mfa need
  // both times to be fresh: a recent second factor does not make up for an old or missing sign-in,
  // nor the reverse. Future times count as fresh.
  const Case cases[] = {
      {{}, {}, false, false},          {now, {}, false, true},
      {now - 10min, {}, false, true},  {now - 10min - 1ns, {}, false, false},
      {now + 1h, {}, false, true},     {now, {}, true, false},
      {now, now - 10min, true, true},  {now, now - 11min, true, false},
      {now - 11min, now, true, false}, {now, now + 5min, true, true},
      {{}, now, true, false},
  };
  for (const auto& c : cases) {
    // Only the two times that the rule reads are set; the other fields keep their defaults.
    Session s{.authenticated_at = c.authenticated, .mfa_at = c.mfa};
    EXPECT_EQ(s.StepUpFresh(now, max, c.require_mfa), c.want)
        << base::FormatRFC3339Nano(c.authenticated) << " " << base::FormatRFC3339Nano(c.mfa) << " "
        << c.require_mfa;
  }
}

}  // namespace
}  // namespace zolmer::platform::identity
