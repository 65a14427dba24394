#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mailedge/smtp.h"

namespace zolmer::mailedge {

// Bridge is the control plane as the SMTP sessions see it. Its calls block (they are HTTP
// exchanges bounded by the bridge timeout), so sessions run them on the blocking pool.
class Bridge {
 public:
  virtual ~Bridge() = default;
  // Whether the recipient may receive a message of the declared size; a reply to send when not.
  virtual std::optional<smtp::Reply> Admit(const std::string& recipient,
                                           std::int64_t declared_size) = 0;
  // Hands the message over; a reply to send when the control plane did not take it.
  virtual std::optional<smtp::Reply> Ingest(const std::string& sender, const std::string& recipient,
                                            const std::string& message) = 0;
};

// Writes one record of the edge's log: "LEVEL message key=value ..." after the date and time, on
// standard error. Values with blanks, quotes or control bytes are quoted.
void LogRecord(std::string_view level, std::string_view message,
               const std::vector<std::pair<std::string_view, std::string>>& attrs = {});

// Logs a refusal of the bridge: WARN with result "temporary" for a 4xx reply, INFO with result
// "permanent" otherwise.
void ObserveFailure(const smtp::Reply& reply);

struct SessionSettings {
  std::string domain;  // trimmed, lower case
  std::int64_t max_message_bytes = 0;
  Bridge* bridge = nullptr;
};

// Backend makes the edge's sessions: one recipient per transaction, admitted and delivered over
// the bridge.
class EdgeBackend : public smtp::Backend {
 public:
  explicit EdgeBackend(SessionSettings settings) : settings_(std::move(settings)) {}
  std::unique_ptr<smtp::Session> NewSession() override;

 private:
  SessionSettings settings_;
};

}  // namespace zolmer::mailedge
