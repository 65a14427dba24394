#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zolmer::platform::notifications {

// One RFC 5322 mailbox: an optional display name and the bare address.
struct MailAddress {
  std::string name;     // decoded display name (RFC 2047 words in utf-8, iso-8859-1, us-ascii)
  std::string address;  // local@domain, the local part unquoted

  friend bool operator==(const MailAddress&, const MailAddress&) = default;
};

// Reads exactly one mailbox: "local@domain", "Name <local@domain>", "local@domain (Name)", or a
// group holding one mailbox. Errors read "mail: ...".
base::Result<MailAddress> ParseAddress(std::string_view text);

// The canonical header form: "<local@domain>" with the local part quoted when it is not a
// dot-atom, preceded by the display name quoted (printable ASCII) or as RFC 2047 encoded words.
// The result never contains a line break, whatever the name holds.
std::string FormatAddress(const MailAddress& a);

// The address part alone, as MAIL FROM and RCPT TO carry it (local part quoted when needed).
std::string FormatBareAddress(const MailAddress& a);

}  // namespace zolmer::platform::notifications
