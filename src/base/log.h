#pragma once

#include <fmt/core.h>

#include <functional>
#include <string_view>

namespace zolmer::base {

// The process logger of the client commands: each line is "YYYY/MM/DD HH:MM:SS message" in local
// time on standard error, written with one write so lines from several threads never interleave.
void LogLine(std::string_view message);

// Logs the line and ends the process with status 1.
[[noreturn]] void FatalLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  FatalLine(fmt::format(format, std::forward<Args>(args)...));
}

// Replaces where finished log lines go (tests); nullptr restores standard error.
void SetLogSink(std::function<void(std::string_view line)> sink);

}  // namespace zolmer::base
