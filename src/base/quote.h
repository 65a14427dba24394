#pragma once

#include <string>
#include <string_view>

namespace zolmer::base {

// Quote returns s in double quotes with escapes, the %q form used in every user-facing message:
// \a \b \f \n \r \t \v \\ \" for those characters, \xNN for other control bytes and for bytes that
// are not valid UTF-8, \uNNNN or \UNNNNNNNN for code points that are not printable; printable
// characters stay as they are.
std::string Quote(std::string_view s);

// s made safe to print on a terminal: every character that is not printable (control characters,
// escape sequences' introducers, invalid UTF-8) becomes U+FFFD; blanks stay.
std::string TerminalSafe(std::string_view s);

}  // namespace zolmer::base
