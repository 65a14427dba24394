#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zolmer::mime {

// One header field as read: the name as written and the value with its folding undone.
struct HeaderField {
  std::string name;
  std::string value;
};

// An RFC 5322 header section: the fields in the order they came.
struct Header {
  std::vector<HeaderField> fields;

  // The value of the first field with that name (ASCII case ignored), if any.
  std::optional<std::string_view> Get(std::string_view name) const;
};

// A header section read from the start of a text, and where the body begins.
struct HeaderRead {
  Header header;
  std::size_t body_offset = 0;  // just past the empty line that ends the section
};

// The most fields a header section may hold. Each field costs far more memory than its few bytes
// of text, so the byte limit alone would let a section of tiny fields take tens of times its size.
inline constexpr std::size_t kMaxHeaderFields = 10000;

// Where a header section may end: only at an empty line (the header of a body part), or also at
// the end of the text once it holds a field (a message need not have a body).
enum class SectionEnd { kEmptyLine, kEmptyLineOrEnd };

// Reads header fields up to the first empty line. Lines end in "\n" or "\r\n"; a line that
// begins with a blank or a tab continues the field before it (joined by one blank, the pieces
// trimmed). A first line that is a continuation, a field line without ":", a section that the text
// ends in where `end` does not allow it, a section longer than max_bytes, or one of more than
// kMaxHeaderFields fields fails ("mime: ...").
base::Result<HeaderRead> ReadHeader(std::string_view text, std::size_t max_bytes,
                                    SectionEnd end = SectionEnd::kEmptyLine);

}  // namespace zolmer::mime
