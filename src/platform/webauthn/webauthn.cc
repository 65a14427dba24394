/*
 * Runs the relying party's side of WebAuthn registration and login. A Begin function makes the
 * options for the browser and a SessionData, which the caller keeps and hands to the matching
 * Finish function with the response. Both Finish functions parse the response, check the client
 * data, parse the authenticator data and check its flags; registration then takes the new key from
 * it, while login verifies a signature with the stored key. Nothing is kept here between calls, so
 * the caller must store the Credential each Finish returns. The Encode and Decode functions turn
 * sessions and credentials into JSON and back.
 */
#include "platform/webauthn/webauthn.h"

#include <cbor.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include "base/encoding.h"
#include "base/json.h"
#include "base/random.h"
#include "base/url.h"
#include "platform/jwt/public_key.h"

namespace zolmer::platform::webauthn {

// The first is for responses that are malformed and the second for readable ones that fail a
// check; Invalid and Refused wrap them with the reason.
const base::Error kInvalidResponse = base::Error::New("webauthn: invalid credential response");
const base::Error kVerificationFailed = base::Error::New("webauthn: verification failed");
const base::Error kInvalidConfig = base::Error::New("webauthn: invalid relying party");

namespace {

// Bits of the authenticator data's flags byte. A registration with user presence, user
// verification and attested credential data has 0x01 | 0x04 | 0x40 = 0x45.
constexpr std::uint8_t kFlagUP = 0x01;
constexpr std::uint8_t kFlagUV = 0x04;
constexpr std::uint8_t kFlagBE = 0x08;
constexpr std::uint8_t kFlagBS = 0x10;
constexpr std::uint8_t kFlagAT = 0x40;
constexpr std::uint8_t kFlagED = 0x80;
// 32 random bytes become 43 characters of unpadded base64url.
constexpr std::size_t kChallengeBytes = 32;
// Transports come from the browser's JSON, outside the authenticator data, so their number and
// length are bounded before they go into a Credential.
constexpr std::size_t kMaxTransports = 8;
constexpr std::size_t kMaxTransportBytes = 32;
// Bounds the pairwise search for repeated keys: 64 entries take at most 64 * 63 / 2 = 2016
// comparisons.
constexpr std::size_t kMaxMapEntries = 64;

std::unexpected<base::Error> Invalid(std::string_view why) {
  return base::Fail(
      base::Error::Wrap(kInvalidResponse.message() + ": " + std::string(why), kInvalidResponse));
}
std::unexpected<base::Error> Refused(std::string_view why) {
  return base::Fail(base::Error::Wrap(kVerificationFailed.message() + ": " + std::string(why),
                                      kVerificationFailed));
}

std::string B64(std::string_view bytes) { return base::Base64URLRaw(bytes); }

// Base64url as browsers write it: without padding, though some libraries add it.
std::optional<std::string> UnB64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto got = base::Base64Decode(text, base::Base64Alphabet::kURL, false);
  if (!got) return std::nullopt;
  return *got;
}

std::string SHA256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// ---- CBOR ----

struct Item {
  // The one reference this object owns. Copying is deleted so that it is not dropped twice, and
  // item pointers taken out of a map stay valid only while its Item lives.
  cbor_item_t* p = nullptr;
  Item() = default;
  explicit Item(cbor_item_t* item) : p(item) {}
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;
  ~Item() {
    if (p != nullptr) cbor_decref(&p);
  }
};

// Whether no definite array or map head in data declares more entries than the bytes after it
// could hold (each entry takes at least one), and all heads together no more than data holds. The
// library makes room for all the declared entries, and clears it, as soon as it reads such a head:
// nine bytes could cost terabytes, and heads nested inside one another, each declaring about as
// many entries as bytes are left, would cost thousands of times the input at once. In well-formed
// CBOR every item is the entry of at most one array or map, so the declared entries never
// outnumber the bytes. The walk goes over every head in data, past the first item too, which
// callers take only when well-formed CBOR follows it (or nothing); well-formed items always pass.
// Other faults are left to the library.
bool CountsFit(std::string_view data) {
  std::size_t pos = 0;
  std::uint64_t declared = 0;  // entries of every array and map head so far (a map's count twice)
  while (pos < data.size()) {
    // The top three bits are the major type and the low five the argument or its size: 0xA4 is
    // major 5 with 4, a map of four pairs.
    const auto head = static_cast<std::uint8_t>(data[pos++]);
    const int major = head >> 5;
    const int info = head & 0x1f;
    if (info > 27) continue;  // indefinite lengths, the break, reserved values
    std::uint64_t arg = info;
    if (info >= 24) {
      // 24, 25, 26 and 27 mean that 1, 2, 4 or 8 argument bytes follow, high byte first: 99 01 00
      // is an array head (info 25) declaring 256 entries.
      const std::size_t n = std::size_t{1} << (info - 24);
      // A head cut short has no count to judge; true here means "let the library decide", not that
      // the input is well formed.
      if (data.size() - pos < n) return true;
      arg = 0;
      for (std::size_t i = 0; i < n; ++i) arg = arg << 8 | static_cast<std::uint8_t>(data[pos++]);
    }
    const std::uint64_t left = data.size() - pos;
    // Skipping the payload keeps string bytes that look like array or map heads out of the sum.
    if (major == 2 || major == 3) {  // a string's bytes hold no heads
      if (arg > left) return true;
      pos += static_cast<std::size_t>(arg);
    } else if (major == 4 || major == 5) {
      // A map pair needs two bytes at least. Dividing left, not doubling arg, avoids overflow,
      // since arg can be any 64-bit value at this point.
      if ((major == 4 && arg > left) || (major == 5 && arg > left / 2)) return false;
      declared += major == 4 ? arg : 2 * arg;  // each at most the input's size: no overflow
      // Catches nested heads that fit one by one: in 83 82 81 80 the first declares 3 with 3 bytes
      // left and the second 2 with 2 left, but together they make 5 for 4 bytes of input.
      if (declared > data.size()) return false;
    }
  }
  return true;
}

// One CBOR item from the front of data, and how many bytes it took.
std::optional<std::size_t> LoadCBOR(std::string_view data, Item& out) {
  // Has to come before cbor_load, which reserves room for declared entries as it reads a head.
  if (!CountsFit(data)) return std::nullopt;
  cbor_load_result result{};
  // Stored in out at once, so the caller's Item owns whatever the library returned. Empty input
  // yields null and so no value.
  out.p = cbor_load(reinterpret_cast<cbor_data>(data.data()), data.size(), &result);
  if (out.p == nullptr || result.error.code != CBOR_ERR_NONE) return std::nullopt;
  // May be less than data.size(). Callers that want a single item compare the two; ParseAuthData
  // uses it to find where the next part starts.
  return result.read;
}

// The item's value when it is an integer that fits. The type is checked first: the library reads
// any other item as an integer by aborting the process.
std::optional<std::int64_t> IntOf(const cbor_item_t* item) {
  if (!cbor_isa_uint(item) && !cbor_isa_negint(item)) return std::nullopt;
  const std::uint64_t v = cbor_get_int(item);
  // The bound serves both signs: the largest argument let through, 2^63 - 1, becomes -2^63 below,
  // which still fits.
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  if (cbor_isa_uint(item)) return static_cast<std::int64_t>(v);
  // CBOR holds a negative number n as -1 - n, so a stored 6 reads as -7.
  return -1 - static_cast<std::int64_t>(v);
}

// An indefinite string is a list of chunks without one buffer to copy, so it counts as no value.
// The length is passed explicitly because the bytes may include zeros.
std::optional<std::string> BytesOf(const cbor_item_t* item) {
  if (!cbor_isa_bytestring(item) || !cbor_bytestring_is_definite(item)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(cbor_bytestring_handle(item)),
                     cbor_bytestring_length(item));
}

// The same rule for text: definite strings only, copied out so that the result does not depend on
// the item.
std::optional<std::string> TextOf(const cbor_item_t* item) {
  if (!cbor_isa_string(item) || !cbor_string_is_definite(item)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(cbor_string_handle(item)),
                     cbor_string_length(item));
}

// A definite map's entries by integer label or by text key; nothing when a key repeats or is of
// another kind than asked, or for more entries than any key or attestation object has (each key
// is compared with every other).
std::optional<std::vector<std::pair<std::int64_t, const cbor_item_t*>>> IntMap(
    const cbor_item_t* map) {
  // The type test stands first because the size and definiteness calls are meant for maps only.
  if (!cbor_isa_map(map) || !cbor_map_is_definite(map) || cbor_map_size(map) > kMaxMapEntries) {
    return std::nullopt;
  }
  std::vector<std::pair<std::int64_t, const cbor_item_t*>> out;
  const cbor_pair* pairs = cbor_map_handle(map);
  for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
    if (!cbor_isa_uint(pairs[i].key) && !cbor_isa_negint(pairs[i].key)) return std::nullopt;
    auto key = IntOf(pairs[i].key);
    if (!key) return std::nullopt;
    // Refusing repeats means that a lookup with Find has one possible answer, whatever the order
    // of the entries.
    for (const auto& [k, v] : out) {
      if (k == *key) return std::nullopt;
    }
    // Borrows the value from the map without taking a reference, so the result must not outlive
    // the Item that owns the map.
    out.emplace_back(*key, pairs[i].value);
  }
  return out;
}

// Follows the same rules as IntMap, with keys that must be definite text strings; the values are
// borrowed here too.
std::optional<std::vector<std::pair<std::string, const cbor_item_t*>>> TextMap(
    const cbor_item_t* map) {
  if (!cbor_isa_map(map) || !cbor_map_is_definite(map) || cbor_map_size(map) > kMaxMapEntries) {
    return std::nullopt;
  }
  std::vector<std::pair<std::string, const cbor_item_t*>> out;
  const cbor_pair* pairs = cbor_map_handle(map);
  for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
    auto key = TextOf(pairs[i].key);
    if (!key) return std::nullopt;
    for (const auto& [k, v] : out) {
      if (k == *key) return std::nullopt;
    }
    out.emplace_back(std::move(*key), pairs[i].value);
  }
  return out;
}

// Returns null for a missing key. K is deduced from the map and from the key, so both must agree
// exactly, which is why callers wrap literals in std::string.
template <typename K>
const cbor_item_t* Find(const std::vector<std::pair<K, const cbor_item_t*>>& map, const K& key) {
  for (const auto& [k, v] : map) {
    if (k == key) return v;
  }
  return nullptr;
}

// ---- keys ----

using jwt::PKey;

struct CoseKey {
  // Taken from the key's own label 3; VerifySignature chooses the digest by it.
  int algorithm = 0;
  PKey pkey;
};

// Reads the COSE bytes of a fresh registration and, at each login, those stored earlier. Labels
// that it does not ask for are ignored.
base::Result<CoseKey> ParseCoseKey(std::string_view bytes) {
  Item item;
  auto read = LoadCBOR(bytes, item);
  // Bytes left after the item are refused, so the stored key is exactly what was parsed.
  if (!read || *read != bytes.size()) return Invalid("credential key is not one CBOR item");
  auto map = IntMap(item.p);
  if (!map) return Invalid("credential key is not a COSE key");
  // A missing label and a value of the wrong type both give nothing, so a comparison such as
  // int_at(-1) != 1 refuses either one.
  auto int_at = [&](std::int64_t label) -> std::optional<std::int64_t> {
    const cbor_item_t* v = Find(*map, label);
    if (v == nullptr) return std::nullopt;
    return IntOf(v);
  };
  auto bytes_at = [&](std::int64_t label) -> std::optional<std::string> {
    const cbor_item_t* v = Find(*map, label);
    if (v == nullptr) return std::nullopt;
    return BytesOf(v);
  };
  // Label 1 is the COSE key type and label 3 the algorithm. The algorithm picks the branch below,
  // and the type then has to agree with it.
  const auto kty = int_at(1);
  const auto alg = int_at(3);
  if (!kty || !alg) return Invalid("credential key without type or algorithm");
  CoseKey key;
  // The narrowing does no harm to the choice: the branches compare the full 64-bit *alg, and a
  // value matching none of them returns an error before key is used.
  key.algorithm = static_cast<int>(*alg);
  // An elliptic curve key has type 2 and curve 1 (P-256), with x under -2 and y under -3.
  if (*alg == kES256) {
    auto x = bytes_at(-2);
    auto y = bytes_at(-3);
    if (*kty != 2 || int_at(-1) != 1 || !x || !y) return Invalid("malformed ES256 key");
    key.pkey = jwt::P256PublicKey(*x, *y);
  } else if (*alg == kEdDSA) {
    auto x = bytes_at(-2);
    // Type 1 with curve 6 is Ed25519, whose public key is 32 raw bytes; there is no y.
    if (*kty != 1 || int_at(-1) != 6 || !x || x->size() != 32) {
      return Invalid("malformed Ed25519 key");
    }
    key.pkey.reset(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(x->data()), x->size()));
  } else if (*alg == kRS256) {
    // RSA keys have no curve, so label -1 holds the modulus here and -2 the exponent.
    auto n = bytes_at(-1);
    auto e = bytes_at(-2);
    if (*kty != 3 || !n || !e) return Invalid("malformed RS256 key");
    key.pkey = jwt::RSAPublicKey(*n, *e);
  } else {
    return Refused("unsupported credential algorithm " + std::to_string(*alg));
  }
  // Shared by the three branches: whichever way the key was built, null means that no key came out
  // of the values.
  if (key.pkey == nullptr) return Invalid("unusable credential key");
  return key;
}

bool VerifySignature(const CoseKey& key, std::string_view data, std::string_view sig) {
  // Ed25519 signs the message itself; the others sign its SHA-256 digest.
  return jwt::VerifySignature(key.pkey.get(), key.algorithm == kEdDSA ? nullptr : EVP_sha256(),
                              data, sig);
}

// ---- authenticator data ----

struct AuthData {
  // Filled by ParseAuthData. The last three strings stay empty unless the flags announce attested
  // credential data, and FinishRegistration relies on that to notice its absence.
  std::string rp_id_hash;
  std::uint8_t flags = 0;
  std::uint32_t sign_count = 0;
  std::string aaguid;
  std::string credential_id;
  std::string credential_key;  // COSE bytes
};

// Works through the bytes from front to back: a fixed part of 32 + 1 + 4 = 37 bytes, then the
// attested credential data and the extensions if their flags are set. Each part is cut off the
// front of rest, so what remains at the end belongs to none of them.
base::Result<AuthData> ParseAuthData(std::string_view data) {
  if (data.size() < 37) return Invalid("authenticator data too short");
  AuthData out;
  out.rp_id_hash = std::string(data.substr(0, 32));
  out.flags = static_cast<std::uint8_t>(data[32]);
  // Big-endian, so 00 00 01 02 gives 258. Each char goes through uint8_t first, because a signed
  // char of 0x80 or more would otherwise spread its sign into the higher bytes.
  out.sign_count = static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[33])) << 24 |
                   static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[34])) << 16 |
                   static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[35])) << 8 |
                   static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[36]));
  std::string_view rest = data.substr(37);
  if (out.flags & kFlagAT) {
    // 16 bytes of AAGUID and a two-byte id length.
    if (rest.size() < 18) return Invalid("attested credential data too short");
    out.aaguid = std::string(rest.substr(0, 16));
    // Big-endian: 00 20 is an id of 32 bytes.
    const std::size_t id_len =
        static_cast<std::uint8_t>(rest[16]) << 8 | static_cast<std::uint8_t>(rest[17]);
    rest.remove_prefix(18);
    // Checked before the id is cut out. Zero is refused too, so an empty credential_id in the
    // result can only mean that the flag was clear.
    if (id_len == 0 || id_len > kMaxCredentialIDBytes || rest.size() < id_len) {
      return Invalid("bad credential id length");
    }
    out.credential_id = std::string(rest.substr(0, id_len));
    rest.remove_prefix(id_len);
    Item key;
    // The key has no length field; decoding it is the way to learn where it ends. Only its bytes
    // are kept, and whether they form a usable key is left to ParseCoseKey.
    auto read = LoadCBOR(rest, key);
    if (!read) return Invalid("credential key is not CBOR");
    out.credential_key = std::string(rest.substr(0, *read));
    rest.remove_prefix(*read);
  }
  if (out.flags & kFlagED) {
    Item ext;
    auto read = LoadCBOR(rest, ext);
    // Extensions have to be a map, but their content is not read; they are stepped over to reach
    // the end.
    if (!read || !cbor_isa_map(ext.p)) return Invalid("extensions are not a CBOR map");
    rest.remove_prefix(*read);
  }
  // This also refuses attested data or extensions whose flag is clear, since their bytes are then
  // still in rest.
  if (!rest.empty()) return Invalid("trailing bytes after authenticator data");
  // The state bit makes sense only for an eligible credential: 0x10 without 0x08 is refused, 0x08
  // alone passes.
  if ((out.flags & kFlagBS) && !(out.flags & kFlagBE)) {
    return Invalid("backed up but not backup eligible");
  }
  return out;
}

// The checks on authenticator data that registration and login share. User presence is demanded in
// both, but user verification only when the session says "required"; with another setting the
// outcome is merely recorded in the Credential.
base::Result<void> CheckFlags(const AuthData& auth, const RelyingParty& rp,
                              const SessionData& session) {
  // The authenticator hashes the relying party id it acted for, so a response made for another id
  // fails here.
  if (!base::ConstantTimeEqual(auth.rp_id_hash, SHA256(rp.id))) {
    return Refused("relying party id hash does not match");
  }
  if (!(auth.flags & kFlagUP)) return Refused("user not present");
  if (session.user_verification == "required" && !(auth.flags & kFlagUV)) {
    return Refused("user not verified");
  }
  return {};
}

// ---- client data ----

base::Result<void> CheckClientData(std::string_view client_data, std::string_view type,
                                   const RelyingParty& rp, const SessionData& session) {
  auto cd = base::JsonParse(client_data);
  if (!cd || !cd->is_object()) return Invalid("client data is not a JSON object");
  // Gives nothing for a member that is missing or not a string, so the checks below treat both as
  // a mismatch.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = cd->find(key);
    if (it == cd->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // Keeps a registration response from being used for a login and the other way round.
  if (text("type") != type) return Refused("client data of another ceremony type");
  auto challenge = text("challenge");
  // Challenges are compared as decoded bytes, so padding added by a client does not matter. An
  // empty session challenge is refused, as it would otherwise equal an empty one in the response.
  auto got = challenge ? UnB64(*challenge) : std::nullopt;
  auto want = UnB64(session.challenge);
  if (!got || !want || want->empty() || !base::ConstantTimeEqual(*got, *want)) {
    return Refused("challenge does not match");
  }
  auto origin = text("origin");
  // An exact text comparison: another port or a trailing slash makes a different origin.
  // NewRelyingParty keeps its origins free of paths for this reason.
  if (!origin || std::find(rp.origins.begin(), rp.origins.end(), *origin) == rp.origins.end()) {
    return Refused("origin not allowed");
  }
  // A missing or non-boolean member counts as same-origin; only an explicit true is refused.
  if (auto it = cd->find("crossOrigin"); it != cd->end() && it->is_boolean() && it->get<bool>()) {
    return Refused("cross-origin ceremony");
  }
  if (auto tb = cd->find("tokenBinding"); tb != cd->end() && tb->is_object()) {
    // Only "present" claims a binding that would need checking; other values of status pass.
    if (auto st = tb->find("status"); st != tb->end() && *st == "present") {
      return Refused("token binding is not supported");
    }
  }
  return {};
}

// ---- the browser's response ----

struct Response {
  // The decoded credential id, which ParseResponse has checked to be non-empty and within the size
  // limit.
  std::string raw_id;
  base::Json doc;
  // The "response" member, an object (checked by ParseResponse).
  const base::Json& member() const { return doc.at("response"); }
};

// Checks the outer shape that both ceremonies share and decodes the id. What is inside "response"
// is left to the Finish functions.
base::Result<Response> ParseResponse(std::string_view json) {
  // Measured before parsing, so an oversized text costs no parsing work.
  if (json.size() > kMaxResponseBytes) return Invalid("response too large");
  auto doc = base::JsonParse(json);
  if (!doc || !doc->is_object()) return Invalid("response is not a JSON object");
  Response out;
  // The document moves first, because the iterators below must point into out.doc.
  out.doc = std::move(*doc);
  auto type = out.doc.find("type");
  if (type == out.doc.end() || *type != "public-key") return Invalid("type is not public-key");
  auto raw = out.doc.find("rawId");
  auto id = out.doc.find("id");
  if (raw == out.doc.end() || !raw->is_string() || id == out.doc.end() || !id->is_string()) {
    return Invalid("credential id missing");
  }
  auto raw_bytes = UnB64(raw->get<std::string>());
  auto id_bytes = UnB64(id->get<std::string>());
  // The two members carry the same id, so they have to decode to equal bytes; after this either
  // can stand for both.
  if (!raw_bytes || !id_bytes || raw_bytes->empty() || *raw_bytes != *id_bytes ||
      raw_bytes->size() > kMaxCredentialIDBytes) {
    return Invalid("bad credential id");
  }
  out.raw_id = std::move(*raw_bytes);
  auto resp = out.doc.find("response");
  if (resp == out.doc.end() || !resp->is_object()) return Invalid("response member missing");
  return out;
}

// A missing member, one that is not a string and one that is not base64url all give nothing;
// callers report them alike.
std::optional<std::string> BinaryMember(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return UnB64(it->get<std::string>());
}

// The result is text. It goes into the options and the session in this form, and CheckClientData
// decodes it again for the comparison.
base::Result<std::string> NewChallenge() {
  auto bytes = base::RandomBytes(kChallengeBytes);
  if (!bytes) return base::Fail(bytes.error());
  return B64(*bytes);
}

base::OrderedJson Descriptor(const Credential& c) {
  base::OrderedJson d = {{"type", "public-key"}, {"id", B64(c.id)}};
  // Left out when none are known, so that the browser is not given an empty list.
  if (!c.transports.empty()) d["transports"] = c.transports;
  return d;
}

}  // namespace

base::Result<RelyingParty> NewRelyingParty(std::string display_name, std::string id,
                                           std::vector<std::string> origins) {
  auto bad = [](std::string why) {
    return base::Fail(base::Error::Wrap(kInvalidConfig.message() + ": " + why, kInvalidConfig));
  };
  if (display_name.empty()) return bad("empty display name");
  // The id is a bare host name: the characters refused would come from a scheme, port, path or
  // user part.
  if (id.empty() || id.find_first_of("/: @") != std::string::npos) return bad("bad id");
  if (origins.empty()) return bad("no origins");
  for (const auto& o : origins) {
    auto u = base::ParseURL(o);
    // Even a lone trailing slash counts as a path and is refused, because a browser's origin has
    // none and the later comparison is exact.
    if (!u || u->scheme.empty() || u->Hostname().empty() || !u->path.empty() ||
        !u->raw_query.empty() || o.find('#') != std::string::npos) {
      return bad("bad origin " + o);
    }
  }
  return RelyingParty{std::move(display_name), std::move(id), std::move(origins)};
}

base::Result<Ceremony> BeginRegistration(const RelyingParty& rp, const User& user,
                                         const RegistrationOptions& options) {
  // FinishRegistration refuses a session with an empty user id, so a ceremony begun without one
  // could not be completed.
  if (user.id.empty()) return base::Fail("webauthn: user without handle");
  auto challenge = NewChallenge();
  if (!challenge) return base::Fail(challenge.error());
  base::OrderedJson opts;
  opts["rp"] = {{"name", rp.display_name}, {"id", rp.id}};
  opts["user"] = {{"name", user.name}, {"displayName", user.display_name}, {"id", B64(user.id)}};
  opts["challenge"] = *challenge;
  opts["pubKeyCredParams"] = base::OrderedJson::array();
  // Listed in order of preference, and the same three algorithms that ParseCoseKey accepts; a new
  // one has to be added in both places.
  for (int alg : {kES256, kEdDSA, kRS256}) {
    opts["pubKeyCredParams"].push_back({{"type", "public-key"}, {"alg", alg}});
  }
  opts["timeout"] = kTimeoutMillis;
  // requireResidentKey is the older boolean form of residentKey, so it is true just for
  // "required".
  opts["authenticatorSelection"] = {{"requireResidentKey", options.resident_key == "required"},
                                    {"residentKey", options.resident_key},
                                    {"userVerification", options.user_verification}};
  opts["attestation"] = "none";
  return Ceremony{base::JsonEncode(opts),
                  SessionData{.challenge = *challenge,
                              .user_id = user.id,
                              .user_verification = options.user_verification}};
}

// Works from the outside in: session, JSON, client data, attestation object, authenticator data,
// key. The Credential is filled only once all of them have passed.
base::Result<Credential> FinishRegistration(const RelyingParty& rp, const User& user,
                                            const SessionData& session,
                                            std::string_view response_json) {
  // An empty session id is refused by itself, since it would compare equal to a user with an empty
  // id.
  if (session.user_id.empty() || !base::ConstantTimeEqual(session.user_id, user.id)) {
    return Refused("ceremony of another user");
  }
  auto resp = ParseResponse(response_json);
  if (!resp) return base::Fail(resp.error());
  auto client_data = BinaryMember(resp->member(), "clientDataJSON");
  auto attestation = BinaryMember(resp->member(), "attestationObject");
  if (!client_data || !attestation) return Invalid("client data or attestation missing");
  if (auto ok = CheckClientData(*client_data, "webauthn.create", rp, session); !ok) {
    return base::Fail(ok.error());
  }

  // Owns the items that att_map, fmt_item, stmt and auth_item point into, so it has to stay in
  // scope while they are used.
  Item att;
  auto read = LoadCBOR(*attestation, att);
  if (!read || *read != attestation->size()) return Invalid("attestation is not one CBOR item");
  auto att_map = TextMap(att.p);
  if (!att_map) return Invalid("attestation is not a CBOR map");
  const cbor_item_t* fmt_item = Find(*att_map, std::string("fmt"));
  const cbor_item_t* stmt = Find(*att_map, std::string("attStmt"));
  const cbor_item_t* auth_item = Find(*att_map, std::string("authData"));
  auto fmt = fmt_item ? TextOf(fmt_item) : std::nullopt;
  auto auth_bytes = auth_item ? BytesOf(auth_item) : std::nullopt;
  // The null test must precede cbor_isa_map, and that one the cbor_map_size call below, which
  // expects a map.
  if (!fmt || fmt->empty() || fmt->size() > 32 || stmt == nullptr || !cbor_isa_map(stmt) ||
      !auth_bytes) {
    return Invalid("attestation without format, statement or authenticator data");
  }
  // The statement's entries are not read for other formats; only the format name goes into the
  // Credential.
  if (*fmt == "none" && cbor_map_size(stmt) != 0)
    return Invalid("a none attestation with a statement");

  auto auth = ParseAuthData(*auth_bytes);
  if (!auth) return base::Fail(auth.error());
  if (auto ok = CheckFlags(*auth, rp, session); !ok) return base::Fail(ok.error());
  // Empty means that the attested data flag was clear, which is allowed in a login but leaves a
  // registration without a key.
  if (auth->credential_id.empty()) return Invalid("no attested credential data");
  // The outer id is just JSON, while this one comes from the authenticator data; the latter is
  // stored.
  if (auth->credential_id != resp->raw_id) return Refused("credential id differs from raw id");
  // Parsed now so that an unusable key fails the registration and not the first login. The COSE
  // bytes are what is stored.
  auto key = ParseCoseKey(auth->credential_key);
  if (!key) return base::Fail(key.error());

  Credential out;
  out.id = auth->credential_id;
  out.public_key = auth->credential_key;
  out.algorithm = key->algorithm;
  out.attestation_format = *fmt;
  out.aaguid = auth->aaguid;
  out.sign_count = auth->sign_count;
  out.user_verified = (auth->flags & kFlagUV) != 0;
  out.backup_eligible = (auth->flags & kFlagBE) != 0;
  out.backup_state = (auth->flags & kFlagBS) != 0;
  // Transports are optional hints: entries that are empty, too long or not strings are skipped
  // without failing, and the loop ends once 8 are accepted.
  if (auto t = resp->member().find("transports"); t != resp->member().end() && t->is_array()) {
    for (const auto& v : *t) {
      if (out.transports.size() >= kMaxTransports) break;
      if (v.is_string() && !v.get<std::string>().empty() &&
          v.get<std::string>().size() <= kMaxTransportBytes) {
        out.transports.push_back(v.get<std::string>());
      }
    }
  }
  return out;
}

base::Result<Ceremony> BeginLogin(const RelyingParty& rp, const User& user,
                                  std::string_view user_verification) {
  // An empty allow list would ask the browser for any credential it has for this site, so a user
  // without credentials is an error here.
  if (user.credentials.empty()) return base::Fail("webauthn: user has no credentials");
  auto challenge = NewChallenge();
  if (!challenge) return base::Fail(challenge.error());
  SessionData session{.challenge = *challenge,
                      .user_id = user.id,
                      .user_verification = std::string(user_verification)};
  base::OrderedJson opts;
  opts["challenge"] = *challenge;
  opts["timeout"] = kTimeoutMillis;
  opts["rpId"] = rp.id;
  opts["allowCredentials"] = base::OrderedJson::array();
  for (const auto& c : user.credentials) {
    opts["allowCredentials"].push_back(Descriptor(c));
    // Kept as raw bytes in the session, so FinishLogin can hold the response to the ids offered at
    // the start even if the user's credentials change meanwhile.
    session.allowed_credential_ids.push_back(c.id);
  }
  opts["userVerification"] = std::string(user_verification);
  return Ceremony{base::JsonEncode(opts), std::move(session)};
}

// Finds the stored credential by the response's id, then checks client data, authenticator data
// and signature in turn. The user passed in is not changed; the result is an updated copy for the
// caller to store.
base::Result<Credential> FinishLogin(const RelyingParty& rp, const User& user,
                                     const SessionData& session, std::string_view response_json) {
  if (session.user_id.empty() || !base::ConstantTimeEqual(session.user_id, user.id)) {
    return Refused("ceremony of another user");
  }
  auto resp = ParseResponse(response_json);
  if (!resp) return base::Fail(resp.error());
  // An empty list sets no limit here, but the credential must still be one of the user's own, as
  // the next lookup demands.
  if (!session.allowed_credential_ids.empty() &&
      std::find(session.allowed_credential_ids.begin(), session.allowed_credential_ids.end(),
                resp->raw_id) == session.allowed_credential_ids.end()) {
    return Refused("credential not allowed in this ceremony");
  }
  auto stored = std::find_if(user.credentials.begin(), user.credentials.end(),
                             [&](const Credential& c) { return c.id == resp->raw_id; });
  if (stored == user.credentials.end()) return Refused("unknown credential");
  // The handle may be missing or empty; if one is sent, it must decode to this user's id.
  if (auto h = resp->member().find("userHandle");
      h != resp->member().end() && h->is_string() && !h->get<std::string>().empty()) {
    auto handle = UnB64(h->get<std::string>());
    if (!handle || *handle != user.id) return Refused("user handle of another user");
  }
  auto client_data = BinaryMember(resp->member(), "clientDataJSON");
  auto auth_bytes = BinaryMember(resp->member(), "authenticatorData");
  auto signature = BinaryMember(resp->member(), "signature");
  if (!client_data || !auth_bytes || !signature) {
    return Invalid("client data, authenticator data or signature missing");
  }
  if (auto ok = CheckClientData(*client_data, "webauthn.get", rp, session); !ok) {
    return base::Fail(ok.error());
  }
  auto auth = ParseAuthData(*auth_bytes);
  if (!auth) return base::Fail(auth.error());
  if (auto ok = CheckFlags(*auth, rp, session); !ok) return base::Fail(ok.error());
  // The key comes from the stored credential, not from the response, and its algorithm from the
  // same COSE bytes.
  auto key = ParseCoseKey(stored->public_key);
  if (!key) return base::Fail(key.error());
  // The signature covers the authenticator data followed by the SHA-256 of the client data. Both
  // are used as the bytes received, since encoding the JSON again could change them and break the
  // hash.
  if (!VerifySignature(*key, *auth_bytes + SHA256(*client_data), *signature)) {
    return Refused("signature does not verify");
  }

  // Starts from the stored record, so id, key, transports, AAGUID and backup eligibility carry
  // over unchanged.
  Credential out = *stored;
  // A counter that fails to rise hints at a copied key: stored 5 and reported 5 or 3 warns,
  // reported 6 does not. Two zeros mean an authenticator that does not count, so they pass. The
  // login succeeds either way, and acting on the warning is up to the caller.
  out.clone_warning =
      (auth->sign_count != 0 || stored->sign_count != 0) && auth->sign_count <= stored->sign_count;
  // Taken over even when it is lower than the stored count, so the next login is compared with
  // this value.
  out.sign_count = auth->sign_count;
  out.user_verified = (auth->flags & kFlagUV) != 0;
  out.backup_state = (auth->flags & kFlagBS) != 0;
  return out;
}

// The user id and credential ids are arbitrary bytes, which JSON strings cannot hold, so they go
// in as base64url; the challenge is already text. DecodeSession reads the same member names.
std::string EncodeSession(const SessionData& s) {
  base::OrderedJson j;
  j["challenge"] = s.challenge;
  j["user_id"] = B64(s.user_id);
  j["allowed_credentials"] = base::OrderedJson::array();
  for (const auto& id : s.allowed_credential_ids) j["allowed_credentials"].push_back(B64(id));
  j["user_verification"] = s.user_verification;
  return base::JsonEncode(j);
}

namespace {

// Made without kInvalidResponse, so damaged storage is reported differently from a bad browser
// response.
base::Error BadStored(std::string_view what) {
  return base::Error::New("webauthn: invalid stored " + std::string(what));
}

}  // namespace

// All four members are required. A missing one or one of the wrong type throws inside the try
// block and becomes the same error as unreadable JSON.
base::Result<SessionData> DecodeSession(std::string_view json) {
  auto j = base::JsonParse(json);
  if (!j || !j->is_object()) return base::Fail(BadStored("session"));
  SessionData s;
  try {
    s.challenge = j->at("challenge").get<std::string>();
    auto user = UnB64(j->at("user_id").get<std::string>());
    // UnB64 reports bad text by an empty optional, not an exception, so it needs its own check.
    if (!user) return base::Fail(BadStored("session"));
    s.user_id = *user;
    for (const auto& id : j->at("allowed_credentials")) {
      auto bytes = UnB64(id.get<std::string>());
      if (!bytes) return base::Fail(BadStored("session"));
      s.allowed_credential_ids.push_back(*bytes);
    }
    s.user_verification = j->at("user_verification").get<std::string>();
  } catch (const base::Json::exception&) {
    return base::Fail(BadStored("session"));
  }
  return s;
}

// DecodeCredential requires all of these members, so one added to both functions would make
// records written before it fail to decode.
std::string EncodeCredential(const Credential& c) {
  base::OrderedJson j;
  j["id"] = B64(c.id);
  j["public_key"] = B64(c.public_key);
  j["algorithm"] = c.algorithm;
  j["attestation_format"] = c.attestation_format;
  j["transports"] = c.transports;
  j["aaguid"] = B64(c.aaguid);
  j["sign_count"] = c.sign_count;
  j["user_verified"] = c.user_verified;
  j["backup_eligible"] = c.backup_eligible;
  j["backup_state"] = c.backup_state;
  j["clone_warning"] = c.clone_warning;
  return base::JsonEncode(j);
}

base::Result<Credential> DecodeCredential(std::string_view json) {
  auto j = base::JsonParse(json);
  if (!j || !j->is_object()) return base::Fail(BadStored("credential"));
  Credential c;
  try {
    auto id = UnB64(j->at("id").get<std::string>());
    auto key = UnB64(j->at("public_key").get<std::string>());
    auto aaguid = UnB64(j->at("aaguid").get<std::string>());
    // The id must not be empty, as logins look credentials up by it. The key is only decoded from
    // base64url here; FinishLogin parses it.
    if (!id || id->empty() || !key || !aaguid) return base::Fail(BadStored("credential"));
    c.id = *id;
    c.public_key = *key;
    c.aaguid = *aaguid;
    // Informational for this code: FinishLogin takes the algorithm from the COSE key, not from
    // this member.
    c.algorithm = j->at("algorithm").get<int>();
    c.attestation_format = j->at("attestation_format").get<std::string>();
    c.transports = j->at("transports").get<std::vector<std::string>>();
    c.sign_count = j->at("sign_count").get<std::uint32_t>();
    c.user_verified = j->at("user_verified").get<bool>();
    c.backup_eligible = j->at("backup_eligible").get<bool>();
    c.backup_state = j->at("backup_state").get<bool>();
    c.clone_warning = j->at("clone_warning").get<bool>();
  } catch (const base::Json::exception&) {
    return base::Fail(BadStored("credential"));
  }
  return c;
}

}  // namespace zolmer::platform::webauthn
