#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/notifications/mail_address.h"

namespace zolmer::platform::notifications {

// Template ids of the product's mail.
inline constexpr std::string_view kVerifyEmailTemplate = "identity.verify_email";
inline constexpr std::string_view kResetPasswordTemplate = "identity.reset_password";

struct Rendered {
  std::string subject;
  std::string body;
};

// The subject and body of a template, filled with data["url"] (empty when absent). An unknown
// template gives the subject "Zolmer notification" and the url as the whole body.
Rendered RenderMessage(std::string_view template_id,
                       const std::map<std::string, std::string>& data);

// The message text: From, To, Subject, MIME-Version and Content-Type header lines, an empty line,
// the body and a final CR LF. Line breaks in the subject are replaced by blanks so that it stays
// one header line.
std::string BuildMessage(const MailAddress& from, const MailAddress& to, std::string_view subject,
                         std::string_view body);

// The DATA form of a message: every line end (LF, CR LF or a lone CR) becomes CR LF, a dot that
// begins a line is doubled, and the terminating ".\r\n" follows (after a CR LF when the text does
// not end with one).
std::string DotStuff(std::string_view message);

}  // namespace zolmer::platform::notifications
