#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zolmer::platform::webauthn::testing {

// Ways to make a response wrong, for tests of the relying party's checks.
struct Tamper {
  std::optional<std::string> type;       // client data type
  std::optional<std::string> challenge;  // client data challenge (text)
  std::optional<std::string> origin;     // client data origin
  bool cross_origin = false;
  std::optional<std::string> rp_id;           // hashed into the authenticator data
  std::optional<std::uint8_t> flags;          // replaces the flags byte
  std::optional<std::string> raw_id;          // the response's id and rawId (bytes)
  std::optional<int> cose_algorithm;          // the algorithm written into the credential key
  std::optional<std::string> credential_key;  // replaces the credential key's COSE bytes
  std::optional<std::string> user_handle;     // assertions: the user handle (bytes)
  std::optional<std::string> extensions;      // assertions: CBOR bytes added as extensions
  bool attestation_statement = false;         // a non-empty statement under format "none"
  bool trailing_byte = false;                 // one byte after the authenticator data
  bool bad_signature = false;
};

// SoftAuthenticator is a software WebAuthn authenticator for tests: one credential on a key of
// the given COSE algorithm (ES256, EdDSA or RS256), answering creation and request options with
// the JSON a browser sends.
class SoftAuthenticator {
 public:
  explicit SoftAuthenticator(int algorithm);
  ~SoftAuthenticator();

  const std::string& credential_id() const { return credential_id_; }

  std::string format = "none";  // attestation statement format
  std::uint32_t counter = 0;    // the signature counter; advanced by counter_step per assertion
  std::uint32_t counter_step = 1;
  bool user_verified = true;

  // The creation response for the options (as BeginRegistration writes them).
  std::string Create(std::string_view options_json, std::string_view origin,
                     const Tamper& tamper = {});
  // The assertion response for the request options.
  std::string Get(std::string_view options_json, std::string_view origin,
                  const Tamper& tamper = {});

 private:
  struct Key;
  std::string ClientData(std::string_view type, std::string_view challenge, std::string_view origin,
                         const Tamper& tamper) const;
  std::uint8_t Flags(bool attested) const;

  int algorithm_;
  std::unique_ptr<Key> key_;
  std::string credential_id_;
  std::string user_handle_;
};

}  // namespace zolmer::platform::webauthn::testing
