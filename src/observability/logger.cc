#include "observability/logger.h"

#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>

#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/syserror.h"
#include "base/time.h"
#include "base/utf8.h"

namespace zolmer::observability {
namespace {

const RE2& RedactionPattern() {
  static const RE2 re("(?i)(bearer\\s+|token[=: ]+|zolmer_)[A-Za-z0-9._~+/-]{8,}");
  return re;
}

// The words of a text between runs of white space, as Unicode defines it.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, w] = base::DecodeRune(s.substr(i));
    const bool space = base::IsSpace(r);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += w;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view TrimQuotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

}  // namespace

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
  const std::string message = Redact(base::TrimSpace(raw));
  // std::map orders the members by key, as the line requires.
  std::map<std::string, base::OrderedJson> members;
  members["timestamp"] = std::string(timestamp);
  members["level"] = "info";
  members["component"] = component_;
  members["version"] = version_;
  members["region"] = region_;
  members["message"] = message;
  for (std::string_view word : Fields(message)) {
    const std::size_t eq = word.find('=');
    if (eq == std::string_view::npos || eq + 1 == word.size()) continue;
    const std::string_view key = word.substr(0, eq);
    const std::string_view value = TrimQuotes(word.substr(eq + 1));
    if (key == "path" || key == "method" || key == "relay_id" || key == "account_id" ||
        key == "request_id" || key == "connection_id") {
      members[std::string(key)] = std::string(value);
    } else if (key == "status" || key == "duration_ms") {
      if (auto n = base::ParseInt(value, 10, 64)) members[std::string(key)] = *n;
    }
  }
  base::OrderedJson object = base::OrderedJson::object();
  for (auto& [k, v] : members) object[k] = std::move(v);
  std::string line = base::JsonEncode(object);
  line.push_back('\n');
  return line;
}

base::Result<std::size_t> JsonLogWriter::Write(std::string_view line) {
  const std::string encoded = Encode(line, base::FormatRFC3339Nano(base::Now()));
  std::lock_guard lock(mu_);
  if (auto ok = out_(encoded); !ok) return base::Fail(ok.error());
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
