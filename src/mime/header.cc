#include "mime/header.h"

#include "base/quote.h"
#include "base/strings.h"

namespace zolmer::mime {
namespace {

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsTrimmed(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsTrimmed(s.back())) s.remove_suffix(1);
  return s;
}

// A line quoted for an error text, cut so that an error never carries a huge input.
std::string Shown(std::string_view line) {
  constexpr std::size_t kShown = 80;
  if (line.size() > kShown) line = line.substr(0, kShown);
  return base::Quote(line);
}

class LineReader {
 public:
  LineReader(std::string_view text, std::size_t max) : text_(text), max_(max) {}

  // The next line without its line end; nothing at the end of the text or past the size limit.
  std::optional<std::string_view> Next() {
    if (pos_ >= text_.size()) return std::nullopt;
    auto nl = text_.find('\n', pos_);
    std::size_t end = nl == std::string_view::npos ? text_.size() : nl + 1;
    if (end > max_) {
      too_large_ = true;
      return std::nullopt;
    }
    std::string_view line = text_.substr(pos_, end - pos_);
    pos_ = end;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  std::size_t pos() const { return pos_; }
  bool too_large() const { return too_large_; }

 private:
  std::string_view text_;
  std::size_t max_;
  std::size_t pos_ = 0;
  bool too_large_ = false;
};

}  // namespace

std::optional<std::string_view> Header::Get(std::string_view name) const {
  for (const auto& f : fields) {
    if (base::EqualFoldASCII(f.name, name)) return f.value;
  }
  return std::nullopt;
}

base::Result<HeaderRead> ReadHeader(std::string_view text, std::size_t max_bytes, SectionEnd end) {
  LineReader r(text, max_bytes);
  auto end_error = [&]() -> base::Error {
    if (r.too_large()) return base::Error::New("mime: header section too large");
    return base::Error::New("mime: header section ends without an empty line");
  };
  HeaderRead out;
  if (r.Peek() == ' ' || r.Peek() == '\t') {
    auto line = r.Next();
    return base::Fail("mime: malformed header initial line: " + Shown(line.value_or("")));
  }
  while (true) {
    auto line = r.Next();
    if (!line) {
      if (end == SectionEnd::kEmptyLineOrEnd && !r.too_large() && !out.header.fields.empty()) {
        break;
      }
      return base::Fail(end_error());
    }
    if (line->empty()) break;
    const auto colon = line->find(':');
    if (colon == std::string_view::npos) {
      return base::Fail("mime: malformed header line: missing colon: " + Shown(*line));
    }
    std::string value(Trim(line->substr(colon + 1)));
    while (r.Peek() == ' ' || r.Peek() == '\t') {
      auto more = r.Next();
      if (!more) return base::Fail(end_error());
      value.push_back(' ');
      value += Trim(*more);
    }
    std::string name(line->substr(0, colon));
    if (name.empty()) continue;  // a field without a name carries nothing anyone can ask for
    if (out.header.fields.size() == kMaxHeaderFields) {
      return base::Fail("mime: too many header fields");
    }
    out.header.fields.push_back({std::move(name), std::move(value)});
  }
  out.body_offset = r.pos();
  return out;
}

}  // namespace zolmer::mime
