#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zolmer::html {

struct Attribute {
  std::string key;    // lower case
  std::string value;  // character references decoded
};

// The most attributes a tag keeps; those after them are read past and dropped. Each attribute
// costs tens of bytes more than its text, so a megabyte of one-letter attributes in one tag would
// take some thirty megabytes, and no real document comes near the limit.
inline constexpr std::size_t kMaxAttributes = 1000;

struct Token {
  enum Type { kText, kStartTag, kEndTag, kSelfClosingTag, kComment, kDoctype };
  Type type = kText;
  // Text with character references decoded (not inside script, style and the other raw-text
  // elements); the lower-case name of a tag; the content of a comment or doctype.
  std::string data;
  std::vector<Attribute> attrs;  // start and self-closing tags only, at most kMaxAttributes
};

// Splits HTML into tokens the way the tokenizer of the HTML standard does for the states that
// matter to reading text out of a document: data, tags and attributes, comments, doctypes and
// bogus comments, and the contents of raw-text elements (script, style, iframe, noembed,
// noframes, noscript, xmp, plaintext) and RCDATA elements (title, textarea), which end only at
// their own end tag. A raw-text element written as self-closing has no content. The input is not
// copied: it must outlive the tokenizer.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view input) : in_(input) {}

  // The next token; nothing at the end of the input, or when the input ends inside a tag.
  std::optional<Token> Next();

 private:
  std::optional<Token> RawText();
  std::optional<Token> Tag(bool end);
  Token Comment();
  Token Markup();
  void Attributes(Token& t, bool& self_closing);

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string raw_tag_;  // the element whose raw text comes next
  bool rcdata_ = false;
  bool ended_ = false;
};

// Decodes the character references of text: numeric ones ("&#233;", "&#xE9;", with the
// standard's replacements for zero, surrogates, out-of-range values and the C1 range) and named
// ones, the legacy names also without ";". In an attribute value a name without ";" followed by
// "=" or a letter or digit stays as written.
std::string DecodeReferences(std::string_view text, bool attribute);

}  // namespace zolmer::html
