#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace zolmer::platform::notifications {

// One notification mail: a template filled with data, to one recipient.
struct Message {
  std::string account_id;  // the workspace concerned, may be empty
  std::string to;          // the recipient address
  std::string template_id;
  std::map<std::string, std::string> data;  // the templates read "url"

  friend bool operator==(const Message&, const Message&) = default;
};

// Sends notification mail. Send blocks until the relay accepted the message or refused it: call it
// from the blocking pool or a plain thread.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual base::Result<void> Send(const base::Context& ctx, const Message& message) = 0;
};

extern const base::Error kNotConfigured;  // "notifications: SMTP is not configured"

// A sender whose every Send fails with kNotConfigured, for when no relay is configured.
std::shared_ptr<Sender> UnavailableSender();

}  // namespace zolmer::platform::notifications
