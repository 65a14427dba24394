#pragma once

#include <string>
#include <string_view>

namespace zolmer::base {

// s with the markup characters & < > " ' as character references and NUL as U+FFFD, for the text
// and quoted attribute values of a page.
std::string HTMLEscape(std::string_view s);
// HTMLEscape appended to out; with escape_plus "+" becomes "&#43;" too.
void AppendHTMLEscaped(std::string& out, std::string_view s, bool escape_plus = false);
// The character reference HTMLEscape writes for one of & < > " ' + NUL, appended to out.
void AppendHTMLEntity(std::string& out, char c);

}  // namespace zolmer::base
