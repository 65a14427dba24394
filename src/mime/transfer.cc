/*
 * Decodes base64 and quoted-printable bodies into a TransferRead that can carry both good bytes
 * and the error that followed them. The base64 decoder gathers four characters into a group and
 * turns each full group into bytes, ignoring how the input is split into lines. The
 * quoted-printable decoder works line by line, because trailing blanks and soft breaks can be
 * judged only once the line's end is known.
 */
#include "mime/transfer.h"

#include "base/encoding.h"
#include "base/quote.h"

namespace zolmer::mime {
namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

base::Error IllegalBase64(std::size_t at) {
  return base::Error::New("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

TransferRead DecodeBase64(std::string_view in, std::size_t max_out) {
  TransferRead out;
  int group[4];
  std::size_t n = 0;       // characters in the current group
  // Errors report this count, so line breaks do not shift it: in "aGVs\r\n*" the bad character is
  // at 4.
  std::size_t offset = 0;  // position among the characters that are not line breaks
  bool padded = false;     // a group with padding ended the data
  for (char c : in) {
    if (c == '\r' || c == '\n') continue;
    // The limit is tested before the character is judged, so bad input after the last wanted byte
    // goes unreported.
    if (out.data.size() >= max_out) return out;
    if (padded) {
      out.error = IllegalBase64(offset);
      return out;
    }
    if (c == '=') {
      // Padding is allowed only as the last one or two characters of a group.
      if (n < 2) {
        out.error = IllegalBase64(offset);
        return out;
      }
      group[n++] = -1;
      ++offset;
      if (n == 4) {
        if (group[2] == -1 && group[3] != -1) {
          out.error = IllegalBase64(offset - 1);
          return out;
        }
        padded = true;
        // A padded group carries one or two bytes. For "bGQ=" the values 27, 6 and 16 combine to
        // 0x6c6400, whose top two bytes are "ld"; with "==" only the top byte is kept.
        const int v = group[0] << 18 | group[1] << 12 | (group[2] < 0 ? 0 : group[2] << 6);
        out.data.push_back(static_cast<char>(v >> 16 & 0xff));
        if (group[2] >= 0) out.data.push_back(static_cast<char>(v >> 8 & 0xff));
        n = 0;
      }
      continue;
    }
    const int v = Base64Value(c);
    // Once the third place holds "=", only another "=" may follow, so "aG=s" fails at the "s".
    if (v < 0 || (n > 2 && group[2] == -1)) {
      out.error = IllegalBase64(offset);
      return out;
    }
    group[n++] = v;
    ++offset;
    if (n == 4) {
      const int w = group[0] << 18 | group[1] << 12 | group[2] << 6 | group[3];
      const char bytes[3] = {static_cast<char>(w >> 16 & 0xff), static_cast<char>(w >> 8 & 0xff),
                             static_cast<char>(w & 0xff)};
      for (char b : bytes) {
        if (out.data.size() >= max_out) return out;
        out.data.push_back(b);
      }
      n = 0;
    }
  }
  // "aGVsbG8" leaves three characters waiting in the group, which is an error only while the limit
  // still has room for more bytes.
  if (n != 0 && out.data.size() < max_out) out.error = base::kUnexpectedEOF;
  if (out.data.size() > max_out) out.data.resize(max_out);
  return out;
}

TransferRead DecodeQuotedPrintable(std::string_view in, std::size_t max_out) {
  TransferRead out;
  auto discard = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!in.empty()) {
    auto nl = in.find('\n');
    const bool has_lf = nl != std::string_view::npos;
    std::string_view whole = has_lf ? in.substr(0, nl + 1) : in;
    in.remove_prefix(whole.size());
    const bool has_crlf = whole.ends_with("\r\n");
    std::string_view line = whole;
    while (!line.empty() && discard(line.back())) line.remove_suffix(1);
    std::string_view tail;  // what the line must end with
    if (line.ends_with('=')) {
      // These are the blanks and line end trimmed from behind the "=". They decide whether it is a
      // soft break: "\r\n" is one, " \r\n" is not.
      std::string_view stripped = whole.substr(line.size());
      line.remove_suffix(1);
      // A soft line break: "=" then the line end, or "=" as the very last byte of the data.
      if (!stripped.starts_with("\n") && !stripped.starts_with("\r\n") &&
          !(stripped.empty() && !line.empty() && in.empty())) {
        out.error = base::Error::New("quotedprintable: invalid bytes after =: " +
                                     base::Quote(stripped.substr(0, 16)));
      }
    } else if (has_lf) {
      // Trimming also removed the line end, so it is kept here to be written after the text. A
      // soft break leaves tail empty, which joins the two lines.
      tail = has_crlf ? "\r\n" : "\n";
    }
    auto put = [&](char c) {
      if (out.data.size() >= max_out) return false;
      out.data.push_back(c);
      return true;
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      const auto u = static_cast<unsigned char>(c);
      if (c == '=') {
        // Both digits must lie within the trimmed line. For "=C3" hi is 12 and lo is 3, giving
        // 0xC3.
        const int hi = i + 1 < line.size() ? HexValue(line[i + 1]) : -1;
        const int lo = i + 2 < line.size() ? HexValue(line[i + 2]) : -1;
        if (hi >= 0 && lo >= 0) {
          if (!put(static_cast<char>(hi << 4 | lo))) return out;
          i += 2;
          continue;
        }
        if (i + 1 < line.size()) {  // taken literally inside a line
          if (!put('=')) return out;
          continue;
        }
        // A "=" is still last here when the line ended in "==", since only one was removed above:
        // "a==" yields "a" and this error.
        if (out.data.size() >= max_out) return out;
        out.error = base::kUnexpectedEOF;
        return out;
      }
      // Bytes from 0x80 up pass unchanged, so unescaped 8-bit text survives.
      if (c != '\t' && c != '\r' && c != '\n' && u < 0x80 && (u < ' ' || u > '~')) {
        if (out.data.size() >= max_out) return out;
        out.error = base::Error::New("quotedprintable: invalid unescaped byte 0x" +
                                     base::HexEncode(std::string(1, c)) + " in body");
        return out;
      }
      if (!put(c)) return out;
    }
    for (char c : tail) {
      if (!put(c)) return out;
    }
    // Bad bytes after "=" were noted before the line was decoded, so the text in front comes out
    // first: "x= \r\ny" gives "x" with the error, and "y" is not read.
    if (out.error) return out;
  }
  return out;
}

}  // namespace zolmer::mime
