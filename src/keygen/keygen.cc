/*
 * Generates X25519 key pairs with OpenSSL, derives a public key from a private one, and prints a
 * new pair with a random short id. Keys travel between these functions as raw 32-byte strings and
 * are put into text form only when Main prints them.
 */
#include "keygen/keygen.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "base/encoding.h"
#include "base/log.h"
#include "base/random.h"
#include "base/stdio.h"

namespace zolmer::keygen {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

base::Error OpenSSLError(const char* what) {
  char buf[256] = "unknown error";
  // Takes the oldest entry of the thread's OpenSSL error queue; with an empty queue the preset
  // text stays.
  if (const unsigned long e = ERR_get_error(); e != 0) ERR_error_string_n(e, buf, sizeof buf);
  return base::Error::New(std::string(what) + ": " + buf);
}

base::Result<std::string> RawKey(EVP_PKEY* key, bool priv) {
  std::string out(32, '\0');
  std::size_t len = out.size();
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  const int ok =
      priv ? EVP_PKEY_get_raw_private_key(key, p, &len) : EVP_PKEY_get_raw_public_key(key, p, &len);
  // len goes in as the room available and comes back as the bytes written, so a key of another
  // size is refused.
  if (ok != 1 || len != 32) return base::Fail(OpenSSLError("raw key"));
  return out;
}

}  // namespace

base::Result<std::pair<std::string, std::string>> X25519KeyPair() {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return base::Fail(OpenSSLError("generate"));
  }
  // Ownership starts here, so both early returns below free the key.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
  auto priv = RawKey(key.get(), true);
  if (!priv) return base::Fail(priv.error());
  auto pub = RawKey(key.get(), false);
  if (!pub) return base::Fail(pub.error());
  return std::pair{*priv, *pub};
}

base::Result<std::string> X25519PublicKey(const std::string& private_key) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(private_key.data()),
      private_key.size()));
  // OpenSSL gives null for input that is not exactly 32 bytes long, so the length needs no check
  // of its own.
  if (!key) return base::Fail(OpenSSLError("private key"));
  return RawKey(key.get(), false);
}

int Main(const std::vector<std::string>&) {
  auto pair = X25519KeyPair();
  if (!pair) base::FatalLine("keygen: x25519: " + pair.error().message());
  auto short_id = base::RandomBytes(8);
  // short_id is read below without another check, which relies on FatalLine not returning.
  if (!short_id) base::FatalLine("keygen: shortid: " + short_id.error().message());
  base::WriteStdout("PrivateKey: " + base::Base64URLRaw(pair->first) + "\n" +
                    "PublicKey:  " + base::Base64URLRaw(pair->second) + "\n" +
                    "ShortId:    " + base::HexEncode(*short_id) + "\n");
  return 0;
}

}  // namespace zolmer::keygen
