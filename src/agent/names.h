#pragma once

#include <string>

#include "base/error.h"

namespace zolmer::agent {

// A generated route name: 9 characters, a letter and then letters and digits, without the easily
// confused l, o, 0 and 1; always a valid host label.
base::Result<std::string> RandomName();

// A shared token: 32 random bytes as unpadded URL-safe base64 (43 characters).
base::Result<std::string> NewToken();

}  // namespace zolmer::agent
