/*
 * Turns a raw mail message into the subject, body text, HTML flag and attachment count shown in an
 * inbox. ParseMessage checks the size, reads the top header and starts a recursive walk over the
 * MIME parts, all of which add to one shared ParseState. HTML parts pass through a tokenizer loop
 * that feeds a TextFlow, where spacing and line breaks are decided. Plain text that is too long or
 * unreadable fails the message, while HTML text is cut; the HTML text is used only when the plain
 * text is blank.
 */
#include "product/tempmail/parse.h"

#include <algorithm>
#include <optional>

#include "base/strings.h"
#include "base/utf8.h"
#include "html/tokenizer.h"
#include "mime/header.h"
#include "mime/media_type.h"
#include "mime/multipart.h"
#include "mime/rfc2047.h"
#include "mime/transfer.h"
#include "product/tempmail/tempmail.h"

namespace zolmer::product::tempmail {
namespace {

// The message itself is depth 0, so parts at depth 6 are still read and depth 7 is refused.
constexpr int kMaxDepth = 6;
// Containers and attachments count too: one multipart holding 63 leaves reaches the limit exactly.
constexpr int kMaxParts = 64;
constexpr std::size_t kTextBudget = 262144;
constexpr std::size_t kMaxBoundary = 200;
constexpr std::size_t kMaxHTMLInput = 1048576;
constexpr std::size_t kMaxHeaderSection = 1 << 20;
constexpr std::size_t kMaxSubjectInput = 8192;
constexpr std::size_t kSubjectLimit = 512;
constexpr std::size_t kMaxLinkTarget = 2048;

// Wrapping keeps Is(kMalformedMessage) true for callers while the text carries the detail.
base::Error Malformed(std::string_view detail) {
  return base::Error::Wrap(kMalformedMessage.message() + ": " + std::string(detail),
                           kMalformedMessage);
}

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// s with each run of bytes that are not valid UTF-8 replaced by one U+FFFD, and each NUL by one
// U+FFFD too: a stored text reaches the database as a C string, which a NUL would cut short.
std::string ReplaceInvalidRuns(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_run = false;
  while (!s.empty()) {
    const auto d = base::DecodeRune(s);
    // Width 1 tells an undecodable byte from a genuine U+FFFD in the input, which is three bytes
    // wide and is copied unchanged.
    if (d.rune == base::kRuneError && d.width == 1) {
      if (!in_run) base::AppendRune(out, base::kRuneError);
      in_run = true;
    } else if (d.rune == 0) {
      base::AppendRune(out, base::kRuneError);
      // A NUL closes the run, so an invalid byte right after it gets its own replacement: 00 FF
      // gives two.
      in_run = false;
    } else {
      out.append(s.substr(0, d.width));
      in_run = false;
    }
    s.remove_prefix(d.width);
  }
  return out;
}

// The content of a part as a reader sees it: its bytes, and whether reading to their end fails
// because the enclosing multipart body ended inside the part.
struct Content {
  // Only a view: the bytes it points to must outlive the walk of this part.
  std::string_view bytes;
  bool unterminated = false;
};

enum class Encoding { kIdentity, kBase64, kQuotedPrintable };

// A missing or empty header means identity. An empty optional means an encoding not known here,
// which Walk refuses for text parts; attachments and other types return before or without asking.
std::optional<Encoding> TransferEncoding(const mime::Header& h) {
  const std::string e =
      base::ToLowerASCII(base::TrimSpace(h.Get("Content-Transfer-Encoding").value_or("")));
  if (e.empty() || e == "7bit" || e == "8bit" || e == "binary") return Encoding::kIdentity;
  if (e == "base64") return Encoding::kBase64;
  if (e == "quoted-printable") return Encoding::kQuotedPrintable;
  return std::nullopt;
}

// Reads at most max_out decoded bytes of the content.
mime::TransferRead Decode(const Content& c, Encoding e, std::size_t max_out) {
  mime::TransferRead r;
  switch (e) {
    case Encoding::kIdentity:
      r.data = std::string(c.bytes.substr(0, std::min(max_out, c.bytes.size())));
      break;
    case Encoding::kBase64:
      r = mime::DecodeBase64(c.bytes, max_out);
      break;
    case Encoding::kQuotedPrintable:
      r = mime::DecodeQuotedPrintable(c.bytes, max_out);
      break;
  }
  // Reading on to the end of an unterminated part fails once its bytes are used up.
  if (!r.error && c.unterminated && r.data.size() < max_out) r.error = base::kUnexpectedEOF;
  return r;
}

// The running totals of one message. Each level of the recursion works on the same object, so the
// part count and the text carry over between siblings and nested parts.
struct ParseState {
  int parts = 0;
  std::string plain;
  std::string html;
  bool has_html = false;
  std::int64_t attachments = 0;
  // Applied to plain and html separately, in bytes.
  std::size_t budget = 0;

  base::Result<void> Walk(const mime::Header& header, const Content& body, int depth);
};

// Handles one part and, for a multipart, its children in order. The order of the checks matters:
// bounds first, then the headers, then attachments, and only then the content by type. The first
// failure is passed up through all levels and ends the parse.
base::Result<void> ParseState::Walk(const mime::Header& header, const Content& body, int depth) {
  if (depth > kMaxDepth) {
    return base::Fail(Malformed("MIME nesting exceeds " + std::to_string(kMaxDepth)));
  }
  if (++parts > kMaxParts) {
    return base::Fail(Malformed("MIME part count exceeds " + std::to_string(kMaxParts)));
  }
  mime::MediaType type{"text/plain", {}};
  // An empty Content-Type is treated like a missing one and keeps the text/plain default; a value
  // that is present but unreadable is an error.
  if (auto ct = header.Get("Content-Type"); ct && !ct->empty()) {
    auto parsed = mime::ParseMediaType(*ct);
    if (!parsed) return base::Fail(Malformed("invalid content type"));
    type = std::move(*parsed);
  }
  std::optional<mime::MediaType> disposition;
  if (auto cd = header.Get("Content-Disposition"); cd && !cd->empty()) {
    auto parsed = mime::ParseMediaType(*cd);
    if (!parsed) return base::Fail(Malformed("invalid content disposition"));
    disposition = std::move(*parsed);
  }
  // A file name in either header makes the part an attachment, even when its disposition is
  // inline. Testing this before the multipart branch means that a named container counts once and
  // is not opened.
  if ((disposition &&
       (disposition->type == "attachment" || !disposition->Param("filename").empty())) ||
      !type.Param("name").empty()) {
    ++attachments;
    return {};
  }
  if (type.type.starts_with("multipart/")) {
    const std::string boundary = type.Param("boundary");
    if (boundary.empty() || boundary.size() > kMaxBoundary) {
      return base::Fail(Malformed("invalid multipart boundary"));
    }
    mime::MultipartReader reader(body.bytes, boundary, kMaxHeaderSection);
    while (true) {
      auto part = reader.Next();
      if (!part) return base::Fail(Malformed("multipart body"));
      // No error but no part either: the closing boundary was reached and this container is done.
      if (!*part) return {};
      if (auto r = Walk((*part)->header, {(*part)->content, (*part)->unterminated}, depth + 1);
          !r) {
        return r;
      }
    }
  }
  if (type.type == "text/html") {
    // Set before the text is read, so a message whose HTML has no visible text still reports HTML.
    has_html = true;
    auto enc = TransferEncoding(header);
    if (!enc) return base::Fail(Malformed("unsupported transfer encoding"));
    // The separator and the three-byte replacement characters are not counted in room, so html may
    // pass the budget; returning here keeps the unsigned subtraction below from wrapping.
    if (html.size() >= budget) return {};
    const std::size_t room = budget - html.size();
    // A read error ends the part's text where it happened.
    auto decoded = Decode(body, *enc, kMaxHTMLInput);
    std::string text = ReplaceInvalidRuns(HtmlToText(decoded.data, room));
    if (!text.empty()) {
      if (!html.empty()) html += "\n\n";
      html += text;
    }
    return {};
  }
  if (type.type == "text/plain") {
    auto enc = TransferEncoding(header);
    if (!enc) return base::Fail(Malformed("unsupported transfer encoding"));
    if (plain.size() >= budget) return base::Fail(kMessageTooLarge);
    const std::size_t room = budget - plain.size();
    // One byte more than fits is requested, so that a part that is too long is noticed: with room
    // for 10 bytes, an 11th decoded byte leads to kMessageTooLarge below.
    auto decoded = Decode(body, *enc, room + 1);
    if (decoded.error) return base::Fail(Malformed("read text body"));
    if (decoded.data.size() > room) return base::Fail(kMessageTooLarge);
    // A blank part brings no separator, so "first" followed by a blank part still ends as "first"
    // after the final trim.
    if (!plain.empty() && !Blank(decoded.data)) plain += "\n\n";
    plain += ReplaceInvalidRuns(decoded.data);
    return {};
  }
  return {};  // other types are neither shown nor counted
}

// ---- HTML to text ----

bool IsFlowSpace(char32_t r) {
  return (r >= 9 && r <= 13) || r == ' ' || r == 0xA0 || r == 0x200B || r == 0xFEFF;
}

// Leading blanks vanish, inner runs become one space and a trailing run is kept as one space,
// which tells the next Write that a gap was there. "  a \n b " becomes "a b ", and blanks alone
// become the empty string.
std::string CollapseSpaces(std::string_view s) {
  std::string out;
  bool pending_space = false;
  while (!s.empty()) {
    const auto d = base::DecodeRune(s);
    if (IsFlowSpace(d.rune) && !(d.rune == base::kRuneError && d.width == 1)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  if (pending_space) out.push_back(' ');
  return out;
}

// CollapseSpaces has dropped the blanks that led the next text, so the gap between two pieces is
// judged from the characters that meet. "$" and "5" join as "$5", and "x" and "%" as "x%", but
// "bold" and "word" get a space.
bool NeedsSpace(std::string_view prev, std::string_view next) {
  if (prev.empty() || next.empty()) return false;
  const char last = prev.back();
  if (last == ' ' || last == '\n' ||
      std::string_view("([{$/@#").find(last) != std::string_view::npos)
    return false;
  return std::string_view(" .,;:!?%)]}").find(next.front()) == std::string_view::npos;
}

// Collects the output text. Breaks are only noted and are written when more text follows, so the
// text neither starts nor ends with one, and a row of block tags yields a single newline.
struct TextFlow {
  std::string text;
  std::size_t budget;
  int pending_breaks = 0;

  void Break() { pending_breaks = std::max(pending_breaks, 1); }

  void Write(std::string_view raw) {
    std::string t = CollapseSpaces(raw);
    // Blank text between tags returns before pending_breaks is cleared, so the noted break still
    // applies to the next visible text.
    if (t.empty()) return;
    if (!text.empty()) {
      if (pending_breaks > 0) {
        text.append(std::min(pending_breaks, 2), '\n');
      } else if (NeedsSpace(text, t)) {
        text.push_back(' ');
      }
    }
    pending_breaks = 0;
    if (text.size() >= budget) return;
    const std::size_t room = budget - text.size();
    std::string_view out = t;
    if (out.size() > room) out = TruncateUTF8(out, room);
    text.append(out);
  }
};

bool IsSkipped(std::string_view n) {
  return n == "head" || n == "script" || n == "style" || n == "noscript" || n == "template" ||
         n == "title";
}

bool IsBlock(std::string_view n) {
  static constexpr std::string_view kBlocks[] = {
      "address", "article", "aside", "blockquote", "dd",  "div",   "dl", "dt",  "fieldset",
      "figure",  "footer",  "form",  "h1",         "h2",  "h3",    "h4", "h5",  "h6",
      "header",  "hr",      "li",    "main",       "nav", "ol",    "p",  "pre", "section",
      "table",   "tbody",   "td",    "tfoot",      "th",  "thead", "tr", "ul"};
  return std::find(std::begin(kBlocks), std::end(kBlocks), n) != std::end(kBlocks);
}

// The first href decides, even if it is unusable. The scheme comparison is case-sensitive, and a
// target over 2048 bytes or with another scheme gives the empty string, which HtmlToText takes as
// no target to write.
std::string LinkHref(const html::Token& tag) {
  for (const auto& a : tag.attrs) {
    if (a.key != "href") continue;
    const std::string_view v = base::TrimSpace(a.value);
    if (v.size() <= kMaxLinkTarget &&
        (v.starts_with("http://") || v.starts_with("https://") || v.starts_with("mailto:"))) {
      return std::string(v);
    }
    return {};
  }
  return {};
}

}  // namespace

// Looks back over at most four bytes for the lead byte of the last character and checks that the
// character ends within n; if not, n shrinks by one and the search repeats. For "a" plus a
// three-byte euro sign and n = 3, the lead byte at index 1 would end at 4, so n falls to 2 and
// then to 1, giving "a".
std::string_view TruncateUTF8(std::string_view text, std::size_t n) {
  if (n >= text.size()) return text;
  while (n > 0) {
    for (std::size_t back = 0; back < 4 && back < n; ++back) {
      const auto c = static_cast<unsigned char>(text[n - 1 - back]);
      if ((c & 0xC0) == 0x80) continue;
      const std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
      if (n - 1 - back + len <= n) return text.substr(0, n);
      break;
    }
    --n;
  }
  return {};
}

std::string HtmlToText(std::string_view content, std::size_t budget) {
  if (budget < 1) return {};
  html::Tokenizer tokenizer(content.substr(0, std::min(content.size(), kMaxHTMLInput)));
  // Depth of open skipped elements; text and tags count only at 0. A stray closing tag cannot take
  // it below 0, which would hide the rest of the document.
  int skip = 0;
  TextFlow flow{{}, budget, 0};
  std::string link_target, link_text;
  while (flow.text.size() < budget) {
    auto tok = tokenizer.Next();
    if (!tok) break;
    switch (tok->type) {
      case html::Token::kText:
        if (skip == 0) {
          if (!link_target.empty()) link_text += tok->data;
          flow.Write(tok->data);
        }
        break;
      case html::Token::kStartTag:
      case html::Token::kSelfClosingTag:
        if (IsSkipped(tok->data)) {
          // A self-closing tag has no closing tag to lower the depth again, so it must not raise
          // it.
          if (tok->type == html::Token::kStartTag) ++skip;
        } else if (skip == 0) {
          if (tok->data == "br") {
            flow.Break();
          } else if (tok->data == "a") {
            // A second opening tag before the first is closed replaces its target, and the first
            // target is not written.
            link_text.clear();
            link_target = tok->attrs.empty() ? std::string() : LinkHref(*tok);
          } else if (IsBlock(tok->data)) {
            flow.Break();
          }
        }
        break;
      case html::Token::kEndTag:
        if (IsSkipped(tok->data)) {
          if (skip > 0) --skip;
        } else if (skip == 0) {
          if (tok->data == "a") {
            if (!link_target.empty() && link_text.find(link_target) == std::string::npos) {
              flow.Write(" <" + link_target + ">");
            }
            link_text.clear();
            link_target.clear();
          } else if (IsBlock(tok->data)) {
            flow.Break();
          }
        }
        break;
      default:
        break;
    }
  }
  return std::string(base::TrimSpace(flow.text));
}

std::string SafeHeader(std::string_view text, std::size_t limit) {
  const std::string_view cut = text.substr(0, std::min(text.size(), kMaxSubjectInput));
  auto decoded = mime::DecodeHeader(cut);
  // If decoding fails, for example for an unknown charset, the raw header text is shown instead.
  const std::string source = decoded ? std::move(*decoded) : std::string(cut);
  std::string clean;
  std::string_view rest = source;
  while (!rest.empty()) {
    const auto d = base::DecodeRune(rest);
    // Unlike in the body, each invalid byte gets its own U+FFFD.
    if (d.rune == base::kRuneError && d.width == 1) {
      base::AppendRune(clean, base::kRuneError);
    } else if (d.rune != '\t' && (d.rune <= 0x1F || (d.rune >= 0x7F && d.rune <= 0x9F))) {
      // control characters never reach a subject
    } else {
      clean.append(rest.substr(0, d.width));
    }
    rest.remove_prefix(d.width);
  }
  std::string_view out = base::TrimSpace(clean);
  if (out.size() > limit) out = TruncateUTF8(out, limit);
  return std::string(out);
}

base::Result<ParsedMessage> ParseMessage(std::string_view raw, std::int64_t limit) {
  // Testing limit <= 0 first keeps a negative value from turning into a huge unsigned one in the
  // cast.
  if (limit <= 0 || raw.size() > static_cast<std::uint64_t>(limit)) {
    return base::Fail(kMessageTooLarge);
  }
  auto head = mime::ReadHeader(raw, kMaxHeaderSection, mime::SectionEnd::kEmptyLineOrEnd);
  if (!head) return base::Fail(Malformed(head.error().message()));
  ParseState state;
  // The smaller bound wins: a limit of 300000 gives a budget of 262144, a limit of 1000 gives
  // 1000.
  state.budget = std::min<std::size_t>(static_cast<std::uint64_t>(limit), kTextBudget);
  if (auto r = state.Walk(head->header, {raw.substr(head->body_offset), false}, 0); !r) {
    return base::Fail(r.error());
  }
  ParsedMessage out;
  std::string_view body = base::TrimSpace(state.plain);
  if (body.empty()) body = base::TrimSpace(state.html);
  out.text_body = std::string(body);
  out.subject = SafeHeader(head->header.Get("Subject").value_or(""), kSubjectLimit);
  out.has_html = state.has_html;
  out.attachment_count = state.attachments;
  return out;
}

}  // namespace zolmer::product::tempmail
