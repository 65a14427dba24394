#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/header.h"

namespace zolmer::relay {

// One header rule of a route: set a header to one value, or remove it.
struct HeaderOp {
  std::string name;
  std::string value;
  bool remove = false;

  friend bool operator==(const HeaderOp&, const HeaderOp&) = default;
};

// Reads a rule text, one rule a line: "Name: value" sets (the value may be empty), "-Name"
// removes; empty lines, lines starting with "#" and lines without ":" are skipped. Lines are
// trimmed; the rules keep their order.
std::vector<HeaderOp> ParseHeaderOps(std::string_view text);

// Applies the rules in order, so later rules win. Rules for Content-Length and Transfer-Encoding,
// and settings whose name is not a valid header token or whose value holds CR, LF or NUL, are
// skipped: they could only corrupt the message framing.
void ApplyHeaderOps(http::Header& h, const std::vector<HeaderOp>& ops);

}  // namespace zolmer::relay
