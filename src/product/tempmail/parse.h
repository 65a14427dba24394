#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zolmer::product::tempmail {

// What a raw message shows in an inbox.
struct ParsedMessage {
  std::string subject;    // decoded, without control characters, at most 512 bytes
  std::string text_body;  // the plain text, or the HTML's text when there is no plain text
  bool has_html = false;
  std::int64_t attachment_count = 0;
};

// Reads a raw RFC 5322 message of at most `limit` bytes. kMessageTooLarge for a larger message,
// a limit of 0 or less, or a plain-text part beyond the text budget; kMalformedMessage, wrapped
// with a detail, for a message whose structure does not read or exceeds the bounds (nesting 6,
// 64 parts, boundaries of 1 to 200 characters, known transfer encodings). Never throws.
base::Result<ParsedMessage> ParseMessage(std::string_view raw, std::int64_t limit);

// The readable text of an HTML document, at most `budget` bytes: skipped elements dropped, block
// elements and br on lines of their own, links written with their target.
std::string HtmlToText(std::string_view html, std::size_t budget);

// A header value fit for display: cut to 8192 bytes, encoded words decoded, control characters
// dropped, invalid UTF-8 replaced, trimmed, then cut to limit bytes without splitting a character.
std::string SafeHeader(std::string_view text, std::size_t limit);

// The longest prefix of at most n bytes that does not end inside a multi-byte character.
std::string_view TruncateUTF8(std::string_view text, std::size_t n);

}  // namespace zolmer::product::tempmail
