/*
 * Wraps the C environment calls in std::string, keeping an unset variable distinct from an empty
 * one until Getenv merges the two.
 */
#include "base/env.h"

#include <cstdlib>

namespace zolmer::base {

std::optional<std::string> LookupEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied because a later change to the environment may invalidate the pointer from getenv.
  return std::string(v);
}

std::string Getenv(const std::string& name) { return LookupEnv(name).value_or(""); }

bool Setenv(const std::string& name, const std::string& value) {
  // The 1 makes setenv replace an existing value.
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

}  // namespace zolmer::base
