#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/header.h"

namespace zolmer::http {

// The current time as an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT"), formatted once a second
// and kept per thread: the text stays valid on this thread until its next call.
const std::string& HttpDate();

// Appends "Name: value\r\n" for each field, skipping fields with CR or LF in them.
void AppendHeader(std::string& out, const Header& header);
// Appends one field the same way.
void AppendField(std::string& out, std::string_view name, std::string_view value);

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
