#pragma once

#include <string_view>

namespace zolmer::http {

// The reason phrase of a status code ("Not Found"), empty for unknown codes.
std::string_view StatusText(int code);

// Whether a response with this status may carry a body.
inline bool BodyAllowed(int code) {
  return !(code >= 100 && code < 200) && code != 204 && code != 304;
}

}  // namespace zolmer::http
