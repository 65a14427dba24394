/*
 * Splits HTML text into tokens, one for each call of Next, moving pos_ forward through in_. Next
 * picks the kind of token from the byte after "<" and hands over to Tag, Comment or Markup; what
 * lies between is text with its references decoded. State carries over between calls: Tag sets
 * raw_tag_ and rcdata_ after elements whose content is not markup, and the following Next lets
 * RawText consume that content first. Once ended_ is set, no more tokens come.
 */
#include "html/tokenizer.h"

#include "base/strings.h"
#include "base/utf8.h"
#include "html/entities.h"

namespace zolmer::html {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlnum(char c) { return IsAlpha(c) || (c >= '0' && c <= '9'); }

// The code points the standard puts in place of numeric references to the C1 range 0x80-0x9F.
constexpr char32_t kC1Replacements[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Decodes the reference that starts at s[0] == '&', appending it to out; returns the bytes used
// (1 when nothing was decoded, and then "&" was appended).
std::size_t Reference(std::string_view s, bool attribute, std::string& out) {
  // For "&#x80;" v becomes 0x80, the table's first entry gives 0x20AC, and 6 bytes are used. For
  // "&#x;" there are no digits, so only "&" is consumed and the rest is read as ordinary text.
  std::size_t i = 1;
  if (i < s.size() && s[i] == '#') {
    ++i;
    bool hex = false;
    if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) {
      hex = true;
      ++i;
    }
    const std::size_t digits = i;
    std::uint64_t v = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (hex && c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (hex && c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        break;
      }
      // Once past the limit v stops growing, so no number of digits can overflow it, and it still
      // ends up as kRuneError below.
      if (v <= 0x10FFFF) v = v * (hex ? 16 : 10) + d;  // beyond that it is out of range anyway
    }
    if (i == digits) {
      out.push_back('&');
      return 1;
    }
    // The semicolon is optional for numeric references, but is consumed when present.
    if (i < s.size() && s[i] == ';') ++i;
    char32_t r;
    if (v >= 0x80 && v <= 0x9F) {
      r = kC1Replacements[v - 0x80];
    } else if (v == 0 || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) {
      r = base::kRuneError;
    } else {
      r = static_cast<char32_t>(v);
    }
    base::AppendRune(out, r);
    return i;
  }
  while (i < s.size() && IsAlnum(s[i]) && i <= kLongestEntityName) ++i;
  // The scan takes at most kLongestEntityName letters and digits, which also bounds the prefix
  // search further down.
  std::size_t end = i;
  if (end < s.size() && s[end] == ';') ++end;
  const std::string_view name = s.substr(1, end - 1);
  auto emit = [&](std::pair<char32_t, char32_t> p) {
    base::AppendRune(out, p.first);
    if (p.second != 0) base::AppendRune(out, p.second);
  };
  if (name.empty()) {
    out.push_back('&');
    return 1;
  }
  // Keeps query strings whole: in href="?a=1&copy=2" the "&copy" is followed by "=", so it stays
  // as written.
  if (attribute && name.back() != ';' && end < s.size() && s[end] == '=') {
    out.push_back('&');
    return 1;
  }
  if (auto p = LookupEntity(name)) {
    emit(*p);
    return end;
  }
  if (!attribute) {
    // The longest legacy name (written without ";") that the text begins with.
    std::size_t max = name.size() - (name.back() == ';' ? 1 : 0);
    // For "&notit;" the tries are "notit", "noti" and "not"; the last is a legacy name, so 1 + 3 =
    // 4 bytes are used and "it;" remains text. Attribute values skip this search, so an unknown
    // name there is left alone.
    for (std::size_t j = max; j > 1; --j) {
      if (auto p = LookupEntity(name.substr(0, j))) {
        emit(*p);
        return 1 + j;
      }
    }
  }
  out.push_back('&');
  return 1;
}

// Content of these elements is passed on undecoded, while the RCDATA elements below have
// references decoded. In both, tags inside are not recognised.
bool IsRawTextElement(std::string_view name) {
  return name == "script" || name == "style" || name == "iframe" || name == "noembed" ||
         name == "noframes" || name == "noscript" || name == "xmp" || name == "plaintext";
}
bool IsRCDATAElement(std::string_view name) { return name == "title" || name == "textarea"; }

// Returns early when there is no NUL, so ordinary strings are not copied.
void ReplaceNUL(std::string& s) {
  if (s.find('\0') == std::string::npos) return;
  std::string out;
  for (char c : s) {
    if (c == '\0') {
      base::AppendRune(out, base::kRuneError);
    } else {
      out.push_back(c);
    }
  }
  s = std::move(out);
}

}  // namespace

std::string DecodeReferences(std::string_view text, bool attribute) {
  std::string out;
  out.reserve(text.size());
  // Reference uses at least one byte, so the loop always advances. Its output is not scanned
  // again: "&amp;lt;" gives "&lt;", not "<".
  for (std::size_t i = 0; i < text.size();) {
    const auto amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    i = amp + Reference(text.substr(amp), attribute, out);
  }
  return out;
}

std::optional<Token> Tokenizer::Next() {
  // A loop, not a recursion: a run of dropped "</>" of any length yields no token.
  for (;;) {
    if (ended_) return std::nullopt;
    // RawText returns nothing when the element is empty; control then falls through and reads the
    // end tag as markup.
    if (!raw_tag_.empty()) {
      if (auto t = RawText()) return t;
    }
    if (pos_ >= in_.size()) {
      ended_ = true;
      return std::nullopt;
    }
    // Text runs to the next "<" that opens a tag, an end tag or markup.
    const std::size_t start = pos_;
    std::size_t i = pos_;
    while (i < in_.size()) {
      const auto lt = in_.find('<', i);
      // A "<" that is the last byte is text, so wherever the scan stops at a "<" there is a byte
      // after it, and the read of pos_ + 1 below stays in range.
      if (lt == std::string_view::npos || lt + 1 >= in_.size()) {
        i = in_.size();
        break;
      }
      const char c = in_[lt + 1];
      if (IsAlpha(c) || c == '!' || c == '?' || c == '/') {
        i = lt;
        break;
      }
      // This "<" opens nothing: in "a < b<i>" the search goes on past the first one, and the text
      // is "a < b".
      i = lt + 1;
    }
    if (i > start) {
      pos_ = i;
      Token t;
      t.type = Token::kText;
      t.data = DecodeReferences(in_.substr(start, i - start), false);
      ReplaceNUL(t.data);
      return t;
    }
    // in_[pos_] == '<'
    const char c = in_[pos_ + 1];
    if (c == '!') return Markup();
    if (c == '?') {
      ++pos_;  // "<?" starts a bogus comment that includes the "?"
      return Comment();
    }
    if (c == '/') {
      if (pos_ + 2 >= in_.size()) {
        // "</" at the very end is text.
        Token t;
        t.data = std::string(in_.substr(pos_));
        pos_ = in_.size();
        return t;
      }
      const char d = in_[pos_ + 2];
      if (d == '>') {  // "</>" is dropped
        pos_ += 3;
        continue;
      }
      // "</3>" becomes a comment holding "3".
      if (!IsAlpha(d)) {
        pos_ += 2;
        return Comment();
      }
      return Tag(true);
    }
    return Tag(false);
  }
}

std::optional<Token> Tokenizer::RawText() {
  // Taken and cleared at once, so raw mode covers one stretch of content and the next call reads
  // markup again.
  const std::string tag = std::move(raw_tag_);
  raw_tag_.clear();
  const std::size_t start = pos_;
  std::size_t end = in_.size();
  if (tag != "plaintext") {
    for (std::size_t i = pos_; i < in_.size(); ++i) {
      i = in_.find("</", i);
      if (i == std::string_view::npos) break;
      const std::string_view rest = in_.substr(i + 2);
      if (rest.size() >= tag.size() && base::EqualFoldASCII(rest.substr(0, tag.size()), tag)) {
        const std::string_view after = rest.substr(tag.size());
        // The name must end here: "</scripts>" does not close a script element. pos_ is left on
        // the "</", so that the next call produces the end tag.
        if (after.empty() || IsSpace(after[0]) || after[0] == '/' || after[0] == '>') {
          end = i;
          break;
        }
      }
    }
  }
  pos_ = end;
  if (end == start) return std::nullopt;
  Token t;
  t.type = Token::kText;
  t.data = rcdata_ ? DecodeReferences(in_.substr(start, end - start), false)
                   : std::string(in_.substr(start, end - start));
  ReplaceNUL(t.data);
  return t;
}

std::optional<Token> Tokenizer::Tag(bool end) {
  // Steps over "</" or "<"; callers leave pos_ on the "<".
  pos_ += end ? 2 : 1;
  std::size_t i = pos_;
  while (i < in_.size() && !IsSpace(in_[i]) && in_[i] != '/' && in_[i] != '>') ++i;
  Token t;
  t.type = end ? Token::kEndTag : Token::kStartTag;
  t.data = base::ToLowerASCII(in_.substr(pos_, i - pos_));
  ReplaceNUL(t.data);
  pos_ = i;
  bool self_closing = false;
  Attributes(t, self_closing);
  // An unfinished tag is dropped, not returned in part, and ended_ makes every later call return
  // nothing.
  if (ended_) return std::nullopt;  // the input ended inside the tag
  if (end) {
    // Attributes of an end tag are read only to find the real closing ">", which may follow a
    // quoted one.
    t.attrs.clear();
    return t;
  }
  if (self_closing) {
    t.type = Token::kSelfClosingTag;
  } else if (IsRawTextElement(t.data) || IsRCDATAElement(t.data)) {
    raw_tag_ = t.data;
    rcdata_ = IsRCDATAElement(t.data);
  }
  return t;
}

// Reads up to and including the closing ">". For a=1 B='x>y' c it stores a as "1", b as "x>y" and
// c with an empty value. Running out of input sets ended_, which Tag checks afterwards.
void Tokenizer::Attributes(Token& t, bool& self_closing) {
  while (true) {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
    if (pos_ >= in_.size()) {
      ended_ = true;
      return;
    }
    const char c = in_[pos_];
    if (c == '>') {
      ++pos_;
      return;
    }
    if (c == '/') {
      ++pos_;
      if (pos_ < in_.size() && in_[pos_] == '>') {
        self_closing = true;
        ++pos_;
        return;
      }
      // A slash not directly before ">" only separates attributes.
      continue;
    }
    // Attribute name; a leading "=" belongs to it.
    std::size_t i = pos_ + 1;
    // The scan began one byte past pos_, so each round makes progress, and "=b" becomes a key of
    // that name.
    while (i < in_.size() && !IsSpace(in_[i]) && in_[i] != '/' && in_[i] != '>' && in_[i] != '=')
      ++i;
    // Past the limit an attribute is still read, so that the tag ends where it does, but not kept.
    const bool keep = t.attrs.size() < kMaxAttributes;
    Attribute a;
    if (keep) a.key = base::ToLowerASCII(in_.substr(pos_, i - pos_));
    pos_ = i;
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
    if (pos_ < in_.size() && in_[pos_] == '=') {
      ++pos_;
      while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
      if (pos_ >= in_.size()) {
        ended_ = true;
        return;
      }
      const char q = in_[pos_];
      std::string_view raw;
      // Only the same quote closes the value, so it may hold ">", "/" and the other quote. Without
      // a closing quote the rest of the input belongs to the unfinished tag.
      if (q == '"' || q == '\'') {
        const auto close = in_.find(q, pos_ + 1);
        if (close == std::string_view::npos) {
          ended_ = true;
          return;
        }
        raw = in_.substr(pos_ + 1, close - pos_ - 1);
        pos_ = close + 1;
      } else {
        // An unquoted value stops at a space or ">" but not at "/": in "<a href=x/>" the value is
        // "x/" and the tag is not self-closing.
        std::size_t j = pos_;
        while (j < in_.size() && !IsSpace(in_[j]) && in_[j] != '>') ++j;
        raw = in_.substr(pos_, j - pos_);
        pos_ = j;
      }
      if (keep) {
        a.value = DecodeReferences(raw, true);
        ReplaceNUL(a.value);
      }
    }
    if (keep) t.attrs.push_back(std::move(a));
  }
}

Token Tokenizer::Comment() {
  // pos_ is at the first byte of the comment's content; it ends at the next ">".
  Token t;
  t.type = Token::kComment;
  // Without a ">" the comment takes the rest of the input.
  const auto gt = in_.find('>', pos_);
  const std::size_t end = gt == std::string_view::npos ? in_.size() : gt;
  t.data = std::string(in_.substr(pos_, end - pos_));
  pos_ = gt == std::string_view::npos ? in_.size() : gt + 1;
  return t;
}

Token Tokenizer::Markup() {
  // pos_ at "<!"
  const std::string_view rest = in_.substr(pos_ + 2);
  if (rest.starts_with("--")) {
    Token t;
    t.type = Token::kComment;
    std::size_t from = pos_ + 4;
    // "<!-->" and "<!--->" are complete, empty comments.
    for (std::string_view empty : {">", "->"}) {
      if (in_.substr(from).starts_with(empty)) {
        pos_ = from + empty.size();
        return t;
      }
    }
    // These defaults stand when no terminator is found, so an unclosed comment runs to the end of
    // the input.
    std::size_t end = in_.size(), next = in_.size();
    for (std::size_t i = from; i < in_.size(); ++i) {
      if (in_.substr(i).starts_with("-->")) {
        end = i;
        next = i + 3;
        break;
      }
      // "--!>" closes a comment too and is one byte longer: "<!--a--!>b" gives "a" and goes on at
      // "b".
      if (in_.substr(i).starts_with("--!>")) {
        end = i;
        next = i + 4;
        break;
      }
    }
    t.data = std::string(in_.substr(from, end - from));
    pos_ = next;
    return t;
  }
  if (rest.size() >= 7 && base::EqualFoldASCII(rest.substr(0, 7), "doctype")) {
    Token t;
    t.type = Token::kDoctype;
    const auto gt = in_.find('>', pos_);
    const std::size_t end = gt == std::string_view::npos ? in_.size() : gt;
    // Skips "<!" and the 7 letters of the keyword, 9 bytes in all; "<!DOCTYPE html>" gives "html".
    t.data = std::string(base::TrimSpace(in_.substr(pos_ + 9, end - pos_ - 9)));
    pos_ = gt == std::string_view::npos ? in_.size() : gt + 1;
    return t;
  }
  // Any other declaration is a comment up to the first ">": "<![CDATA[x]]>" gives "[CDATA[x]]".
  pos_ += 2;
  return Comment();
}

}  // namespace zolmer::html
