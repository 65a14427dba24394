#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/header.h"

namespace zolmer::http {

// The current time as an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT"), formatted once a second
// and kept per thread: the text stays valid on this thread until its next call.
const std::string& HttpDate();

// Whether s holds a CR or an LF.
bool HasLineBreak(std::string_view s);

// Appends one field as "Name: value\r\n" to out (a std::string or any builder with the same
// append), but none with CR or LF in it.
template <typename Out>
void AppendField(Out& out, std::string_view name, std::string_view value) {
  // A value holding a line break would let it inject header lines of its own. Other control
  // bytes (NUL included) cannot end a line and are written as they are.
  if (HasLineBreak(name) || HasLineBreak(value)) return;
  out.append(name).append(": ").append(value).append("\r\n");
}

// Appends every field the same way.
template <typename Out>
void AppendHeader(Out& out, const Header& header) {
  if (const HeaderBlock* block = header.block()) out.append(block->wire());
  for (const auto& f : header.own_fields()) AppendField(out, f.name, f.value);
}

// Splits a request target into path and query and decodes the path's percent escapes.
struct Target {
  std::string path;
  std::string raw_path;
  std::string raw_query;
  std::string host;  // the authority of an absolute target
};
base::Result<Target> ParseTarget(std::string_view target);
// The same into t, whose strings keep their room from one request to the next.
base::Result<void> ParseTarget(std::string_view target, Target& t);

// Percent-decoding of a path ("%2F" stays a decoded "/"); an invalid escape is an error.
base::Result<std::string> PathUnescape(std::string_view s);

}  // namespace zolmer::http
