/*
 * Verifies and signs compact JSON Web Tokens with OpenSSL, and reads the key sets and discovery
 * documents of OpenID Connect providers. KeySet::Parse turns the usable JWK entries into OpenSSL
 * public keys; Verify splits a token, picks keys by kind and id, checks the signature and only
 * then parses the claims. SigningKey goes the other way, producing tokens and public JWKs that
 * Parse and Verify accept. ES256 signatures are converted between the token's fixed-width form and
 * OpenSSL's DER on both paths. Failures come back as error values, which callers can tell apart by
 * the constants below.
 */
#include "platform/jwt/jwt.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cmath>
#include <limits>

#include "base/encoding.h"
#include "base/json.h"
#include "platform/jwt/public_key.h"

namespace zolmer::platform::jwt {

const base::Error kMalformed = base::Error::New("jwt: malformed token");
const base::Error kUnsupportedAlg = base::Error::New("jwt: unsupported signing algorithm");
const base::Error kNoMatchingKey = base::Error::New("jwt: no key matches the token");
const base::Error kBadSignature = base::Error::New("jwt: signature does not verify");
const base::Error kIssuerMismatch = base::Error::New("jwt: wrong issuer");
const base::Error kAudienceMismatch = base::Error::New("jwt: wrong audience");
const base::Error kExpired = base::Error::New("jwt: token is expired");
const base::Error kNotYetValid = base::Error::New("jwt: token is not valid yet");
const base::Error kNonceMismatch = base::Error::New("jwt: nonce does not match");
const base::Error kInvalidKeySet = base::Error::New("jwt: invalid key set");
const base::Error kInvalidDiscovery = base::Error::New("jwt: invalid provider metadata");

namespace {

// Limits the keys accepted from one set, and so the signature checks a single token can cause.
constexpr std::size_t kMaxKeys = 100;
// A P-256 coordinate, or one half of an ES256 signature, is 256 bits, or 32 bytes.
constexpr std::size_t kP256Coord = 32;

// Ties an algorithm name to a type of key, so Verify can require that the token's header and the
// key agree.
enum class Kind { kRSA, kP256 };

// The whole list of accepted algorithms. The match is exact and case-sensitive, so "none", "HS256"
// and "rs256" all give nullopt.
std::optional<Kind> KindOf(std::string_view alg) {
  if (alg == "RS256") return Kind::kRSA;
  if (alg == "ES256") return Kind::kP256;
  return std::nullopt;
}

// Base64url as key documents write it: without padding, though some add it.
std::optional<std::string> DecodeLenient(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Trailing "=" signs are gone by now, so "AQAB" and "AQAB=" decode alike.
  auto got = base::Base64Decode(text, base::Base64Alphabet::kURL, false);
  if (!got) return std::nullopt;
  return *got;
}

// Token segments: strictly unpadded base64url.
std::optional<std::string> DecodeSegment(std::string_view text) {
  // Refuses padding before decoding, unlike DecodeLenient above.
  if (text.find('=') != std::string_view::npos) return std::nullopt;
  auto got = base::Base64Decode(text, base::Base64Alphabet::kURL, false);
  if (!got) return std::nullopt;
  return *got;
}

// Signs in two calls: the first, with a null buffer, asks for the largest possible size, the
// second writes the signature. The result is in OpenSSL's own form, so for a P-256 key it is DER
// and still has to pass through DERToRaw.
std::optional<std::string> SignSHA256(EVP_PKEY* key, std::string_view data) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::size_t len = 0;
  std::string sig;
  bool ok = md != nullptr && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    // The second call sets len to the bytes really written. DER signatures vary in length, so 72
    // bytes may be reserved and 70 used; the rest must be cut off.
    sig.resize(len);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return std::nullopt;
  return sig;
}

// ES256 signatures in tokens are r and s as 32 bytes each; OpenSSL speaks DER.
std::optional<std::string> RawToDER(std::string_view raw) {
  // Exactly 64 bytes; this length check also keeps the two 32-byte reads below within the input.
  if (raw.size() != 2 * kP256Coord) return std::nullopt;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), kP256Coord, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + kP256Coord, kP256Coord,
                        nullptr);
  // On success the signature object takes over r and s, so later only sig is freed. On failure all
  // three are still owned here, and the free functions accept null.
  if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, which is why it is copied into
  // a string and released with OPENSSL_free.
  const int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

// The reverse of RawToDER, used after signing. DER drops leading zero bytes, so a 31-byte r has to
// regain one to fill its 32-byte half; a number too large for its half makes the padding call fail
// and the result nullopt.
std::optional<std::string> DERToRaw(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return std::nullopt;
  std::string out(2 * kP256Coord, '\0');
  const bool ok =
      BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(out.data()),
                   kP256Coord) == static_cast<int>(kP256Coord) &&
      BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(out.data()) + kP256Coord,
                   kP256Coord) == static_cast<int>(kP256Coord);
  ECDSA_SIG_free(sig);
  if (!ok) return std::nullopt;
  return out;
}

// Writes the number big-endian. With pad 0 it uses the fewest bytes, so 65537 becomes 01 00 01;
// with a positive pad it is filled with leading zeros to that width.
std::string BNBytes(const BIGNUM* bn, int pad = 0) {
  const int len = pad > 0 ? pad : BN_num_bytes(bn);
  std::string out(static_cast<std::size_t>(len), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), len);
  return out;
}

// Returns a pointer into obj, valid only while obj lives unchanged. A missing field and one of
// another type both give nullptr, so callers that treat them differently also test for presence.
const std::string* StringField(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// A NumericDate: seconds since 1970, possibly with a fraction.
std::optional<base::Time> NumericDate(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  // Converting a double outside the integer's range is undefined behaviour, so the bounds must be
  // checked before the cast. The next line rounds down: 1700000000.9 becomes 1700000000.
  if (!std::isfinite(v) || v < -1e15 || v > 1e15) return std::nullopt;
  return base::Time::Unix(static_cast<std::int64_t>(std::floor(v)));
}

}  // namespace

// One usable public key. kid is empty when the document gives none.
struct KeySet::Key {
  Kind kind;
  std::string kid;
  PKey pkey;
};

// Copying a KeySet copies shared pointers to constant keys, so copies share the OpenSSL objects.
KeySet::KeySet() = default;
KeySet::~KeySet() = default;
KeySet::KeySet(const KeySet&) = default;
KeySet& KeySet::operator=(const KeySet&) = default;

// Fails only when the document as a whole has the wrong shape. An entry that cannot be used is
// skipped, so the result may be empty, and Verify then answers kNoMatchingKey.
base::Result<KeySet> KeySet::Parse(std::string_view jwks_json) {
  if (jwks_json.size() > kMaxDocumentBytes) return base::Fail(kInvalidKeySet);
  auto doc = base::JsonParse(jwks_json);
  if (!doc || !doc->is_object()) return base::Fail(kInvalidKeySet);
  auto keys = doc->find("keys");
  if (keys == doc->end() || !keys->is_array()) return base::Fail(kInvalidKeySet);
  KeySet out;
  for (const auto& jwk : *keys) {
    // Counts accepted keys; skipped entries do not use up the limit.
    if (out.keys_.size() >= kMaxKeys) break;
    if (!jwk.is_object()) continue;
    const std::string* kty = StringField(jwk, "kty");
    if (kty == nullptr) continue;
    // A key without "use" is accepted; one marked "enc", or with a value that is not a string, is
    // skipped.
    if (auto use = jwk.find("use"); use != jwk.end() && (!use->is_string() || *use != "sig")) {
      continue;
    }
    std::string kid;
    if (auto it = jwk.find("kid"); it != jwk.end()) {
      if (!it->is_string()) continue;
      kid = it->get<std::string>();
    }
    const std::string* alg = StringField(jwk, "alg");
    // StringField gives nullptr for both a missing and a non-string "alg". Missing is fine, as
    // "kty" decides the kind; non-string skips the key.
    if (jwk.contains("alg") && alg == nullptr) continue;
    auto key = std::make_shared<Key>();
    key->kid = kid;
    if (*kty == "RSA") {
      if (alg != nullptr && *alg != "RS256") continue;
      const std::string* n = StringField(jwk, "n");
      const std::string* e = StringField(jwk, "e");
      if (n == nullptr || e == nullptr) continue;
      auto nb = DecodeLenient(*n);
      auto eb = DecodeLenient(*e);
      // An exponent longer than eight bytes is not passed on.
      if (!nb || !eb || eb->size() > 8) continue;
      key->kind = Kind::kRSA;
      key->pkey = RSAPublicKey(*nb, *eb);
    } else if (*kty == "EC") {
      if (alg != nullptr && *alg != "ES256") continue;
      const std::string* crv = StringField(jwk, "crv");
      const std::string* x = StringField(jwk, "x");
      const std::string* y = StringField(jwk, "y");
      if (crv == nullptr || *crv != "P-256" || x == nullptr || y == nullptr) continue;
      auto xb = DecodeLenient(*x);
      auto yb = DecodeLenient(*y);
      if (!xb || !yb) continue;
      key->kind = Kind::kP256;
      key->pkey = P256PublicKey(*xb, *yb);
    } else {
      continue;
    }
    // The two builders report unusable numbers as null. Stopping that here means Verify can use
    // each key in the set without a null check.
    if (key->pkey == nullptr) continue;
    out.keys_.push_back(std::move(key));
  }
  return out;
}

// The order of checks decides which error a caller sees: shape, algorithm, key, signature, then
// the claims. An expired token with a bad signature is therefore reported as kBadSignature.
base::Result<Token> Verify(std::string_view token, const KeySet& keys,
                           const VerifyOptions& options) {
  if (token.empty() || token.size() > kMaxTokenBytes) return base::Fail(kMalformed);
  const auto dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return base::Fail(kMalformed);
  const auto dot2 = token.find('.', dot1 + 1);
  // Requires exactly two dots: "a.b" and "a.b.c.d" are both malformed.
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return base::Fail(kMalformed);
  }
  // The signature covers the encoded text up to the second dot, as received, not the decoded
  // bytes.
  const std::string_view signed_part = token.substr(0, dot2);
  auto header_bytes = DecodeSegment(token.substr(0, dot1));
  // In "aaa.bbbb.cc" the dots are at 3 and 8, so the middle segment starts at 4 and has 8 - 3 - 1
  // = 4 characters.
  auto payload_bytes = DecodeSegment(token.substr(dot1 + 1, dot2 - dot1 - 1));
  auto signature = DecodeSegment(token.substr(dot2 + 1));
  if (!header_bytes || !payload_bytes || !signature) return base::Fail(kMalformed);

  auto header = base::JsonParse(*header_bytes);
  if (!header || !header->is_object()) return base::Fail(kMalformed);
  const std::string* alg = StringField(*header, "alg");
  if (alg == nullptr) return base::Fail(kMalformed);
  const auto kind = KindOf(*alg);
  if (!kind) return base::Fail(kUnsupportedAlg);
  // Extensions that must be understood: none are.
  if (header->contains("crit")) return base::Fail(kUnsupportedAlg);
  // Stays empty when the header names no key, and an empty id makes the loop below try each key of
  // the right kind.
  std::string kid;
  if (auto it = header->find("kid"); it != header->end()) {
    if (!it->is_string()) return base::Fail(kMalformed);
    kid = it->get<std::string>();
  }

  std::string sig = *signature;
  // A P-256 signature of the wrong length fails here, before any key is looked up, so it gives
  // kBadSignature even when no key would match.
  if (*kind == Kind::kP256) {
    auto der = RawToDER(sig);
    if (!der) return base::Fail(kBadSignature);
    sig = std::move(*der);
  }
  bool candidate = false;
  bool verified = false;
  for (const auto& key : keys.keys()) {
    // Stops a header from choosing how a key is used: an ES256 token is not tried against an RSA
    // key, even one with the same id.
    if (key->kind != *kind) continue;
    // A token that names a key does not fall back to others, not even to keys without an id.
    // Several keys may share an id, so the loop goes on after a failed check.
    if (!kid.empty() && key->kid != kid) continue;
    candidate = true;
    if (VerifySignature(key->pkey.get(), EVP_sha256(), signed_part, sig)) {
      verified = true;
      break;
    }
  }
  // Tells "no key to try", as after a provider changes its keys, from "tried and failed".
  if (!candidate) return base::Fail(kNoMatchingKey);
  if (!verified) return base::Fail(kBadSignature);

  // The payload is parsed only now, so no claim influences the result before the signature holds.
  auto claims = base::JsonParse(*payload_bytes);
  if (!claims || !claims->is_object()) return base::Fail(kMalformed);
  Token out;
  out.algorithm = *alg;
  out.key_id = kid;
  out.claims_json = *payload_bytes;

  const std::string* iss = StringField(*claims, "iss");
  // An empty expected issuer refuses every token instead of switching the check off; the audience
  // check below does the same.
  if (iss == nullptr || options.issuer.empty() || *iss != options.issuer) {
    return base::Fail(kIssuerMismatch);
  }
  out.issuer = *iss;
  // "aud" may be one string or an array. A missing claim leaves the list empty, which the search
  // below then refuses.
  if (auto it = claims->find("aud"); it != claims->end()) {
    if (it->is_string()) {
      out.audience.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      for (const auto& a : *it) {
        // One element that is not a string refuses the token, even if the expected audience is
        // also listed.
        if (!a.is_string()) return base::Fail(kAudienceMismatch);
        out.audience.push_back(a.get<std::string>());
      }
    } else {
      return base::Fail(kAudienceMismatch);
    }
  }
  if (options.audience.empty() ||
      std::find(out.audience.begin(), out.audience.end(), options.audience) == out.audience.end()) {
    return base::Fail(kAudienceMismatch);
  }
  if (auto it = claims->find("azp"); it != claims->end()) {
    if (!it->is_string() || *it != options.audience) return base::Fail(kAudienceMismatch);
  }
  auto exp = NumericDate(*claims, "exp");
  if (!exp) return base::Fail(kMalformed);
  out.expires_at = *exp;
  // Expiry gets no leeway, unlike "nbf" below.
  if (options.now.After(*exp)) return base::Fail(kExpired);
  if (claims->contains("nbf")) {
    auto nbf = NumericDate(*claims, "nbf");
    if (!nbf) return base::Fail(kMalformed);
    // With the default five minutes, a token that becomes valid in four minutes passes and one
    // that becomes valid in six is refused.
    if (options.now.Add(options.not_before_leeway).Before(*nbf)) return base::Fail(kNotYetValid);
  }
  // Only recorded, not compared with the clock; a value that is present but not a usable number is
  // still malformed.
  if (claims->contains("iat")) {
    auto iat = NumericDate(*claims, "iat");
    if (!iat) return base::Fail(kMalformed);
    out.issued_at = *iat;
  }
  if (auto it = claims->find("sub"); it != claims->end()) {
    if (!it->is_string()) return base::Fail(kMalformed);
    out.subject = it->get<std::string>();
  }
  // Without an expected nonce the claim is ignored. With one, a token that lacks the claim is
  // refused.
  if (options.nonce) {
    const std::string* nonce = StringField(*claims, "nonce");
    if (nonce == nullptr || !base::ConstantTimeEqual(*nonce, *options.nonce)) {
      return base::Fail(kNonceMismatch);
    }
  }
  return out;
}

struct SigningKey::Impl {
  PKey pkey;
};

base::Result<SigningKey> SigningKey::Generate(std::string_view algorithm) {
  const auto kind = KindOf(algorithm);
  if (!kind) return base::Fail(kUnsupportedAlg);
  // The key size goes through variable arguments, which OpenSSL reads as size_t, so a plain int
  // literal would have the wrong type.
  EVP_PKEY* pkey = *kind == Kind::kRSA ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                                       : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (pkey == nullptr) return base::Fail("jwt: key generation failed");
  auto impl = std::make_shared<Impl>();
  // The PKey takes ownership and frees the key with the last SigningKey that shares the Impl.
  impl->pkey.reset(pkey);
  SigningKey key;
  key.algorithm_ = std::string(algorithm);
  key.impl_ = std::move(impl);
  return key;
}

// Reads only the public numbers out of the key pair. OpenSSL allocates each BIGNUM because the
// pointers start as null, so they are freed here.
std::string SigningKey::PublicJWK(std::string_view kid) const {
  base::OrderedJson jwk;
  EVP_PKEY* pkey = impl_->pkey.get();
  if (algorithm_ == "RS256") {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e);
    jwk["kty"] = "RSA";
    jwk["n"] = base::Base64URLRaw(BNBytes(n));
    jwk["e"] = base::Base64URLRaw(BNBytes(e));
    BN_free(n);
    BN_free(e);
  } else {
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_X, &x);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
    jwk["kty"] = "EC";
    jwk["crv"] = "P-256";
    // Coordinates keep their full 32 bytes; without padding, one that begins with a zero byte
    // would come out shorter.
    jwk["x"] = base::Base64URLRaw(BNBytes(x, kP256Coord));
    jwk["y"] = base::Base64URLRaw(BNBytes(y, kP256Coord));
    BN_free(x);
    BN_free(y);
  }
  jwk["kid"] = std::string(kid);
  jwk["alg"] = algorithm_;
  jwk["use"] = "sig";
  return base::JsonEncode(jwk);
}

base::Result<std::string> SigningKey::Sign(std::string_view kid,
                                           std::string_view claims_json) const {
  base::OrderedJson header;
  header["alg"] = algorithm_;
  header["kid"] = std::string(kid);
  header["typ"] = "JWT";
  return SignWithHeader(base::JsonEncode(header), claims_json);
}

// Signs with this key's own algorithm whatever the header says, so a caller can build a token
// whose "alg" disagrees with its signature.
base::Result<std::string> SigningKey::SignWithHeader(std::string_view header_json,
                                                     std::string_view claims_json) const {
  const std::string input = base::Base64URLRaw(header_json) + "." + base::Base64URLRaw(claims_json);
  auto sig = SignSHA256(impl_->pkey.get(), input);
  if (!sig) return base::Fail("jwt: signing failed");
  // Tokens carry r and s side by side, the form RawToDER expects back in Verify. RSA signatures
  // need no conversion.
  if (algorithm_ == "ES256") {
    auto raw = DERToRaw(*sig);
    if (!raw) return base::Fail("jwt: signing failed");
    sig = std::move(raw);
  }
  return input + "." + base::Base64URLRaw(*sig);
}

// Joins the texts as they are, without parsing them, so each must already be valid JSON. An empty
// list gives {"keys":[]}.
std::string KeySetJSON(const std::vector<std::string>& jwks) {
  std::string out = R"({"keys":[)";
  for (std::size_t i = 0; i < jwks.size(); ++i) {
    if (i > 0) out += ',';
    out += jwks[i];
  }
  return out + "]}";
}

std::string DiscoveryURL(std::string_view issuer) {
  while (!issuer.empty() && issuer.back() == '/') issuer.remove_suffix(1);
  return std::string(issuer) + "/.well-known/openid-configuration";
}

base::Result<ProviderMetadata> ParseDiscovery(std::string_view json,
                                              std::string_view expected_issuer) {
  if (json.size() > kMaxDocumentBytes) return base::Fail(kInvalidDiscovery);
  auto doc = base::JsonParse(json);
  if (!doc || !doc->is_object()) return base::Fail(kInvalidDiscovery);
  ProviderMetadata out;
  // Copies a field if it is a string and reports whether the document may go on. A required field
  // that is missing, empty or of another type gives false.
  auto text = [&](const char* key, std::string& into, bool required) {
    const std::string* v = StringField(*doc, key);
    if (v != nullptr) into = *v;
    return !required || !into.empty();
  };
  if (!text("issuer", out.issuer, true) ||
      !text("authorization_endpoint", out.authorization_endpoint, true) ||
      !text("token_endpoint", out.token_endpoint, true) || !text("jwks_uri", out.jwks_uri, true)) {
    return base::Fail(kInvalidDiscovery);
  }
  // Optional, so the result is not looked at and the address stays empty when absent.
  text("userinfo_endpoint", out.userinfo_endpoint, false);
  // Compares the texts exactly, so a trailing "/" counts here although DiscoveryURL ignores it.
  // The error is wrapped to name both issuers while keeping kInvalidDiscovery as its cause.
  if (out.issuer != expected_issuer) {
    return base::Fail(base::Error::Wrap("jwt: provider metadata names issuer " + out.issuer +
                                            ", expected " + std::string(expected_issuer),
                                        kInvalidDiscovery));
  }
  // Optional as well: a value that is not an array is ignored, and elements that are not strings
  // are left out.
  if (auto it = doc->find("token_endpoint_auth_methods_supported");
      it != doc->end() && it->is_array()) {
    for (const auto& m : *it) {
      if (m.is_string()) out.token_endpoint_auth_methods.push_back(m.get<std::string>());
    }
  }
  return out;
}

}  // namespace zolmer::platform::jwt
