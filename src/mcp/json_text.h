#pragma once
// JSON text as the MCP server reads and writes it: decoding that never throws on outside text,
// the raw members of an object (so an id or a policy travels back exactly as sent), and the
// indented form of tool results.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zolmer::mcp {

// Deepest nesting of arrays and objects accepted in any JSON text read.
inline constexpr int kMaxJsonDepth = 10000;

// Parses one JSON text. Invalid UTF-8 and the escape of a surrogate without its other half are
// read as U+FFFD, as a lenient decoder reads them; a text nested deeper than kMaxJsonDepth is
// refused, so it cannot end the process.
base::Result<base::Json> ParseJson(std::string_view text);

// One member of an object as it stands in the text: the decoded key and the raw value.
struct RawMember {
  std::string key;
  std::string_view raw;
};
// The members of a JSON object text in the order written, duplicates included; nullopt when the
// text is no JSON object.
std::optional<std::vector<RawMember>> ObjectMembers(std::string_view text);

// The raw value of the member named key (an exact match or one ignoring ASCII case); the last
// such member wins, as a lenient decoder assigns them in order.
std::optional<std::string_view> FindMember(const std::vector<RawMember>& members,
                                           std::string_view key);

// The string a JSON string token stands for (a token without escapes is taken as it stands);
// nullopt for any other value.
std::optional<std::string> StringValue(std::string_view raw);

// Appends s as a JSON string, escaped as base::JsonEncode escapes it ("<", ">", "&", U+2028 and
// U+2029 included; invalid UTF-8 replaced), without building a JSON value first.
void AppendJsonString(std::string& out, std::string_view s);

// A valid JSON text with the white space between tokens dropped and "<", ">", "&", U+2028 and
// U+2029 inside strings escaped; invalid UTF-8 is replaced.
std::string CompactJson(std::string_view raw);

// A number the way tool results write it: the shortest text that reads back as the same double,
// with an exponent below 1e-6 and from 1e21 on.
std::string FormatNumber(double v);

// A value indented by two blanks a level, objects with sorted keys, every number as a double,
// starting at the given level (its first line is not indented).
void AppendIndented(std::string& out, const base::Json& value, int level = 0);
// A list of values written as AppendIndented writes an array of them, without building one: a
// copy of a value recurses once per level of nesting, deeper than the writer itself may go.
void AppendIndentedList(std::string& out, std::span<const base::Json> items, int level);
std::string Indented(const base::Json& value);

}  // namespace zolmer::mcp
