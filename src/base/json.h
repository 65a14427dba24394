#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zolmer::base {

using Json = nlohmann::json;                 // decoding: objects keyed in sorted order
using OrderedJson = nlohmann::ordered_json;  // encoding: keys in the order written

// JSON text in the form this system writes everywhere: "<", ">", "&", U+2028 and U+2029 escaped
// as \u003c, \u003e, \u0026, \u2028, \u2029, control characters other than \n, \r and \t as
// \u00XX, and invalid UTF-8 replaced by U+FFFD, so encoding never fails on outside text.
std::string JsonEncode(const OrderedJson& value);
// The same with each level indented by `indent` blanks and ": " after keys.
std::string JsonEncodeIndent(const OrderedJson& value, int indent = 2);
// The same for objects whose keys are written in sorted byte order at every level.
std::string JsonEncodeIndent(const Json& value, int indent = 2);

// Parses one complete JSON text (surrounding white space allowed).
Result<Json> JsonParse(std::string_view text);

// Where the first JSON value in a buffer ends.
struct JsonScan {
  enum State { kComplete, kIncomplete, kInvalid } state;
  std::size_t begin = 0;  // first byte of the value
  std::size_t end = 0;    // one past its last byte, for kComplete
};
// Scans buf for one JSON value without parsing it. `at_eof` says no more bytes follow, which
// completes a trailing number or literal. Leading white space is skipped.
JsonScan ScanJsonValue(std::string_view buf, bool at_eof);

// The same scan over a buffer that grows between calls: each call goes on where the last one
// stopped, so a value that arrives a byte at a time is still scanned in linear time.
class JsonValueScanner {
 public:
  // buf holds the bytes of every earlier call since Reset, then new ones.
  JsonScan Scan(std::string_view buf, bool at_eof);
  // The first n bytes of the buffer were dropped (white space before the value).
  void Discard(std::size_t n);
  void Reset() { *this = JsonValueScanner(); }

 private:
  enum class Kind { kNone, kNested, kScalar };
  Kind kind_ = Kind::kNone;
  std::size_t pos_ = 0;    // next byte to look at
  std::size_t begin_ = 0;  // first byte of the value, once kind_ is set
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;  // the byte at pos_ follows a backslash in a string
};

// Reads the fields of a decoded JSON object into a record the way a lenient decoder does: keys
// are matched exactly, else ignoring ASCII case; unknown keys and null values are ignored; a value
// of the wrong type leaves its field unchanged and is reported, the first such error kept, while
// the other fields are still read.
class JsonFields {
 public:
  JsonFields(const Json& object, std::string_view type_name);

  void String(std::string_view key, std::string& out);
  void Bool(std::string_view key, bool& out);
  void Int(std::string_view key, std::int64_t& out);
  void StringList(std::string_view key, std::vector<std::string>& out);
  void StringMap(std::string_view key, std::map<std::string, std::string>& out);
  void BoolMap(std::string_view key, std::map<std::string, bool>& out);
  void IntMap(std::string_view key, std::map<std::string, std::int64_t>& out);
  // The object under key, or nullptr when it is absent, null or not an object (reported).
  const Json* Object(std::string_view key);
  // Like Object for a list.
  const Json* Array(std::string_view key);

  // Records a type error found by a caller that reads a nested value itself.
  void TypeError(std::string_view key, const Json& value, std::string_view want);
  const std::optional<Error>& error() const { return error_; }

 private:
  const Json* Find(std::string_view key) const;

  const Json* object_;
  std::string type_name_;
  std::optional<Error> error_;
};

// The decoder's error when a JSON text holds something other than an object where one is needed.
Error JsonNotObject(const Json& value, std::string_view type_name);

}  // namespace zolmer::base
