#include "observability/logger.h"

#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include "base/env.h"
#include "base/log.h"
#include "base/log_writer.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/syserror.h"
#include "base/time.h"
#include "base/utf8.h"

namespace zolmer::observability {
namespace {

// The most a thread keeps of its line buffer between lines.
constexpr std::size_t kKeptBuffer = 16 * 1024;

const RE2& RedactionPattern() {
  // "bearer" and "token" in any case; the key prefix only as keys are written, in lower case, so
  // that the names of the ZOLMER_ variables stay readable in the lines that tell how to set them.
  static const RE2 re("((?i:bearer\\s+|token[=: ]+)|zolmer_)[A-Za-z0-9._~+/-]{8,}");
  return re;
}

// ASCII white space at once; other bytes by their code point.
bool SpaceAt(std::string_view s, std::size_t i, std::size_t& width) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    width = 1;
    return c == ' ' || (c >= '\t' && c <= '\r');
  }
  auto [r, w] = base::DecodeRune(s.substr(i));
  width = w;
  return base::IsSpace(r);
}

// Calls fn with each word of a text between runs of white space, as Unicode defines it.
template <typename Fn>
void ForEachField(std::string_view s, Fn fn) {
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0, w = 1; i < s.size(); i += w) {
    const bool space = SpaceAt(s, i, w);
    if (space && start != std::string_view::npos) {
      fn(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
  }
  if (start != std::string_view::npos) fn(s.substr(start));
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

// Whether the redaction pattern may match: the text holds "bearer" or "token" in any ASCII case,
// the key prefix, or any byte outside ASCII (the pattern folds case as Unicode does, where the
// Kelvin sign is a "k"). Most lines hold none, and this look is far cheaper than the pattern.
bool MayHoldCredential(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) return true;
    const char c = static_cast<char>(b | 0x20);
    const std::string_view rest = s.substr(i);
    if (c == 'b' && HasPrefixFold(rest, "bearer")) return true;
    if (c == 't' && HasPrefixFold(rest, "token")) return true;
    if (b == 'z' && rest.starts_with("zolmer_")) return true;
  }
  return false;
}

std::string_view TrimQuotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

// How many bytes one replacement character stands for at the start of s, which does not begin
// with a valid UTF-8 sequence: the lead byte and the continuation bytes that still fit it, so that
// a cut-off sequence becomes one replacement, as the JSON encoder writes it.
std::size_t InvalidPrefix(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  std::size_t n = 1;
  for (int k = 0; k < need && n < s.size(); ++k, ++n) {
    const auto b = static_cast<unsigned char>(s[n]);
    if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xBF)) break;
  }
  return n;
}

// Whether a byte is written into a JSON string as it is.
constexpr bool PlainJsonByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // A run of bytes that stand for themselves goes in at once.
    std::size_t run = i;
    while (run < s.size() && PlainJsonByte(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      auto [r, w] = base::DecodeRune(s.substr(i));
      if (r == base::kRuneError && w == 1) {
        out.append("\xEF\xBF\xBD");
        i += InvalidPrefix(s.substr(i));
        continue;
      } else if (r == 0x2028 || r == 0x2029) {
        out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
      } else {
        out.append(s.substr(i, w));
      }
      i += w;
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '<':
      case '>':
      case '&':
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

std::string Redact(std::string_view text) {
  const RE2& re = RedactionPattern();
  std::string out;
  std::size_t pos = 0;
  re2::StringPiece match;
  while (pos <= text.size() && re.Match(re2::StringPiece(text.data(), text.size()), pos,
                                        text.size(), RE2::UNANCHORED, &match, 1)) {
    const std::size_t begin = match.data() - text.data();
    out.append(text.substr(pos, begin - pos));
    std::string_view m(match.data(), match.size());
    if (std::size_t sp = m.find(' '); sp != std::string_view::npos) {
      out.append(m.substr(0, sp));
      out.append(" [redacted]");
    } else if (std::size_t eq = m.find('='); eq != std::string_view::npos) {
      out.append(m.substr(0, eq));
      out.append("=[redacted]");
    } else if (std::size_t colon = m.find(':'); colon != std::string_view::npos) {
      out.append(m.substr(0, colon));
      out.append(":[redacted]");
    } else {
      out.append("[redacted]");
    }
    pos = begin + m.size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

JsonLogWriter::JsonLogWriter(std::string component, std::string version, Output out)
    : component_(std::move(component)), version_(std::move(version)), out_(std::move(out)) {
  region_ = base::Getenv("ZOLMER_REGION");
  if (region_.empty()) region_ = "local";
  if (!out_) out_ = WriteStdoutChecked;
}

std::string JsonLogWriter::Encode(std::string_view raw, std::string_view timestamp) const {
  std::string line;
  EncodeInto(line, raw, timestamp);
  return line;
}

void JsonLogWriter::EncodeInto(std::string& line, std::string_view raw,
                               std::string_view timestamp) const {
  std::string_view message = base::TrimSpace(raw);
  std::string redacted;
  if (MayHoldCredential(message)) {
    redacted = Redact(message);
    message = redacted;
  }
  std::optional<std::string_view> path, method, relay_id, account_id, request_id, connection_id;
  std::optional<std::int64_t> status, duration_ms;
  ForEachField(message, [&](std::string_view word) {
    const std::size_t eq = word.find('=');
    if (eq == std::string_view::npos || eq + 1 == word.size()) return;
    const std::string_view key = word.substr(0, eq);
    const std::string_view value = TrimQuotes(word.substr(eq + 1));
    if (key == "path") {
      path = value;
    } else if (key == "method") {
      method = value;
    } else if (key == "relay_id") {
      relay_id = value;
    } else if (key == "account_id") {
      account_id = value;
    } else if (key == "request_id") {
      request_id = value;
    } else if (key == "connection_id") {
      connection_id = value;
    } else if (key == "status" || key == "duration_ms") {
      if (auto n = base::ParseInt(value, 10, 64)) (key == "status" ? status : duration_ms) = *n;
    }
  });
  // Members in the byte order of their keys, the order a JSON encoder gives a sorted map.
  line.reserve(line.size() + 160 + 2 * message.size());
  char sep = '{';
  auto text = [&](std::string_view key, const std::optional<std::string_view>& v) {
    if (!v) return;
    line.push_back(sep);
    sep = ',';
    AppendJsonString(line, key);
    line.push_back(':');
    AppendJsonString(line, *v);
  };
  auto number = [&](std::string_view key, const std::optional<std::int64_t>& v) {
    if (!v) return;
    line.push_back(sep);
    sep = ',';
    AppendJsonString(line, key);
    line.push_back(':');
    char digits[24];
    const int n = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(*v));
    line.append(digits, static_cast<std::size_t>(n));
  };
  text("account_id", account_id);
  text("component", component_);
  text("connection_id", connection_id);
  number("duration_ms", duration_ms);
  text("level", "info");
  text("message", message);
  text("method", method);
  text("path", path);
  text("region", region_);
  text("relay_id", relay_id);
  text("request_id", request_id);
  number("status", status);
  text("timestamp", timestamp);
  text("version", version_);
  line += "}\n";
}

base::Result<std::size_t> JsonLogWriter::Write(std::string_view line) {
  // One buffer per thread, grown to the longest line and reused for every line after it.
  thread_local std::string encoded;
  encoded.clear();
  EncodeInto(encoded, line, base::FormatRFC3339Nano(base::Now()));
  std::lock_guard lock(mu_);
  auto ok = out_(encoded);
  // A line far longer than the usual leaves no large buffer behind.
  if (encoded.capacity() > kKeptBuffer) std::string().swap(encoded);
  if (!ok) return base::Fail(ok.error());
  return line.size();
}

base::Result<void> WriteStdoutChecked(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromCode(std::error_code(errno, std::system_category())));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void ConfigureLogger(std::string_view component, std::string_view version) {
  auto writer = std::make_shared<JsonLogWriter>(std::string(component), std::string(version));
  // A line that cannot be written is dropped; there is nowhere left to report it.
  base::SetLogWriter([writer](std::string_view message) { (void)writer->Write(message); });
}

}  // namespace zolmer::observability
