/*
 * Parses the text of a single mail address into a display name and a bare address, and formats
 * such a pair for a mail header. ParseAddress limits the length and hands the text to a Parser,
 * whose methods each consume what they recognise from the front of one shared view. That makes
 * their order matter: a method that tries one form must restore the view before another form is
 * tried. Formatting goes the other way, quoting a plain ASCII name and turning other names into
 * RFC 2047 encoded words.
 */
#include "platform/notifications/mail_address.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/encoding.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "mime/rfc2047.h"

namespace zolmer::platform::notifications {
namespace {

// Longer input is no address anyone configures or registers, and would not fit a header line.
constexpr std::size_t kMaxAddress = 2048;

// Anything beyond ASCII counts as visible, which is what lets UTF-8 names and addresses through.
bool IsVchar(char32_t r) { return (r >= '!' && r <= '~') || r >= 0x80; }
bool IsWSP(char32_t r) { return r == ' ' || r == '\t'; }
bool IsQtext(char32_t r) { return r != '\\' && r != '"' && IsVchar(r); }

// dot admits '.', and permissive admits the specials that people write in unquoted names, as in
// "Doe, John <a@b>". The characters < > " and : are refused in both modes because Phrase has to
// stop at them.
bool IsAtext(char32_t r, bool dot, bool permissive) {
  switch (r) {
    case '.':
      return dot;
    case '(':
    case ')':
    case '[':
    case ']':
    case ';':
    case '@':
    case '\\':
    case ',':
      return permissive;
    case '<':
    case '>':
    case '"':
    case ':':
      return false;
    default:
      return IsVchar(r);
  }
}

// kRuneError can also be a properly encoded character in the text, but that is wider than one
// byte. Width 1 marks a byte that did not decode.
bool InvalidAt(std::string_view s) {
  const auto d = base::DecodeRune(s);
  return d.rune == base::kRuneError && d.width == 1;
}

// Borrows the escaping of base::Quote and swaps its outer double quotes for single ones.
std::string QuoteRune(char32_t r) {
  std::string text;
  base::AppendRune(text, r);
  std::string q = base::Quote(text);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

using mime::DecodeWord;
using Decoded = mime::DecodedWord;

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // A group is accepted if it holds exactly one mailbox: "Team: a@b;" gives a@b, and the group's
  // name is dropped. Only comments and spaces may follow the address.
  base::Result<MailAddress> ParseSingle() {
    auto list = ParseMailbox(true);
    if (!list) return base::Fail(list.error());
    if (!SkipCFWS()) return base::Fail("mail: misformatted parenthetical comment");
    if (!s_.empty()) return base::Fail("mail: expected single address, got " + base::Quote(s_));
    if (list->empty()) return base::Fail("mail: empty group");
    if (list->size() > 1) return base::Fail("mail: group with multiple addresses");
    return std::move(list->front());
  }

 private:
  // Reads one mailbox, or a whole group if handle_group is set. GroupList passes false for the
  // members, so groups cannot nest.
  base::Result<std::vector<MailAddress>> ParseMailbox(bool handle_group) {
    SkipSpace();
    if (s_.empty()) return base::Fail("mail: no address");
    // The stricter addr-spec first, then the name-addr form.
    if (auto spec = AddrSpec()) {
      std::string name;
      SkipSpace();
      // In the older form "a@b (Ann)" the name is in the comment after the address. Without this
      // step SkipCFWS would discard it.
      if (!s_.empty() && s_[0] == '(') {
        auto comment = DisplayNameComment();
        if (!comment) return base::Fail(comment.error());
        name = std::move(*comment);
      }
      return std::vector<MailAddress>{{std::move(name), std::move(*spec)}};
    }
    std::string name;
    // With '<' up front there is no name to read, and Phrase would fail for want of a word.
    if (s_.empty() || s_[0] != '<') {
      auto phrase = Phrase();
      if (!phrase) return base::Fail(phrase.error());
      name = std::move(*phrase);
    }
    SkipSpace();
    if (handle_group && Consume(':')) return GroupList();
    if (!Consume('<')) {
      // Decides only which error to report. "ann" could be an address that lacks its '@'; "Ann
      // Lee" contains a space, so it is taken for a name without an address.
      bool atext = true;
      for (std::string_view rest = name; !rest.empty();) {
        const auto d = base::DecodeRune(rest);
        if (!IsAtext(d.rune, true, false)) {
          atext = false;
          break;
        }
        rest.remove_prefix(d.width);
      }
      if (atext) return base::Fail("mail: missing '@' or angle-addr");
      return base::Fail("mail: no angle-addr");
    }
    auto spec = AddrSpec();
    if (!spec) return base::Fail(spec.error());
    // No space is skipped before '>', so "<a@b >" is refused.
    if (!Consume('>')) return base::Fail("mail: unclosed angle-addr");
    return std::vector<MailAddress>{{std::move(name), std::move(*spec)}};
  }

  // Runs after the ':' was consumed and reads mailboxes separated by commas up to ';'. A group
  // without members is valid here; ParseSingle is what refuses it.
  base::Result<std::vector<MailAddress>> GroupList() {
    std::vector<MailAddress> group;
    SkipSpace();
    if (Consume(';')) {
      SkipCFWS();
      return group;
    }
    while (true) {
      SkipSpace();
      auto one = ParseMailbox(false);
      if (!one) return base::Fail(one.error());
      group.insert(group.end(), one->begin(), one->end());
      if (!SkipCFWS()) return base::Fail("mail: misformatted parenthetical comment");
      if (Consume(';')) {
        SkipCFWS();
        return group;
      }
      if (!Consume(',')) return base::Fail("mail: expected comma");
    }
  }

  // local@domain; on failure the input is left where it was.
  base::Result<std::string> AddrSpec() {
    const std::string_view saved = s_;
    auto fail = [&](base::Error e) {
      s_ = saved;
      return base::Fail(std::move(e));
    };
    SkipSpace();
    if (s_.empty()) return fail(base::Error::New("mail: no addr-spec"));
    base::Result<std::string> local;
    if (s_[0] == '"') {
      local = QuotedString();
      if (local && local->empty()) {
        local = base::Fail("mail: empty quoted string in addr-spec");
      }
    } else {
      // Strict mode: dots may stand only between other characters, and specials end the atom. The
      // '@' must follow at once, without a space.
      local = Atom(true, false);
    }
    if (!local) return fail(local.error());
    if (!Consume('@')) return fail(base::Error::New("mail: missing @ in addr-spec"));
    SkipSpace();
    if (s_.empty()) return fail(base::Error::New("mail: no domain in addr-spec"));
    // A domain literal in square brackets fails here, since '[' is not allowed in a strict atom.
    auto domain = Atom(true, false);
    if (!domain) return fail(domain.error());
    // The local part is stored without its quotes, so "a b"@c becomes a b@c. FormatBareAddress
    // puts quotes back where they are needed.
    return *local + "@" + *domain;
  }

  // Collects words until one cannot be read, normally at '<' or ':'. The error that ends the loop
  // counts only if no word came before it; otherwise ParseMailbox judges what follows.
  base::Result<std::string> Phrase() {
    std::vector<std::string> words;
    bool prev_encoded = false;
    std::optional<base::Error> err;
    while (true) {
      SkipSpace();
      if (s_.empty()) break;
      std::string word;
      bool encoded = false;
      if (s_[0] == '"') {
        auto q = QuotedString();
        if (!q) {
          err = q.error();
          break;
        }
        word = std::move(*q);
      } else {
        // A dot-atom with specials, more permissive than the grammar.
        auto atom = Atom(true, true);
        if (!atom) {
          err = atom.error();
          break;
        }
        Decoded d = DecodeWord(*atom);
        if (d.error) {
          err = d.error;
          break;
        }
        word = std::move(d.text);
        encoded = d.encoded;
      }
      // Spaces between two adjacent encoded words are not part of the text, so the pieces are
      // joined directly. This also restores a long name that EncodeWords had to split. words
      // cannot be empty here, because prev_encoded is set only after a word was stored.
      if (prev_encoded && encoded) {
        words.back() += word;
      } else {
        words.push_back(std::move(word));
      }
      prev_encoded = encoded;
    }
    if (err && words.empty()) return base::Fail("mail: missing word in phrase: " + err->message());
    std::string phrase;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i > 0) phrase.push_back(' ');
      phrase += words[i];
    }
    return phrase;
  }

  // The caller has already seen the opening quote at s_[0]. Input is consumed only when the
  // closing quote is found, and the result has neither the quotes nor the escaping backslashes:
  // "a\"b" yields a"b.
  base::Result<std::string> QuotedString() {
    std::size_t i = 1;  // past the opening quote
    std::string out;
    bool escaped = false;
    while (true) {
      const std::string_view rest = s_.substr(i);
      if (rest.empty()) return base::Fail("mail: unclosed quoted-string");
      if (InvalidAt(rest))
        return base::Fail("mail: invalid utf-8 in quoted-string: " + base::Quote(s_));
      const auto d = base::DecodeRune(rest);
      if (escaped) {
        if (!IsVchar(d.rune) && !IsWSP(d.rune)) {
          return base::Fail("mail: bad character in quoted-string: " + QuoteRune(d.rune));
        }
        out.append(rest.substr(0, d.width));
        escaped = false;
      } else if (IsQtext(d.rune) || IsWSP(d.rune)) {
        out.append(rest.substr(0, d.width));
      } else if (d.rune == '"') {
        s_.remove_prefix(i + 1);
        return out;
      } else if (d.rune == '\\') {
        escaped = true;
      } else {
        return base::Fail("mail: bad character in quoted-string: " + QuoteRune(d.rune));
      }
      i += d.width;
    }
  }

  // Takes the longest run of allowed characters and stops in front of the first other one. The dot
  // rules apply only in strict mode, so "J." is fine in a name while "a..b" is refused in an
  // address. By then the atom is already consumed, which is why AddrSpec restores the input
  // itself.
  base::Result<std::string> Atom(bool dot, bool permissive) {
    std::size_t i = 0;
    while (i < s_.size()) {
      const std::string_view rest = s_.substr(i);
      if (InvalidAt(rest)) return base::Fail("mail: invalid utf-8 in address: " + base::Quote(s_));
      const auto d = base::DecodeRune(rest);
      if (!IsAtext(d.rune, dot, permissive)) break;
      i += d.width;
    }
    if (i == 0) return base::Fail("mail: invalid string");
    std::string atom(s_.substr(0, i));
    s_.remove_prefix(i);
    if (!permissive) {
      if (atom.front() == '.') return base::Fail("mail: leading dot in atom");
      if (atom.find("..") != std::string::npos) return base::Fail("mail: double dot in atom");
      if (atom.back() == '.') return base::Fail("mail: trailing dot in atom");
    }
    return atom;
  }

  // Splits the comment at spaces and tabs, decodes each word on its own and joins them with single
  // spaces, so "(Ann   Lee)" gives "Ann Lee".
  base::Result<std::string> DisplayNameComment() {
    Consume('(');
    auto comment = Comment();
    if (!comment) return base::Fail("mail: misformatted parenthetical comment");
    std::vector<std::string> words;
    std::string cur;
    for (char c : *comment) {
      if (c == ' ' || c == '\t') {
        if (!cur.empty()) words.push_back(std::move(cur));
        // A moved-from string has an unspecified value, so it must be cleared before reuse.
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    if (!cur.empty()) words.push_back(std::move(cur));
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
      Decoded d = DecodeWord(words[i]);
      if (d.error) return base::Fail(*d.error);
      if (i > 0) out.push_back(' ');
      out += d.text;
    }
    return out;
  }

  // The text of a comment whose "(" was consumed, up to its matching ")"; nothing when unclosed.
  std::optional<std::string> Comment() {
    int depth = 1;
    std::string out;
    while (!s_.empty() && depth > 0) {
      // A backslash is dropped and the character after it is taken as text, so an escaped
      // parenthesis leaves the depth alone.
      if (s_[0] == '\\' && s_.size() > 1) {
        s_.remove_prefix(1);
      } else if (s_[0] == '(') {
        ++depth;
      } else if (s_[0] == ')') {
        --depth;
      }
      // The final ")" brings the depth to 0 and is left out, while inner pairs are kept: "a(b)c)"
      // gives "a(b)c".
      if (depth > 0) out.push_back(s_[0]);
      s_.remove_prefix(1);
    }
    if (depth != 0) return std::nullopt;
    return out;
  }

  // Skips spaces and any number of comments. It returns false only for an unclosed comment, and by
  // then the rest of the input is used up.
  bool SkipCFWS() {
    SkipSpace();
    while (Consume('(')) {
      if (!Comment()) return false;
      SkipSpace();
    }
    return true;
  }

  void SkipSpace() {
    while (!s_.empty() && (s_[0] == ' ' || s_[0] == '\t')) s_.remove_prefix(1);
  }

  bool Consume(char c) {
    if (s_.empty() || s_[0] != c) return false;
    s_.remove_prefix(1);
    return true;
  }

  // The input not yet consumed. It is a view, so the caller's text must outlive the parser.
  std::string_view s_;
};

// Quotes and backslashes get a backslash in front. Control characters are dropped, so a line break
// in a name cannot start a new header line. A byte that does not decode is written as kRuneError.
std::string QuoteString(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const auto d = base::DecodeRune(s);
    const char32_t r = (d.rune == base::kRuneError && d.width == 1) ? base::kRuneError : d.rune;
    if (IsQtext(r) || IsWSP(r)) {
      base::AppendRune(out, r);
    } else if (IsVchar(r)) {
      out.push_back('\\');
      base::AppendRune(out, r);
    }
    s.remove_prefix(d.width);
  }
  out.push_back('"');
  return out;
}

constexpr std::size_t kMaxEncodedWord = 75;
// 75 - 10 - 2 = 63 characters are left for the content. EncodeWords writes the charset in lower
// case, which has the same length.
constexpr std::size_t kMaxWordContent =
    kMaxEncodedWord - std::string_view("=?UTF-8?q?").size() - std::string_view("?=").size();
// Base64 turns 3 bytes into 4 characters, so 63 / 4 * 3 = 45 bytes fit, giving 60 characters.
constexpr std::size_t kMaxBase64Input = kMaxWordContent / 4 * 3;

// A space becomes '_', so a real '_' must be written in hex, as must the delimiters '=' and '?'. A
// two-byte character such as é becomes =C3=A9.
void AppendQ(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char b : bytes) {
    if (b == ' ') {
      out.push_back('_');
    } else if (b >= '!' && b <= '~' && b != '=' && b != '?' && b != '_') {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back('=');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
}

// RFC 2047 words of at most 75 characters, split between characters, never inside one.
std::string EncodeWords(std::string_view s, char scheme) {
  const std::string open = std::string("=?utf-8?") + scheme + "?";
  std::string out = open;
  // Closes the current word and opens the next. Readers ignore the space between two encoded
  // words, so it adds nothing to the name.
  auto split = [&] { out += "?= " + open; };
  if (scheme == 'b') {
    // Counts the padded length: 45 bytes give 60 characters and fit, while 46 give 64 and must be
    // split.
    if ((s.size() + 2) / 3 * 4 <= kMaxWordContent) {
      out += base::Base64Encode(s);
    } else {
      std::size_t start = 0;
      std::size_t len = 0;
      for (std::size_t i = 0; i < s.size();) {
        const std::size_t w = base::DecodeRune(s.substr(i)).width;
        // Cuts before a character that would pass the limit. With 44 bytes gathered and a two-byte
        // character next, the word ends at 44.
        if (len + w > kMaxBase64Input) {
          out += base::Base64Encode(s.substr(start, i - start));
          split();
          start = i;
          len = 0;
        }
        len += w;
        i += w;
      }
      // A split happens only with a character still to come, so this last piece is not empty after
      // one.
      out += base::Base64Encode(s.substr(start));
    }
  } else {
    std::size_t len = 0;
    for (std::size_t i = 0; i < s.size();) {
      const auto b = static_cast<unsigned char>(s[i]);
      std::size_t w = 1;
      std::size_t enc = 1;
      // Must agree with what AppendQ writes, or len would drift from the real length: one
      // character for a plain byte or a space, three for every other byte. An é therefore costs 6.
      if (!(b >= ' ' && b <= '~' && b != '=' && b != '?' && b != '_')) {
        w = base::DecodeRune(s.substr(i)).width;
        enc = 3 * w;
      }
      // The cost of the whole character is tested before it is written, which keeps its bytes in
      // one word.
      if (len + enc > kMaxWordContent) {
        split();
        len = 0;
      }
      AppendQ(out, s.substr(i, w));
      len += enc;
      i += w;
    }
  }
  out += "?=";
  return out;
}

}  // namespace

base::Result<MailAddress> ParseAddress(std::string_view text) {
  if (text.size() > kMaxAddress) return base::Fail("mail: address too long");
  return Parser(text).ParseSingle();
}

std::string FormatBareAddress(const MailAddress& a) {
  // The last '@' is the separator, because a local part that was quoted may contain one itself.
  const auto at = a.address.rfind('@');
  std::string_view local = a.address;
  std::string_view domain;
  if (at != std::string::npos) {
    local = std::string_view(a.address).substr(0, at);
    domain = std::string_view(a.address).substr(at + 1);
  }
  bool quote = false;
  for (std::size_t i = 0; i < local.size();) {
    const auto d = base::DecodeRune(local.substr(i));
    const char32_t r = (d.rune == base::kRuneError && d.width == 1) ? base::kRuneError : d.rune;
    if (!IsAtext(r, false, false)) {
      // A dot is fine between atext characters.
      if (!(r == '.' && i > 0 && local[i - 1] != '.' && i < local.size() - 1)) {
        quote = true;
        break;
      }
    }
    i += d.width;
  }
  return (quote ? QuoteString(local) : std::string(local)) + "@" + std::string(domain);
}

std::string FormatAddress(const MailAddress& a) {
  const std::string bracketed = "<" + FormatBareAddress(a) + ">";
  if (a.name.empty()) return bracketed;
  bool printable = true;
  for (std::string_view rest = a.name; !rest.empty();) {
    const auto d = base::DecodeRune(rest);
    const char32_t r = (d.rune == base::kRuneError && d.width == 1) ? base::kRuneError : d.rune;
    // Either a control character or one beyond ASCII rules out the quoted form.
    if ((!IsVchar(r) && !IsWSP(r)) || r >= 0x80) {
      printable = false;
      break;
    }
    rest.remove_prefix(d.width);
  }
  if (printable) return QuoteString(a.name) + " " + bracketed;
  // Quotes, parentheses and the like may not appear in a Q-encoded word of a display name.
  const bool special = a.name.find_first_of("\"#$%&'(),.:;<>@[]^`{|}~") != std::string::npos;
  // The name Jörg becomes =?utf-8?q?J=C3=B6rg?=, whereas Jörg (IT) is written in base64 because of
  // its parentheses.
  return EncodeWords(a.name, special ? 'b' : 'q') + " " + bracketed;
}

}  // namespace zolmer::platform::notifications
