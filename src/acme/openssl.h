#pragma once

// Small helpers over OpenSSL shared by the files of this component (not part of its interface).

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace zolmer::acme {

template <typename T, void (*F)(T*)>
struct OpenSSLDeleter {
  void operator()(T* p) const { F(p); }
};
using Bio = std::unique_ptr<BIO, OpenSSLDeleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, OpenSSLDeleter<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLDeleter<EVP_PKEY, EVP_PKEY_free>>;

// "step: reason" with the reason of the oldest queued OpenSSL error; the queue is cleared.
base::Error OpenSSLError(std::string_view step);

// The bytes written to a memory BIO.
std::string BioText(BIO* bio);

// An ASN.1 time as a Time; the zero Time when it cannot be read.
base::Time Asn1Time(const ASN1_TIME* t);

}  // namespace zolmer::acme
