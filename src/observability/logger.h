#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zolmer::observability {

// Turns each process log line into one JSON object: the message with credentials redacted, the
// fields of a hosted process, and the well-known key=value pairs of the message lifted into
// members of their own. Keys are written in sorted order.
class JsonLogWriter {
 public:
  // Where finished lines go; standard output by default.
  using Output = std::function<base::Result<void>(std::string_view line)>;

  JsonLogWriter(std::string component, std::string version, Output out = {});

  // Takes one logger line; returns its length, or the error of the output.
  base::Result<std::size_t> Write(std::string_view line);

  // The JSON line for one message without writing it (the timestamp given).
  std::string Encode(std::string_view message, std::string_view timestamp) const;

 private:
  // Appends the JSON line to `line`.
  void EncodeInto(std::string& line, std::string_view message, std::string_view timestamp) const;

  std::mutex mu_;
  std::string component_;
  std::string version_;
  std::string region_;
  Output out_;
};

// Credentials in a text replaced: "Bearer x..." -> "Bearer [redacted]", "token=x..." ->
// "token=[redacted]", API keys as a whole.
std::string Redact(std::string_view text);

// Appends s as a JSON string the way base::JsonEncode writes one: "<", ">", "&", U+2028 and
// U+2029 escaped, control characters as \u00XX except \n, \r and \t, and text that is not UTF-8
// replaced by U+FFFD.
void AppendJsonString(std::string& out, std::string_view s);

// Makes the process logger write JSON lines for this component and version to standard output.
void ConfigureLogger(std::string_view component, std::string_view version);

// Writes all of data to standard output, or the write's error.
base::Result<void> WriteStdoutChecked(std::string_view data);

}  // namespace zolmer::observability
