/*
 * Converts OpenSSL's error queue, memory BIOs and ASN.1 times into the program's own error, string
 * and time types.
 */
#include "acme/openssl.h"

#include <openssl/asn1.h>
#include <openssl/err.h>

#include <ctime>

namespace zolmer::acme {

base::Error OpenSSLError(std::string_view step) {
  std::string reason = "unknown error";
  if (const unsigned long e = ERR_get_error(); e != 0) {
    if (const char* r = ERR_reason_error_string(e); r != nullptr) {
      reason = r;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      reason = buf;
    }
  }
  // Drops the remaining entries too, so a later failure does not report a reason left over from
  // this one.
  ERR_clear_error();
  return base::Error::New(std::string(step) + ": " + reason);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

base::Time Asn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return base::Time();
  // tm counts years from 1900 and months from 0, so March 2024 arrives as 124 and 2.
  return base::Time::Date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                          tm.tm_sec);
}

}  // namespace zolmer::acme
