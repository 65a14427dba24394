#pragma once

#include <string>
#include <string_view>

namespace zolmer::http {

// A Content-Type for a body that came without one, from its first bytes: HTML, JSON, a few
// common binary formats, UTF-8 text, else "application/octet-stream".
std::string DetectContentType(std::string_view head);

}  // namespace zolmer::http
