// The verification code and the links that a stored message shows, computed on every display.

#include <re2/re2.h>

#include <algorithm>

#include "base/strings.h"
#include "product/tempmail/tempmail.h"

namespace zolmer::product::tempmail {
namespace {

constexpr std::size_t kCodeWindow = 48;
constexpr std::size_t kMaxLink = 2048;
constexpr std::size_t kMaxLinks = 8;

const RE2& AnchorPattern() {
  static const RE2 re(
      "(?i)\\b(?:verification|confirmation|security|login|sign[- ]?in|one[- ]?time|single[- "
      "]?use)?\\s*\\b(?:code|otp|pin|passcode|token|2fa)\\b(?:\\s+is)?\\b");
  return re;
}

const RE2& CodePattern() {
  static const RE2 re("\\b(\\d{4,8}|[A-Z0-9]{6,10})\\b");
  return re;
}

const RE2& LinkPattern() {
  static const RE2 re("https?://[^\\s<>\"'`]+");
  return re;
}

// Every match of re within text[from, to), leftmost first and without overlaps. The rest of
// text stays the context of \b, so a word that runs on past `to` does not end there.
template <typename Fn>
void EachMatch(const RE2& re, std::string_view text, Fn&& fn, std::size_t from = 0,
               std::size_t to = std::string_view::npos) {
  to = std::min(to, text.size());
  std::size_t pos = from;
  re2::StringPiece m;
  while (pos <= to &&
         re.Match(re2::StringPiece(text.data(), text.size()), pos, to, RE2::UNANCHORED, &m, 1)) {
    const std::size_t begin = m.data() - text.data();
    const std::size_t end = begin + m.size();
    if (!fn(begin, end)) return;
    pos = end > begin ? end : end + 1;
  }
}

bool PlausibleCode(std::string_view c) {
  if (std::none_of(c.begin(), c.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return false;
  }
  return !(c.size() == 4 && c >= "1900" && c <= "2099");  // a year
}

// The first plausible code within text[from, to).
std::string FirstCode(std::string_view text, std::size_t from = 0,
                      std::size_t to = std::string_view::npos) {
  std::string found;
  EachMatch(
      CodePattern(), text,
      [&](std::size_t b, std::size_t e) {
        if (!PlausibleCode(text.substr(b, e - b))) return true;
        found = std::string(text.substr(b, e - b));
        return false;
      },
      from, to);
  return found;
}

std::string AnchoredCode(std::string_view text) {
  std::string found;
  EachMatch(AnchorPattern(), text, [&](std::size_t, std::size_t e) {
    // Searched in the whole text: a code that the window's end cuts through is not a code.
    found = FirstCode(text, e, e + std::min(kCodeWindow, text.size() - e));
    return found.empty();
  });
  return found;
}

std::string StandaloneCode(std::string_view text) {
  for (std::string_view line : base::Split(text, "\n")) {
    line = base::TrimSpace(line);
    if (line.empty() || line.size() > 10) continue;
    if (FirstCode(line) == line) return std::string(line);
  }
  return {};
}

}  // namespace

std::string Message::VerificationCode() const {
  if (auto c = AnchoredCode(subject); !c.empty()) return c;
  if (auto c = AnchoredCode(text_body); !c.empty()) return c;
  return StandaloneCode(text_body);
}

std::vector<std::string> Message::Links() const {
  std::vector<std::string> links;
  const std::string_view text = text_body;
  EachMatch(LinkPattern(), text, [&](std::size_t b, std::size_t e) {
    std::string_view link = text.substr(b, e - b);
    while (!link.empty() &&
           std::string_view(".,;:!?)]}>\"'").find(link.back()) != std::string_view::npos) {
      link.remove_suffix(1);
    }
    if (link.size() > kMaxLink) return true;
    if (std::find(links.begin(), links.end(), link) != links.end()) return true;
    links.emplace_back(link);
    return links.size() < kMaxLinks;
  });
  return links;
}

}  // namespace zolmer::product::tempmail
