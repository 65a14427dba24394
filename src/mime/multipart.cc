/*
 * Walks a multipart body held in memory and hands out one part per Next call, its content being a
 * view into that body, whose bytes must therefore outlive both. The cursor pos_ ties the steps
 * together: ReadLine moves it past a line, and Next moves it to the end of a part's content, where
 * the following call resumes. The first delimiter line settles nl_, which later line and content
 * matching relies on.
 */
#include "mime/multipart.h"

#include "base/quote.h"

namespace zolmer::mime {
namespace {

bool IsLWSP(char c) { return c == ' ' || c == '\t'; }

std::string_view SkipLWSP(std::string_view s) {
  while (!s.empty() && IsLWSP(s.front())) s.remove_prefix(1);
  return s;
}

// Whether the boundary that `after` follows ends there: at the end of the body, before blanks or
// a line end, or before the "--" of the closing delimiter. Anything else ("--boundaryX",
// "--boundary-x") is content that merely begins like a delimiter.
bool EndsBoundary(std::string_view after) {
  return after.empty() || IsLWSP(after[0]) || after[0] == '\r' || after[0] == '\n' ||
         after.starts_with("--");
}

// Quotes at most the first 80 bytes, so a huge stray line cannot swell an error message.
std::string Shown(std::string_view line) {
  if (line.size() > 80) line = line.substr(0, 80);
  return base::Quote(line);
}

}  // namespace

MultipartReader::MultipartReader(std::string_view body, std::string_view boundary,
                                 std::size_t max_header_bytes)
    : body_(body),
      dash_boundary_("--" + std::string(boundary)),
      max_header_bytes_(max_header_bytes) {}

// The returned line keeps its "\n". at_end is set both when nothing is left and when the last line
// has no "\n", which lets Next accept a closing "--b--" that ends the body without a line end.
std::optional<std::string_view> MultipartReader::ReadLine(bool& at_end) {
  at_end = false;
  if (pos_ >= body_.size()) {
    at_end = true;
    return std::nullopt;
  }
  auto nl = body_.find('\n', pos_);
  std::size_t end = nl == std::string_view::npos ? body_.size() : nl + 1;
  at_end = nl == std::string_view::npos;
  std::string_view line = body_.substr(pos_, end - pos_);
  pos_ = end;
  return line;
}

bool MultipartReader::IsDelimiterLine(std::string_view line) {
  if (!line.starts_with(dash_boundary_)) return false;
  std::string_view rest = SkipLWSP(line.substr(dash_boundary_.size()));
  // The first delimiter line decides whether lines end in "\n" alone.
  if (parts_read_ == 0 && rest == "\n") nl_ = "\n";
  // A bare "--b" at the very end of the body leaves rest empty and so does not start a part.
  return rest == nl_;
}

bool MultipartReader::IsFinalLine(std::string_view line) const {
  if (!line.starts_with(dash_boundary_)) return false;
  std::string_view rest = line.substr(dash_boundary_.size());
  if (!rest.starts_with("--")) return false;
  rest = SkipLWSP(rest.substr(2));
  return rest.empty() || rest == nl_ || rest == "\r\n" || rest == "\n";
}

std::size_t MultipartReader::ContentEnd(std::size_t from) const {
  // An empty part: the delimiter follows its header directly.
  if (body_.substr(from).starts_with(dash_boundary_) &&
      EndsBoundary(body_.substr(from + dash_boundary_.size()))) {
    return from;
  }
  // The line end before the boundary belongs to the delimiter, not to the content: "one\r\n--b"
  // yields "one".
  const std::string delimiter = nl_ + dash_boundary_;
  std::size_t at = from;
  while (true) {
    at = body_.find(delimiter, at);
    if (at == std::string_view::npos) return at;
    if (EndsBoundary(body_.substr(at + delimiter.size()))) return at;
    ++at;
  }
}

base::Result<std::optional<Part>> MultipartReader::Next() {
  if (done_) return std::optional<Part>();
  // An empty boundary would leave just "--" to match, and a plain line of two dashes would then
  // split the body.
  if (dash_boundary_ == "--") return base::Fail("multipart: boundary is empty");
  bool expect_new_part = false;
  while (true) {
    bool at_end = false;
    auto line = ReadLine(at_end);
    if (!line) return base::Fail("multipart: NextPart: EOF");
    if (at_end && IsFinalLine(*line)) {
      done_ = true;
      return std::optional<Part>();
    }
    if (at_end) return base::Fail("multipart: NextPart: EOF");
    if (IsDelimiterLine(*line)) {
      ++parts_read_;
      auto h = ReadHeader(body_.substr(pos_), max_header_bytes_);
      if (!h) return base::Fail(base::Error::Prefix("multipart: part header", h.error()));
      Part part;
      part.header = std::move(h->header);
      const std::size_t start = pos_ + h->body_offset;
      const std::size_t end = ContentEnd(start);
      if (end == std::string_view::npos) {
        part.content = body_.substr(start);
        part.unterminated = true;
        // With the cursor at the end, the next call finds no line and reports EOF after this part
        // has been delivered.
        pos_ = body_.size();
      } else {
        part.content = body_.substr(start, end - start);
        // The cursor stays before the line end that precedes the delimiter. The next call reads
        // that line end as an empty line, sets expect_new_part, and then requires a delimiter or
        // the closing line. After an empty part it meets the delimiter at once.
        pos_ = end;
      }
      return std::optional<Part>(std::move(part));
    }
    if (IsFinalLine(*line)) {
      done_ = true;
      return std::optional<Part>();
    }
    if (expect_new_part) {
      return base::Fail("multipart: expecting a new part; got line " + Shown(*line));
    }
    if (parts_read_ == 0) continue;  // preamble
    if (*line == nl_) {
      // The line end that separates a part's content from the next delimiter.
      expect_new_part = true;
      continue;
    }
    return base::Fail("multipart: unexpected line " + Shown(*line));
  }
}

}  // namespace zolmer::mime
