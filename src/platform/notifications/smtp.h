#pragma once

#include <memory>
#include <string>

#include "base/duration.h"
#include "platform/notifications/sender.h"

namespace zolmer::platform::notifications {

extern const base::Error kHostRequired;  // "notifications: SMTP host is required"
extern const base::Error kNoStartTLS;    // "notifications: SMTP server does not advertise STARTTLS"

// SMTP sends each message over its own connection to a submission relay, always over TLS: from
// the first byte on port 465, after a mandatory STARTTLS on any other port. Credentials go only
// over TLS. Each failure names its step ("notifications: SMTP recipient: 550 ...").
class SMTP : public Sender {
 public:
  std::string address;   // relay host and port
  std::string username;  // PLAIN authentication; empty means none
  std::string password;
  std::string from;  // the sender address, optionally with a display name

  // Certificate authorities (PEM) to trust for the relay in place of the system's.
  std::string root_cas_pem;
  // Time for connecting (and, on port 465, the TLS handshake).
  base::Duration connect_timeout = std::chrono::seconds(10);
  // Time for the whole conversation when the caller's context has no deadline.
  base::Duration timeout = std::chrono::seconds(30);

  base::Result<void> Send(const base::Context& ctx, const Message& message) override;
};

// The sender the environment configures: an SMTP sender from ZOLMER_SMTP_ADDR and
// ZOLMER_SMTP_FROM (both trimmed, both required), ZOLMER_SMTP_USER and ZOLMER_SMTP_PASSWORD
// (taken as they are); UnavailableSender() when either of the first two is empty.
std::shared_ptr<Sender> FromEnvironment();

}  // namespace zolmer::platform::notifications
