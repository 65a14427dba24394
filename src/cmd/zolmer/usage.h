#pragma once

#include <string_view>

namespace zolmer::cmd {

// The executable's usage text, printed for `zolmer`, `zolmer help` and unknown commands.
std::string_view UsageText();

}  // namespace zolmer::cmd
