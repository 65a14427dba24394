#pragma once

// The `migrate` command: applies the embedded schema migrations to a PostgreSQL database
// ("up", the default) or reports its schema state ("status").

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zolmer::migrate {

// Where the command writes: its result line and its messages.
struct Output {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

// Runs the command on the arguments after the word "migrate"; the error is the command's failure.
base::Result<void> Run(const std::vector<std::string>& args, const Output& output);

// The command entry: prints a failure as "zolmer migrate: <error>" on standard error and returns
// the exit status.
int Main(const std::vector<std::string>& args);

}  // namespace zolmer::migrate
