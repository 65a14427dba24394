/*
 * Answers WebAuthn creation and request options in software, for tests of a relying party. The
 * constructor makes a key pair and a random credential id; Create puts them into authenticator
 * data and a CBOR attestation object, and Get signs its authenticator data and client data hash
 * with the same key. Create also stores the user handle that Get sends back, so it has to run
 * first. Both write the public counter, but Get advances it beforehand. Tamper values for client
 * data and authenticator data go in before Get signs, so such a response still carries a matching
 * signature.
 */
#include "platform/webauthn/testing/authenticator.h"

#include <cbor.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <stdexcept>

#include "base/encoding.h"
#include "base/json.h"
#include "base/random.h"
#include "platform/webauthn/webauthn.h"

namespace zolmer::platform::webauthn::testing {
namespace {

std::string SHA256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string B64(std::string_view b) { return base::Base64URLRaw(b); }
std::string UnB64(std::string_view t) {
  return *base::Base64Decode(t, base::Base64Alphabet::kURL, false);
}

// A positive pad gives a fixed width with zeros on the left, which P-256 coordinates need since
// one may begin with a zero byte. Without it the number takes its shortest form: 65537 comes out
// as the three bytes 01 00 01.
std::string BN(const EVP_PKEY* pkey, const char* name, int pad = 0) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(pkey, name, &bn);
  const int len = pad > 0 ? pad : BN_num_bytes(bn);
  std::string out(static_cast<std::size_t>(len), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), len);
  BN_free(bn);
  return out;
}

// CBOR stores a negative integer v as -1 - v, so -7 is held as 6 and -3 as 2.
cbor_item_t* Label(int v) {
  return v >= 0 ? cbor_build_uint16(static_cast<std::uint16_t>(v))
                : cbor_build_negint16(static_cast<std::uint16_t>(-1 - v));
}

cbor_item_t* Bytes(std::string_view b) {
  return cbor_build_bytestring(reinterpret_cast<cbor_data>(b.data()), b.size());
}

// Takes over the caller's reference: the item is released here and must not be used afterwards.
std::string Serialize(cbor_item_t* item) {
  unsigned char* buf = nullptr;
  std::size_t size = 0;
  const std::size_t len = cbor_serialize_alloc(item, &buf, &size);
  std::string out(reinterpret_cast<char*>(buf), len);
  std::free(buf);
  cbor_decref(&item);
  return out;
}

// cbor_map_add takes its own references, so cbor_move gives up the builder's and leaves the map as
// sole owner. A definite map does not grow: the size it was made with must cover its Add calls.
void Add(cbor_item_t* map, cbor_item_t* key, cbor_item_t* value) {
  cbor_map_add(map, cbor_pair{cbor_move(key), cbor_move(value)});
}

// Big-endian, as authenticator data stores the counter: 258 gives 00 00 01 02.
std::string U32(std::uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
}

}  // namespace

struct SoftAuthenticator::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

// An algorithm other than the three leaves pkey null and ends in the same exception as a failed
// key generation.
SoftAuthenticator::SoftAuthenticator(int algorithm) : algorithm_(algorithm), key_(new Key) {
  if (algorithm == kES256) {
    key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else if (algorithm == kEdDSA) {
    key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else if (algorithm == kRS256) {
    // OpenSSL reads this variadic bit count as a size_t, so a plain int literal would have the
    // wrong type.
    key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  }
  if (key_->pkey == nullptr) throw std::runtime_error("soft authenticator: no key");
  credential_id_ = *base::RandomBytes(32);
}

// Defaulted here and not in the header, because unique_ptr can delete a Key only where that type
// is complete.
SoftAuthenticator::~SoftAuthenticator() = default;

// With user_verified set, a creation gives 0x01 | 0x04 | 0x40 = 0x45 and an assertion 0x05.
std::uint8_t SoftAuthenticator::Flags(bool attested) const {
  std::uint8_t f = 0x01;  // user present
  if (user_verified) f |= 0x04;
  if (attested) f |= 0x40;
  return f;
}

std::string SoftAuthenticator::ClientData(std::string_view type, std::string_view challenge,
                                          std::string_view origin, const Tamper& t) const {
  base::OrderedJson cd;
  cd["type"] = t.type.value_or(std::string(type));
  cd["challenge"] = t.challenge.value_or(std::string(challenge));
  cd["origin"] = t.origin.value_or(std::string(origin));
  cd["crossOrigin"] = t.cross_origin;
  return base::JsonEncode(cd);
}

std::string SoftAuthenticator::Create(std::string_view options_json, std::string_view origin,
                                      const Tamper& t) {
  const auto opts = *base::JsonParse(options_json);
  user_handle_ = UnB64(opts.at("user").at("id").get<std::string>());
  const std::string rp_id = t.rp_id.value_or(opts.at("rp").at("id").get<std::string>());
  const std::string client_data =
      ClientData("webauthn.create", opts.at("challenge").get<std::string>(), origin, t);

  // The size has to cover the entries added below: labels 1, 3, -1 and -2 for Ed25519 and RSA, and
  // also -3, the y coordinate, for P-256.
  cbor_item_t* cose = cbor_new_definite_map(algorithm_ == kEdDSA   ? 4
                                            : algorithm_ == kRS256 ? 4
                                                                   : 5);
  // An override changes just label 3; the key type and key material still follow algorithm_.
  const int alg = t.cose_algorithm.value_or(algorithm_);
  if (algorithm_ == kES256) {
    Add(cose, Label(1), Label(2));
    Add(cose, Label(3), Label(alg));
    Add(cose, Label(-1), Label(1));
    Add(cose, Label(-2), Bytes(BN(key_->pkey, OSSL_PKEY_PARAM_EC_PUB_X, 32)));
    Add(cose, Label(-3), Bytes(BN(key_->pkey, OSSL_PKEY_PARAM_EC_PUB_Y, 32)));
  } else if (algorithm_ == kEdDSA) {
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_->pkey, raw, &len);
    Add(cose, Label(1), Label(1));
    Add(cose, Label(3), Label(alg));
    Add(cose, Label(-1), Label(6));
    Add(cose, Label(-2), Bytes(std::string_view(reinterpret_cast<char*>(raw), len)));
  } else {
    Add(cose, Label(1), Label(3));
    Add(cose, Label(3), Label(alg));
    Add(cose, Label(-1), Bytes(BN(key_->pkey, OSSL_PKEY_PARAM_RSA_N)));
    Add(cose, Label(-2), Bytes(BN(key_->pkey, OSSL_PKEY_PARAM_RSA_E)));
  }
  // Serialize runs even when an override is given, which is what releases cose in that case.
  const std::string cose_bytes = t.credential_key.value_or(Serialize(cose));

  // Hash (32), flags (1), counter (4), AAGUID (16) and id length (2) come before the id, so with
  // the 32-byte id the COSE key starts at offset 87.
  std::string auth = SHA256(rp_id);
  auth += static_cast<char>(t.flags.value_or(Flags(true)));
  auth += U32(counter);
  auth += std::string(16, '\x11');  // AAGUID
  auth += static_cast<char>(credential_id_.size() >> 8);
  auth += static_cast<char>(credential_id_.size() & 0xff);
  auth += credential_id_;
  auth += cose_bytes;
  if (t.trailing_byte) auth += '\0';

  cbor_item_t* att = cbor_new_definite_map(3);
  Add(att, cbor_build_string("fmt"), cbor_build_string(format.c_str()));
  cbor_item_t* stmt = cbor_new_definite_map(t.attestation_statement || format != "none" ? 1 : 0);
  if (t.attestation_statement || format != "none") {
    Add(stmt, cbor_build_string("alg"), Label(-7));
  }
  Add(att, cbor_build_string("attStmt"), stmt);
  Add(att, cbor_build_string("authData"), Bytes(auth));
  const std::string att_bytes = Serialize(att);

  // Replaces just the outer ids; the authenticator data keeps credential_id_, so the two disagree.
  const std::string raw_id = t.raw_id.value_or(credential_id_);
  base::OrderedJson resp;
  resp["id"] = B64(raw_id);
  resp["rawId"] = B64(raw_id);
  resp["type"] = "public-key";
  resp["response"] = {{"clientDataJSON", B64(client_data)},
                      {"attestationObject", B64(att_bytes)},
                      {"transports", {"internal", "hybrid"}}};
  resp["clientExtensionResults"] = base::OrderedJson::object();
  return base::JsonEncode(resp);
}

std::string SoftAuthenticator::Get(std::string_view options_json, std::string_view origin,
                                   const Tamper& t) {
  const auto opts = *base::JsonParse(options_json);
  const std::string rp_id = t.rp_id.value_or(opts.at("rpId").get<std::string>());
  const std::string client_data =
      ClientData("webauthn.get", opts.at("challenge").get<std::string>(), origin, t);
  // Advanced before it is written: from 0 with step 1 the first assertion reports 1, and a step of
  // 0 repeats the last count.
  counter += counter_step;
  std::string auth = SHA256(rp_id);
  std::uint8_t flags = t.flags.value_or(Flags(false));
  // Set after the flags override, so extension bytes come with their bit whatever the override
  // says.
  if (t.extensions) flags |= 0x80;
  auth += static_cast<char>(flags);
  auth += U32(counter);
  if (t.extensions) auth += *t.extensions;
  if (t.trailing_byte) auth += '\0';

  const std::string signed_data = auth + SHA256(client_data);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest in OpenSSL, hence the null.
  EVP_DigestSignInit(md, nullptr, algorithm_ == kEdDSA ? nullptr : EVP_sha256(), nullptr,
                     key_->pkey);
  std::size_t len = 0;
  // The first call asks for the largest size and the second signs; an ECDSA signature can be
  // shorter than that, so sig is cut to the length written.
  EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(signed_data.data()),
                 signed_data.size());
  std::string sig(len, '\0');
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(signed_data.data()), signed_data.size());
  sig.resize(len);
  EVP_MD_CTX_free(md);
  // XOR with a nonzero value is sure to change the byte, while the length stays right.
  if (t.bad_signature) sig[sig.size() / 2] = static_cast<char>(sig[sig.size() / 2] ^ 0x5a);

  const std::string raw_id = t.raw_id.value_or(credential_id_);
  base::OrderedJson resp;
  resp["id"] = B64(raw_id);
  resp["rawId"] = B64(raw_id);
  resp["type"] = "public-key";
  resp["response"] = {{"clientDataJSON", B64(client_data)},
                      {"authenticatorData", B64(auth)},
                      {"signature", B64(sig)},
                      {"userHandle", B64(t.user_handle.value_or(user_handle_))}};
  return base::JsonEncode(resp);
}

}  // namespace zolmer::platform::webauthn::testing
