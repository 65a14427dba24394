#pragma once

#include <string_view>

namespace zolmer::base {

// Writes all of text to standard output or standard error, retrying short and interrupted writes.
void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

}  // namespace zolmer::base
