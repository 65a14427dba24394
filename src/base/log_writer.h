#pragma once

#include <functional>
#include <string_view>

namespace zolmer::base {

// Hands every later process log line to `writer` as the bare message, without the date prefix,
// in place of the text line on standard error; nullptr restores the text line. The writer runs
// outside the logger's own lock, so it must be safe to call from several threads at once.
void SetLogWriter(std::function<void(std::string_view message)> writer);

}  // namespace zolmer::base
