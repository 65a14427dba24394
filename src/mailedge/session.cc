/*
 * Carries the mail transactions of SMTP sessions to the bridge and writes the edge's log records.
 * A session remembers the sender and the declared size from Mail, asks the bridge to admit the
 * address in Rcpt, and hands the whole message over in Data. An empty optional means accepted; a
 * reply means refused and is sent to the client. The bridge's blocking calls run through
 * net::Blocking, so the coroutine is suspended meanwhile.
 */
#include "mailedge/session.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "net/blocking.h"

namespace zolmer::mailedge {
namespace {

// An empty value is quoted so that it shows as a value and not as a bare "key=". An equals sign is
// quoted because it would look like another pair, and bytes from 0x7F up are too, which takes in
// all non-ASCII text.
bool NeedsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == '"' || b == '=' || b >= 0x7F) return true;
  }
  return false;
}

class EdgeSession : public smtp::Session {
 public:
  // Keeps a reference to the settings inside EdgeBackend, so the backend must outlive its
  // sessions.
  explicit EdgeSession(const SessionSettings& settings) : settings_(settings) {}

  net::Task<std::optional<smtp::Reply>> Mail(std::string sender,
                                             std::int64_t declared_size) override {
    Reset();
    sender_ = std::string(base::TrimSpace(sender));
    declared_bytes_ = declared_size;
    co_return std::nullopt;
  }

  net::Task<std::optional<smtp::Reply>> Rcpt(std::string recipient) override {
    std::string address = base::ToLowerASCII(base::TrimSpace(recipient));
    const std::string suffix = "@" + settings_.domain;
    if (address.size() <= suffix.size() || !address.ends_with(suffix) ||
        std::count(address.begin(), address.end(), '@') != 1) {
      co_return smtp::Permanent(550, 1, 1, "recipient address rejected");
    }
    Bridge* bridge = settings_.bridge;
    const std::int64_t size = declared_bytes_;
    // The lambda may refer to the local address because this coroutine stays suspended, with its
    // locals alive, until the call is done.
    auto refused =
        co_await net::Blocking([bridge, &address, size] { return bridge->Admit(address, size); });
    if (refused) {
      // Refusals by the bridge are logged; the address and size checks made here answer without a
      // record.
      ObserveFailure(*refused);
      co_return refused;
    }
    // Stored only once admitted, so a refused address never reaches Ingest. A later admitted one
    // replaces it.
    recipient_ = std::move(address);
    co_return std::nullopt;
  }

  net::Task<std::optional<smtp::Reply>> Data(base::Result<std::string> content) override {
    if (!content) co_return smtp::Temporary(451, 3, 0, "could not read message");
    // The declared size is only the client's word, so the real one is checked here before the
    // bridge is called.
    if (static_cast<std::int64_t>(content->size()) > settings_.max_message_bytes) {
      co_return smtp::Permanent(552, 3, 4, "Maximum message size exceeded");
    }
    Bridge* bridge = settings_.bridge;
    auto refused = co_await net::Blocking(
        [bridge, this, &content] { return bridge->Ingest(sender_, recipient_, *content); });
    if (refused) {
      ObserveFailure(*refused);
      co_return refused;
    }
    LogRecord("INFO", "mail accepted",
              {{"bytes", std::to_string(content->size())}, {"result", "delivered"}});
    co_return std::nullopt;
  }

  void Reset() override {
    sender_.clear();
    recipient_.clear();
    declared_bytes_ = 0;
  }

  void Logout() override {}

 private:
  const SessionSettings& settings_;
  std::string sender_;
  std::string recipient_;
  std::int64_t declared_bytes_ = 0;
};

}  // namespace

// Two attributes give a line such as "INFO mail accepted bytes=512 result=delivered". Keys are
// written as they are; only values are quoted.
void LogRecord(std::string_view level, std::string_view message,
               const std::vector<std::pair<std::string_view, std::string>>& attrs) {
  std::string line = fmt::format("{} {}", level, message);
  for (const auto& [key, value] : attrs) {
    line += fmt::format(" {}={}", key, NeedsQuoting(value) ? base::Quote(value) : value);
  }
  base::LogLine(line);
}

void ObserveFailure(const smtp::Reply& reply) {
  if (reply.code >= 400 && reply.code <= 499) {
    LogRecord("WARN", "mail rejected",
              {{"result", "temporary"}, {"smtp_code", std::to_string(reply.code)}});
  } else {
    LogRecord("INFO", "mail rejected",
              {{"result", "permanent"}, {"smtp_code", std::to_string(reply.code)}});
  }
}

std::unique_ptr<smtp::Session> EdgeBackend::NewSession() {
  return std::make_unique<EdgeSession>(settings_);
}

}  // namespace zolmer::mailedge
