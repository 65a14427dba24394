#pragma once

#include <string>
#include <string_view>

namespace zolmer::base {

// s with the markup characters & < > " ' as character references and NUL as U+FFFD, for the text
// and quoted attribute values of a page.
std::string HTMLEscape(std::string_view s);

}  // namespace zolmer::base
