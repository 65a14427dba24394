/*
 * Runs whole registration and sign-in ceremonies against a software authenticator that answers the
 * options JSON in the browser's place. A Begin call yields options for the authenticator and a
 * session for the matching Finish call, so the two must come from the same Begin. The fixture
 * keeps one relying party and one user; Register adds a credential to that user, and Login needs
 * one to be there. A Tamper value alters part of an otherwise good answer, so that a refusal can
 * be tied to its cause. The later tests feed malformed JSON and CBOR, follow the signature counter
 * from one sign-in to the next, and cover the storage forms and the relying party settings.
 */
#include "platform/webauthn/webauthn.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "base/encoding.h"
#include "base/json.h"
#include "platform/webauthn/testing/authenticator.h"

namespace zolmer::platform::webauthn {
namespace {

using testing::SoftAuthenticator;
using testing::Tamper;

// The one origin the fixture allows, on a subdomain of the RP id example.com. Origins are compared
// exactly, so adding a slash or a port makes a different origin, which the refusal tests rely on.
constexpr const char* kOrigin = "https://console.example.com";

class WebAuthnTest : public ::testing::Test {
 protected:
  // The result is dereferenced unchecked, so these settings have to stay valid; RelyingPartyTest
  // accepts the same ones.
  WebAuthnTest() : rp_(*NewRelyingParty("Zolmer", "example.com", {kOrigin})) {
    user_ = User{.id = "identity-1", .name = "ada@example.com", .display_name = "ada@example.com"};
  }

  // Registers the authenticator's credential and adds it to the user.
  Credential Register(SoftAuthenticator& a) {
    auto begin = BeginRegistration(rp_, user_, {});
    EXPECT_TRUE(begin.has_value());
    auto cred =
        FinishRegistration(rp_, user_, begin->session, a.Create(begin->options_json, kOrigin));
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a success.
    EXPECT_TRUE(cred.has_value()) << cred.error().message();
    // An ASSERT cannot be used in a function that returns a value, so a failed registration leaves
    // the user unchanged and hands back an empty credential.
    if (!cred) return {};
    user_.credentials.push_back(*cred);
    return *cred;
  }

  // Hands back the result unjudged, since many tests expect a refusal. The updated credential is
  // not written to user_: a test that needs the stored counter to advance must store it itself.
  base::Result<Credential> Login(SoftAuthenticator& a, const Tamper& t = {},
                                 std::string_view uv = "required") {
    auto begin = BeginLogin(rp_, user_, uv);
    EXPECT_TRUE(begin.has_value());
    return FinishLogin(rp_, user_, begin->session, a.Get(begin->options_json, kOrigin, t));
  }

  RelyingParty rp_;
  // Changes as a test runs: Register appends credentials, and some tests clear or replace them.
  User user_;
};

TEST_F(WebAuthnTest, RegisterAndSignInWithEveryAlgorithm) {
  for (int alg : {kES256, kEdDSA, kRS256}) {
    SCOPED_TRACE(alg);
    // Leaves only the credential of the current algorithm, so the sign-in below cannot be answered
    // with an earlier key.
    user_.credentials.clear();
    SoftAuthenticator a(alg);
    a.counter = 7;
    Credential c = Register(a);
    EXPECT_EQ(c.id, a.credential_id());
    EXPECT_EQ(c.algorithm, alg);
    EXPECT_EQ(c.attestation_format, "none");
    EXPECT_EQ(c.sign_count, 7u);
    EXPECT_EQ(c.aaguid, std::string(16, '\x11'));
    EXPECT_EQ(c.transports, (std::vector<std::string>{"internal", "hybrid"}));
    EXPECT_TRUE(c.user_verified);

    auto first = Login(a);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    // The authenticator steps its counter by one before it signs: 7 at registration becomes 8
    // here.
    EXPECT_EQ(first->sign_count, 8u);
    EXPECT_FALSE(first->clone_warning);
    // FinishLogin returns a whole credential that can replace the stored one, so the key must come
    // through unchanged.
    EXPECT_EQ(first->public_key, c.public_key);
  }
}

TEST_F(WebAuthnTest, OptionsForTheBrowser) {
  auto reg = BeginRegistration(rp_, user_, {});
  ASSERT_TRUE(reg.has_value());
  auto o = *base::JsonParse(reg->options_json);
  EXPECT_EQ(o["rp"], (base::Json{{"name", "Zolmer"}, {"id", "example.com"}}));
  EXPECT_EQ(o["user"]["id"], base::Base64URLRaw("identity-1"));
  EXPECT_EQ(o["user"]["name"], "ada@example.com");
  EXPECT_EQ(o["challenge"], reg->session.challenge);
  // The 32 bytes take 43 characters as unpadded base64url, which is the form the session and the
  // options share.
  EXPECT_EQ(base::Base64Decode(reg->session.challenge, base::Base64Alphabet::kURL, false)->size(),
            32u);
  std::vector<int> algs;
  for (const auto& p : o["pubKeyCredParams"]) algs.push_back(p["alg"].get<int>());
  // The order is checked too, because browsers read this list as most preferred first.
  EXPECT_EQ(algs, (std::vector<int>{-7, -8, -257}));
  EXPECT_EQ(o["authenticatorSelection"]["residentKey"], "preferred");
  // This older boolean is true only when residentKey is "required", so "preferred" gives false.
  EXPECT_EQ(o["authenticatorSelection"]["requireResidentKey"], false);
  EXPECT_EQ(o["authenticatorSelection"]["userVerification"], "preferred");
  EXPECT_EQ(o["attestation"], "none");
  EXPECT_FALSE(o.contains("excludeCredentials"));
  EXPECT_EQ(reg->session.user_id, "identity-1");
  EXPECT_EQ(reg->session.user_verification, "preferred");
  auto again = BeginRegistration(rp_, user_, {});
  EXPECT_NE(again->session.challenge, reg->session.challenge);

  // Has to run before Register below, while the user still has no credentials.
  EXPECT_FALSE(BeginLogin(rp_, user_, "required").has_value()) << "no credentials yet";
  SoftAuthenticator a(kES256);
  Register(a);
  auto login = BeginLogin(rp_, user_, "required");
  ASSERT_TRUE(login.has_value());
  auto r = *base::JsonParse(login->options_json);
  EXPECT_EQ(r["rpId"], "example.com");
  EXPECT_EQ(r["userVerification"], "required");
  ASSERT_EQ(r["allowCredentials"].size(), 1u);
  EXPECT_EQ(r["allowCredentials"][0]["id"], base::Base64URLRaw(a.credential_id()));
  EXPECT_EQ(r["allowCredentials"][0]["type"], "public-key");
  // The session keeps the raw id bytes, while the options carry the same id in base64url.
  EXPECT_EQ(login->session.allowed_credential_ids, std::vector<std::string>{a.credential_id()});
}

TEST_F(WebAuthnTest, RegistrationRefusals) {
  // The flags are those of WebAuthn authenticator data: 0x01 user present, 0x04 user verified,
  // 0x08 backup eligible, 0x10 backed up, 0x40 attested data included. So 0x44 lacks presence,
  // 0x41 lacks verification, 0x05 lacks attested data, and 0x55 is backed up without being
  // eligible. Where the flags contradict the data or each other the kind is kInvalidResponse; a
  // missing presence or verification is kVerificationFailed.
  struct Case {
    const char* name;
    Tamper tamper;
    const base::Error* kind;
    // Begins the ceremony with verification "required". The case with flags 0x41 needs it, since
    // an unverified user passes under "preferred".
    bool require_uv = false;
  } cases[] = {
      {"type of a sign-in", {.type = "webauthn.get"}, &kVerificationFailed},
      {"another challenge",
       {.challenge = base::Base64URLRaw(std::string(32, 'c'))},
       &kVerificationFailed},
      {"another origin", {.origin = "https://evil.example.net"}, &kVerificationFailed},
      {"origin with a path", {.origin = std::string(kOrigin) + "/"}, &kVerificationFailed},
      {"cross origin", {.cross_origin = true}, &kVerificationFailed},
      {"another relying party", {.rp_id = "evil.example.net"}, &kVerificationFailed},
      {"user not present", {.flags = 0x44}, &kVerificationFailed},
      {"not verified when required", {.flags = 0x41}, &kVerificationFailed, true},
      {"no attested data", {.flags = 0x05}, &kInvalidResponse},
      {"backed up without eligibility", {.flags = 0x55}, &kInvalidResponse},
      {"raw id of another credential", {.raw_id = std::string(16, 'r')}, &kVerificationFailed},
      {"unsupported algorithm", {.cose_algorithm = -35}, &kVerificationFailed},
      {"none with a statement", {.attestation_statement = true}, &kInvalidResponse},
      {"trailing bytes", {.trailing_byte = true}, &kInvalidResponse},
  };
  for (const auto& c : cases) {
    // A new authenticator and a new session for each case keep one refusal from influencing the
    // next.
    SoftAuthenticator a(kES256);
    auto begin = BeginRegistration(rp_, user_,
                                   {.user_verification = c.require_uv ? "required" : "preferred"});
    auto got = FinishRegistration(rp_, user_, begin->session,
                                  a.Create(begin->options_json, kOrigin, c.tamper));
    // Must stop the test on a success, because the next line reads error().
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().Is(*c.kind)) << c.name << ": " << got.error().message();
  }

  // Not verified is fine when verification is only preferred.
  SoftAuthenticator lax(kES256);
  lax.user_verified = false;
  auto begin = BeginRegistration(rp_, user_, {});
  auto ok =
      FinishRegistration(rp_, user_, begin->session, lax.Create(begin->options_json, kOrigin));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_FALSE(ok->user_verified);

  // A session of another user.
  User other = user_;
  // Only the id differs and the response itself is untouched, so the refusal rests on the
  // session's user_id, "identity-1", not matching the user passed in.
  other.id = "identity-2";
  SoftAuthenticator a(kES256);
  auto mine = BeginRegistration(rp_, user_, {});
  auto theirs =
      FinishRegistration(rp_, other, mine->session, a.Create(mine->options_json, kOrigin));
  ASSERT_FALSE(theirs.has_value());
  EXPECT_TRUE(theirs.error().Is(kVerificationFailed));
}

// The byte strings are built with explicit lengths because some contain zero bytes, at which a
// plain literal would end.
TEST_F(WebAuthnTest, CredentialKeysWhoseIntegerLabelsHoldOtherTypes) {
  // Type, algorithm and curve must be integers; any other item there is a malformed key.
  const std::pair<const char*, std::string> cases[] = {
      {"type true", std::string("\xa2\x01\xf5\x03\x26", 5)},
      {"type null", std::string("\xa2\x01\xf6\x03\x27", 5)},
      {"type an array", std::string("\xa2\x01\x81\x02\x03\x26", 6)},
      {"algorithm as text", std::string("\xa2\x01\x02\x03\x65\x45\x53\x32\x35\x36", 10)},
      {"algorithm as bytes", std::string("\xa2\x01\x02\x03\x41\x26", 6)},
      {"algorithm a float", std::string("\xa2\x01\x02\x03\xfb\xc0\x1c\0\0\0\0\0\0", 13)},
      {"curve a half float", std::string("\xa3\x01\x02\x03\x26\x20\xf9\x3c\x00", 9)},
  };
  for (const auto& [name, key] : cases) {
    SoftAuthenticator a(kES256);
    auto begin = BeginRegistration(rp_, user_, {});
    auto got = FinishRegistration(rp_, user_, begin->session,
                                  a.Create(begin->options_json, kOrigin, {.credential_key = key}));
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_TRUE(got.error().Is(kInvalidResponse)) << name << ": " << got.error().message();
  }
}

TEST_F(WebAuthnTest, CredentialKeysWithMoreLabelsThanAnyKeyHas) {
  // Keys of the usual size with labels nobody reads: a few are fine, thousands are refused, since
  // each label is checked against every other for repeats.
  auto padded = [](int extra) {
    std::string key;
    key += static_cast<char>(0xb9);  // a map with a two-byte count
    // The count is written high byte first. Five stands for the three short pairs plus x and y: 10
    // extra labels give 15, or 0x00 0x0f, and 5000 give 5005, or 0x13 0x8d. It must match the
    // pairs that follow, or the key would be refused as malformed instead.
    key += static_cast<char>((5 + extra) >> 8);
    key += static_cast<char>((5 + extra) & 0xff);
    key += std::string("\x01\x02\x03\x26\x20\x01", 6);
    key += "\x21\x58\x20" + std::string(32, '\0');  // x and y: (0, 0) lies off the curve
    key += "\x22\x58\x20" + std::string(32, '\0');
    // The labels are all distinct, so a repeat is not what gets the key refused. Each pair takes
    // four bytes: 5000 of them make 20000 bytes, about 27000 characters in base64url, which stays
    // below kMaxResponseBytes.
    for (int i = 0; i < extra; ++i) {
      key += '\x19';  // labels 1000 and up, each with the value 0
      key += static_cast<char>((1000 + i) >> 8);
      key += static_cast<char>((1000 + i) & 0xff);
      key += '\0';
    }
    return key;
  };
  // Both sizes are refused, so the error message has to tell how far the reading got.
  for (int extra : {10, 5000}) {
    SCOPED_TRACE(extra);
    SoftAuthenticator a(kES256);
    auto begin = BeginRegistration(rp_, user_, {});
    auto got = FinishRegistration(
        rp_, user_, begin->session,
        a.Create(begin->options_json, kOrigin, {.credential_key = padded(extra)}));
    ASSERT_FALSE(got.has_value());
    // The point off the curve is found only when the labels were read.
    EXPECT_EQ(got.error().message().ends_with("unusable credential key"), extra == 10)
        << got.error().message();
  }
}

// Register already expects success; what is added here is that the format's name ends up in the
// credential.
TEST_F(WebAuthnTest, OtherAttestationFormatsAreAcceptedWithoutTrustPath) {
  SoftAuthenticator a(kES256);
  a.format = "packed";
  Credential c = Register(a);
  EXPECT_EQ(c.attestation_format, "packed");
}

TEST_F(WebAuthnTest, MalformedResponses) {
  auto begin = BeginRegistration(rp_, user_, {});
  SoftAuthenticator a(kES256);
  auto good = *base::JsonParse(a.Create(begin->options_json, kOrigin));
  // Each change is made to a copy of the good response, so the cases do not build on one another.
  auto with = [&](auto change) {
    auto doc = good;
    change(doc);
    return doc.dump();
  };
  // The run of spaces is one byte over kMaxResponseBytes, the smallest size beyond the limit.
  const std::string cases[] = {
      "",
      "[]",
      "{",
      std::string(kMaxResponseBytes + 1, ' '),
      with([](base::Json& d) { d["type"] = "password"; }),
      with([](base::Json& d) { d.erase("rawId"); }),
      with([](base::Json& d) { d["id"] = "AAAA"; }),
      with([](base::Json& d) { d["rawId"] = "!!"; }),
      with([](base::Json& d) { d["response"] = "x"; }),
      with([](base::Json& d) { d["response"].erase("attestationObject"); }),
      with([](base::Json& d) { d["response"]["attestationObject"] = base::Base64URLRaw("\xa1"); }),
      with([](base::Json& d) {
        d["response"]["attestationObject"] = base::Base64URLRaw(std::string("\xff\xff\xff", 3));
      }),
      with([](base::Json& d) { d["response"]["clientDataJSON"] = base::Base64URLRaw("[1]"); }),
      with([](base::Json& d) { d["response"]["clientDataJSON"] = "%%%"; }),
  };
  // The session is passed by const reference and is not used up, so one session serves all cases.
  for (const auto& body : cases) {
    auto got = FinishRegistration(rp_, user_, begin->session, body);
    // The body is cut to 80 characters because the oversized case would print over 65000 spaces on
    // a failure.
    ASSERT_FALSE(got.has_value()) << body.substr(0, 80);
    // Either kind will do here; which of the two a case gives is not pinned down.
    EXPECT_TRUE(got.error().Is(kInvalidResponse) || got.error().Is(kVerificationFailed))
        << got.error().message();
  }
}

TEST_F(WebAuthnTest, CBORCountsBeyondTheInputAreRefused) {
  // Each declares far more array or map entries than bytes follow; the room for them must not be
  // made before the input is found short.
  const std::string huge = std::string("\x00\x00\x00\x40\x00\x00\x00\x00", 8);  // 2^38
  const std::pair<const char*, std::string> items[] = {
      {"array", "\x9b" + huge},
      {"map", "\xbb" + huge},
      {"array in a map", "\xa1\x01\x9b" + huge},
      {"array in an indefinite array", "\x9f\x9b" + huge},
      {"map under a tag", "\xd8\x18\xbb" + huge},
  };
  SoftAuthenticator a(kES256);
  Register(a);
  // Each item is sent by three routes on which CBOR from the client is parsed: as the whole
  // attestation object, as the credential key within one, and as the extensions of an assertion.
  for (const auto& [name, item] : items) {
    SCOPED_TRACE(name);
    auto begin = BeginRegistration(rp_, user_, {});
    auto doc = *base::JsonParse(a.Create(begin->options_json, kOrigin));
    doc["response"]["attestationObject"] = base::Base64URLRaw(item);
    auto as_attestation = FinishRegistration(rp_, user_, begin->session, doc.dump());
    ASSERT_FALSE(as_attestation.has_value());
    EXPECT_TRUE(as_attestation.error().Is(kInvalidResponse)) << as_attestation.error().message();

    begin = BeginRegistration(rp_, user_, {});
    auto as_key = FinishRegistration(
        rp_, user_, begin->session,
        SoftAuthenticator(kES256).Create(begin->options_json, kOrigin, {.credential_key = item}));
    ASSERT_FALSE(as_key.has_value());
    EXPECT_TRUE(as_key.error().Is(kInvalidResponse)) << as_key.error().message();

    // This route needs a stored credential, which is why one was registered before the loop.
    auto as_extensions = Login(a, {.extensions = item});
    ASSERT_FALSE(as_extensions.has_value());
    EXPECT_TRUE(as_extensions.error().Is(kInvalidResponse)) << as_extensions.error().message();
  }
  // Extensions that are a well-formed map pass.
  auto ok = Login(a, {.extensions = std::string("\xa1\x63uvm\x81\x82\x02\x01", 9)});
  EXPECT_TRUE(ok.has_value()) << ok.error().message();
}

// The most memory the process has held at once so far.
std::size_t PeakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

TEST_F(WebAuthnTest, NestedCBORCountsCostNoMoreThanTheInput) {
  // Two thousand arrays, each the first entry of the one before and each declaring as many entries
  // as bytes are left after its head: every head fits the input on its own, but room for all of
  // them at once would take some six hundred megabytes for forty kilobytes of input.
  constexpr std::size_t kBytes = 40 << 10;
  std::string nested;
  for (int i = 0; i < 2000; ++i) {
    // The three bytes are the head being written. The first array declares 40960 - 0 - 3 = 40957
    // entries and the last 40960 - 5997 - 3 = 34960, so every count fits the two bytes it is
    // given.
    const std::size_t left = kBytes - nested.size() - 3;
    nested += '\x99';
    nested += static_cast<char>(left >> 8);
    nested += static_cast<char>(left & 0xff);
  }
  // The heads take 6000 bytes and leave 34960 zeros, each a one-byte item. That is just enough for
  // the innermost array, while the arrays around it run out of input.
  nested.resize(kBytes, '\0');

  SoftAuthenticator a(kES256);
  Register(a);
  // Read after Register, so that the cost of an ordinary ceremony is already in the baseline.
  const std::size_t before = PeakResidentBytes();
  auto as_extensions = Login(a, {.extensions = nested});
  ASSERT_FALSE(as_extensions.has_value());
  EXPECT_TRUE(as_extensions.error().Is(kInvalidResponse)) << as_extensions.error().message();

  auto begin = BeginRegistration(rp_, user_, {});
  auto doc = *base::JsonParse(a.Create(begin->options_json, kOrigin));
  doc["response"]["attestationObject"] = base::Base64URLRaw(nested);
  auto as_attestation = FinishRegistration(rp_, user_, begin->session, doc.dump());
  ASSERT_FALSE(as_attestation.has_value());
  EXPECT_TRUE(as_attestation.error().Is(kInvalidResponse)) << as_attestation.error().message();
  // The limit of 64 MiB leaves ample room for handling two 40 KiB inputs, yet lies far below what
  // reserving every declared count would take.
  EXPECT_LT(PeakResidentBytes() - before, std::size_t{64} << 20);
}

TEST_F(WebAuthnTest, SignInRefusals) {
  SoftAuthenticator a(kES256);
  Register(a);
  // Never registered, so its credential id is missing from the session's allowed list.
  SoftAuthenticator stranger(kES256);
  // A sign-in carries no attested data, so the flags lack 0x40: 0x01 is present but not verified,
  // 0x04 verified but not present. The first is refused because Login asks for "required" by
  // default.
  struct Case {
    const char* name;
    Tamper tamper;
  } cases[] = {
      {"bad signature", {.bad_signature = true}},
      {"another challenge", {.challenge = base::Base64URLRaw(std::string(32, 'c'))}},
      {"type of a registration", {.type = "webauthn.create"}},
      {"another origin", {.origin = "https://console.example.com:8443"}},
      {"another relying party", {.rp_id = "example.org"}},
      {"not verified", {.flags = 0x01}},
      {"not present", {.flags = 0x04}},
      {"credential not allowed", {.raw_id = stranger.credential_id()}},
      {"user handle of another user", {.user_handle = "identity-2"}},
  };
  for (const auto& c : cases) {
    auto got = Login(a, c.tamper);
    ASSERT_FALSE(got.has_value()) << c.name;
    // Every case is well formed and fails on its content, so one kind covers them all.
    EXPECT_TRUE(got.error().Is(kVerificationFailed)) << c.name << ": " << got.error().message();
  }
  // Without a user handle the credential alone identifies the user.
  auto no_handle = Login(a, {.user_handle = ""});
  EXPECT_TRUE(no_handle.has_value()) << no_handle.error().message();
  // Verification only preferred: an unverified assertion passes.
  auto lax = Login(a, {.flags = 0x01}, "preferred");
  EXPECT_TRUE(lax.has_value()) << lax.error().message();
}

TEST_F(WebAuthnTest, CountersAndTheCloneWarning) {
  SoftAuthenticator a(kES256);
  a.counter = 10;
  Register(a);
  // Does what a caller must do after a sign-in: FinishLogin only returns the new counter, and the
  // next comparison uses whatever was stored. Index 0 is right because the user has a single
  // credential at a time here.
  auto update = [&](const Credential& c) { user_.credentials[0] = c; };

  auto forward = Login(a);
  ASSERT_TRUE(forward.has_value());
  EXPECT_EQ(forward->sign_count, 11u);
  EXPECT_FALSE(forward->clone_warning);
  update(*forward);

  a.counter_step = 0;  // stays at 11
  // The signed counter is 11 and so is the stored one, which is no advance. The result is not
  // stored, so the next sign-in is again compared with 11.
  auto same = Login(a);
  ASSERT_TRUE(same.has_value()) << "a clone warning is a flag, not a failed signature";
  EXPECT_TRUE(same->clone_warning);

  a.counter = 3;
  a.counter_step = 1;  // 4, behind 11
  auto back = Login(a);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->clone_warning);

  // An authenticator without a counter always reports 0.
  user_.credentials.clear();
  SoftAuthenticator zero(kEdDSA);
  zero.counter_step = 0;
  Register(zero);
  // Each round stores its result, so 0 is compared with a stored 0 every time. That does not
  // advance either, but both being zero is the exception that raises no warning.
  for (int i = 0; i < 3; ++i) {
    auto got = Login(zero);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->clone_warning);
    EXPECT_EQ(got->sign_count, 0u);
    update(*got);
  }
}

TEST_F(WebAuthnTest, SessionsAndCredentialsRoundTripThroughJSON) {
  SoftAuthenticator a(kRS256);
  Credential c = Register(a);
  auto back = DecodeCredential(EncodeCredential(c));
  ASSERT_TRUE(back.has_value());
  // The comparison is the defaulted one over all fields, so a field left out of the JSON form
  // shows up here once its value differs from the default.
  EXPECT_EQ(*back, c);

  // The zero byte and 0xff cannot stand in JSON text as they are, so this checks that ids are
  // encoded. The explicit lengths keep the bytes at and after the zero.
  SessionData s{.challenge = "abc",
                .user_id = std::string("id\0x", 4),
                .allowed_credential_ids = {"one", std::string("\x00\xff", 2)},
                .user_verification = "required"};
  auto session = DecodeSession(EncodeSession(s));
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(*session, s);

  // Both decoders get the same texts and each must refuse them all: no JSON, missing members, an
  // array in place of an object, a number as id, and "!", which is outside the base64 alphabet.
  for (const char* bad : {"", "{}", "[]", R"({"id":5})", R"({"challenge":"a","user_id":"!"})"}) {
    EXPECT_FALSE(DecodeCredential(bad).has_value()) << bad;
    EXPECT_FALSE(DecodeSession(bad).has_value()) << bad;
  }
  // A stored key that no longer parses fails the sign-in, it does not crash it.
  user_.credentials[0].public_key = "\xa0";
  // Login expects BeginLogin to succeed even with this key, so the refusal has to come from
  // FinishLogin.
  auto got = Login(a);
  ASSERT_FALSE(got.has_value());
}

TEST(RelyingPartyTest, Settings) {
  EXPECT_TRUE(NewRelyingParty("Zolmer", "example.com", {"https://console.example.com"}));
  // A plain http origin with a port is accepted for localhost.
  EXPECT_TRUE(NewRelyingParty("Zolmer", "localhost", {"http://localhost:8080"}));
  // Each entry spoils one setting. The name and id must not be empty, the id takes no scheme or
  // port, at least one origin is needed, and an origin has a scheme but no path or query.
  const std::tuple<std::string, std::string, std::vector<std::string>> bad[] = {
      {"", "example.com", {"https://example.com"}},
      {"Zolmer", "", {"https://example.com"}},
      {"Zolmer", "https://example.com", {"https://example.com"}},
      {"Zolmer", "example.com:443", {"https://example.com"}},
      {"Zolmer", "example.com", {}},
      {"Zolmer", "example.com", {"example.com"}},
      {"Zolmer", "example.com", {"https://example.com/path"}},
      {"Zolmer", "example.com", {"https://example.com?x"}},
  };
  for (const auto& [name, id, origins] : bad) {
    auto got = NewRelyingParty(name, id, origins);
    ASSERT_FALSE(got.has_value()) << id;
    EXPECT_TRUE(got.error().Is(kInvalidConfig));
  }
}

}  // namespace
}  // namespace zolmer::platform::webauthn
