// Readers of request values that come straight from clients: Cookie headers, queries and form
// bodies, HTTP dates and Range headers. The first byte picks the reader; none may crash, hang or
// read out of bounds, and what every result must satisfy is checked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/cookie.h"
#include "http/date.h"
#include "http/file_server.h"
#include "http/form.h"

using namespace zolmer;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      http::Header h;
      h.Add("Cookie", in);
      for (const auto& c : http::ReadCookies(h)) {
        Check(!c.name.empty());
        for (char ch : c.value) Check(ch >= 0x20 && ch < 0x7f && ch != ';' && ch != '"');
        // A cookie read back is set again under the same name.
        Check(http::SetCookieValue({.name = c.name, .value = c.value}).starts_with(c.name + "="));
      }
      break;
    }
    case 1: {
      auto p = http::ParseQuery(in);
      Check(p.values.size() <= http::kMaxFormFields);
      // What was read encodes to a text that reads back the same pairs.
      auto again = http::ParseQuery(p.values.Encode());
      Check(!again.error.has_value());
      Check(again.values.pairs() == p.values.pairs());
      (void)http::ParseForm("POST", "application/x-www-form-urlencoded", in, in);
      break;
    }
    case 2: {
      if (auto t = http::ParseHTTPDate(in)) Check(http::ParseHTTPDate(http::HTTPDate(*t)) == *t);
      break;
    }
    case 3: {
      const std::int64_t file_size = in.size() * 37 % 100000;
      auto ranges = http::ParseByteRanges(in, file_size);
      if (ranges) {
        for (const auto& r : *ranges) {
          Check(r.start >= 0 && r.length > 0 && r.start + r.length <= file_size);
        }
      }
      break;
    }
  }
  return 0;
}
