#pragma once

#include <string>
#include <system_error>

#include "base/error.h"

namespace zolmer::base {

// The text of an operating-system error number as users of this system see it everywhere: the
// C library's message with a lower-case first letter ("no such file or directory").
std::string ErrnoText(int err);

// ErrnoText for system and generic error codes; the code's own message otherwise.
std::string CodeText(std::error_code code);

// "op path: text" carrying the error code, e.g. "open /etc/x: permission denied".
Error PathError(const std::string& op, const std::string& path, int err);

}  // namespace zolmer::base
