/*
 * Turns a template id and its data into mail text, and that text into the bytes sent after DATA.
 * RenderMessage supplies the subject and body that BuildMessage places under the headers, and
 * DotStuff then prepares the whole text for the wire. The functions keep no state.
 */
#include "platform/notifications/message.h"

namespace zolmer::platform::notifications {

Rendered RenderMessage(std::string_view template_id,
                       const std::map<std::string, std::string>& data) {
  auto it = data.find("url");
  const std::string url = it == data.end() ? std::string() : it->second;
  if (template_id == kVerifyEmailTemplate) {
    return {"Verify your Zolmer email", "Verify your email by opening this one-time link:\n\n" +
                                            url + "\n\nThe link expires in 24 hours."};
  }
  if (template_id == kResetPasswordTemplate) {
    return {"Reset your Zolmer password",
            "Reset your password by opening this one-time link:\n\n" + url +
                "\n\nThe link expires in one hour. If you did not request this, ignore this "
                "message."};
  }
  return {"Zolmer notification", url};
}

std::string BuildMessage(const MailAddress& from, const MailAddress& to, std::string_view subject,
                         std::string_view body) {
  std::string one_line(subject);
  for (char& c : one_line) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  std::string out;
  out.reserve(body.size() + 256);
  // FormatAddress never yields a line break, so a display name cannot add header lines.
  out += "From: " + FormatAddress(from) + "\r\n";
  out += "To: " + FormatAddress(to) + "\r\n";
  out += "Subject: " + one_line + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=UTF-8\r\n";
  out += "\r\n";
  // The body keeps its own line ends here; DotStuff makes them CR LF later.
  out += body;
  out += "\r\n";
  return out;
}

std::string DotStuff(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 16 + 8);
  // The first character of the text also begins a line, so a leading dot is doubled: ".hidden"
  // becomes "..hidden".
  bool line_start = true;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\r' || c == '\n') {
      // A lone CR counts as a line end too: some servers read it as one, and a dot after it
      // must not end the message early on them.
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      out += "\r\n";
      line_start = true;
      continue;
    }
    if (line_start && c == '.') out.push_back('.');
    out.push_back(c);
    line_start = false;
  }
  // The final dot must stand on its own line, so an unfinished last line is closed first.
  if (!line_start) out += "\r\n";
  out += ".\r\n";
  return out;
}

}  // namespace zolmer::platform::notifications
