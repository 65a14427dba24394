// Raw messages from anyone on the internet: parse them under a generous limit, then run the
// extraction and the JSON form on whatever the parse produced.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "product/tempmail/parse.h"
#include "product/tempmail/tempmail.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zolmer::product::tempmail;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  // The first byte picks the limit, so the budget paths below and above the text budget run too.
  const std::int64_t limit = size > 0 && data[0] % 2 == 0 ? 1 << 20 : 4096;
  auto parsed = ParseMessage(raw, limit);
  Message m;
  if (parsed) {
    m.subject = parsed->subject;
    m.text_body = parsed->text_body;
    m.has_html = parsed->has_html;
    m.attachment_count = parsed->attachment_count;
  } else {
    // Extraction and JSON must also hold up on text that never went through the parser.
    m.subject = std::string(raw.substr(0, 512));
    m.text_body = std::string(raw);
  }
  m.envelope_sender = std::string(raw.substr(0, 64));
  (void)m.VerificationCode();
  (void)m.Links();
  (void)zolmer::base::JsonEncode(m.ToJson());
  (void)HtmlToText(raw, 4096);
  return 0;
}
