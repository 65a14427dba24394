#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zolmer::base {

// The value of an environment variable, or nothing when it is not set (an empty value is set).
std::optional<std::string> LookupEnv(const std::string& name);

// The value of an environment variable, empty when it is not set.
std::string Getenv(const std::string& name);

// Sets an environment variable; false when the platform refuses.
bool Setenv(const std::string& name, const std::string& value);

}  // namespace zolmer::base
