#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zolmer::mime {

// What a content transfer decoder produced: the bytes decoded before it stopped, and the error
// it met on the way, as a reader reports it once the good bytes before it have been read.
struct TransferRead {
  std::string data;
  std::optional<base::Error> error;
};

// Standard base64 with "=" padding; line breaks ("\r", "\n") are skipped, anything else outside
// the alphabet, data after the padding and a final incomplete group are errors. Decoding stops
// once max_out bytes are out, and an error beyond that point is never reached.
TransferRead DecodeBase64(std::string_view in, std::size_t max_out);

// Quoted-printable (RFC 2045) as mail software writes it in practice: "=XX" in either case,
// "=" before a line end is a soft break (also the very last byte), trailing blanks of a line are
// dropped, a "=" not followed by two hexadecimal digits within a line is taken literally, and
// bare "\r" and "\n" pass. Other control bytes, or bytes after a soft-break "=", are errors.
// Stops at max_out bytes as DecodeBase64 does.
TransferRead DecodeQuotedPrintable(std::string_view in, std::size_t max_out);

}  // namespace zolmer::mime
