#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zolmer::base {

// Writes all of text to standard output or standard error, retrying short and interrupted writes.
void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);
// WriteStdout for output that must not be lost: a failed write (a full disk, an I/O error) is
// the error, not silently dropped.
Result<void> WriteStdoutChecked(std::string_view text);

// Reads at most max bytes of a stream, and one more to tell that it was longer.
Result<std::string> ReadLimited(std::FILE* f, std::size_t max);

}  // namespace zolmer::base
