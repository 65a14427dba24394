#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mime/header.h"

namespace zolmer::mime {

// One body part of a multipart body.
struct Part {
  Header header;
  std::string_view content;  // the part's bytes, up to the line end before the next delimiter
  // No delimiter followed the part: the body ended inside it, and reading it to its end fails
  // with base::kUnexpectedEOF.
  bool unterminated = false;
};

// Reads the parts of a multipart body (RFC 2046) held in memory: the preamble before the first
// delimiter line is skipped, each "--boundary" line (blanks and tabs allowed after it) starts a
// part, "--boundary--" ends the body and the epilogue after it is ignored. Lines end in "\r\n",
// or in "\n" when the first delimiter line does.
class MultipartReader {
 public:
  // max_header_bytes bounds each part's header section.
  MultipartReader(std::string_view body, std::string_view boundary, std::size_t max_header_bytes);

  // The next part; nothing after the closing delimiter. A body that ends without a closing
  // delimiter, a stray line between parts, or a part header that does not read fails
  // ("multipart: ...").
  base::Result<std::optional<Part>> Next();

 private:
  std::optional<std::string_view> ReadLine(bool& at_end);
  bool IsDelimiterLine(std::string_view line);
  bool IsFinalLine(std::string_view line) const;
  // Where the content that starts at `from` ends, or npos when no delimiter follows.
  std::size_t ContentEnd(std::size_t from) const;

  std::string_view body_;
  std::string dash_boundary_;  // "--" + boundary
  std::size_t max_header_bytes_;
  std::string nl_ = "\r\n";
  std::size_t pos_ = 0;
  std::size_t parts_read_ = 0;
  bool done_ = false;
};

}  // namespace zolmer::mime
