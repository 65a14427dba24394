#include "base/syserror.h"

#include <cstring>

namespace zolmer::base {

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the message, which may or may not live in buf.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string CodeText(std::error_code code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return ErrnoText(code.value());
  }
  return code.message();
}

Error PathError(const std::string& op, const std::string& path, int err) {
  return Error::FromCode(std::error_code(err, std::generic_category()),
                         op + " " + path + ": " + ErrnoText(err));
}

}  // namespace zolmer::base
