#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zolmer::testing {

// Sets or clears environment variables for the life of the value, then puts back what each
// held before (in reverse order, so a variable changed twice ends as it started).
class ScopedEnv {
 public:
  using Var = std::pair<std::string, std::optional<std::string>>;

  ScopedEnv() = default;
  // Each pair sets its variable, or clears it when the value is nullopt.
  ScopedEnv(std::initializer_list<Var> vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

 private:
  void Save(const std::string& name);

  std::vector<Var> saved_;
};

}  // namespace zolmer::testing
