/*
 * Changes the process environment and undoes it on destruction: Set and Unset first push the
 * variable's old state onto saved_, which the destructor replays.
 */
#include "support/scoped_env.h"

#include <stdlib.h>

namespace zolmer::testing {

ScopedEnv::ScopedEnv(std::initializer_list<Var> vars) {
  for (const auto& [name, value] : vars) {
    if (value) {
      Set(name, *value);
    } else {
      Unset(name);
    }
  }
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  Save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Unset(const std::string& name) {
  Save(name);
  ::unsetenv(name.c_str());
}

void ScopedEnv::Save(const std::string& name) {
  const char* old = ::getenv(name.c_str());
  // The text is copied because a later setenv may invalidate getenv's pointer; nullopt keeps unset
  // apart from set to empty.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

}  // namespace zolmer::testing
