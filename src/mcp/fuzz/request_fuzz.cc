// The server's reading of request lines from the agent and of answers from the control plane.
// The input is one request line, then a NUL byte, then the body every control-plane call gets
// back. No input may crash or hang, and every reply is one line of valid JSON with the fixed
// members.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/utf8.h"
#include "mcp/client.h"
#include "mcp/json_text.h"
#include "mcp/server.h"
#include "mcp/tools.h"

using namespace zolmer;

namespace {

class Canned final : public mcp::ControlPlane {
 public:
  explicit Canned(std::string_view body) : body_(body) {}
  base::Result<std::string> API(const base::Context&, std::string_view, std::string_view,
                                const std::optional<std::string>&) override {
    return std::string(body_);
  }
  base::Result<std::string> Mail(const base::Context& ctx, std::string_view m, std::string_view p,
                                 const std::optional<std::string>& b) override {
    return API(ctx, m, p, b);
  }

 private:
  std::string_view body_;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = in.find('\0');
  const std::string_view line = in.substr(0, nul);
  const std::string_view body = nul == std::string_view::npos ? "" : in.substr(nul + 1);
  // The wait tool would poll for real time; every other tool answers at once.
  if (line.find("wait") != std::string_view::npos) return 0;

  Canned plane(body);
  std::string out;
  mcp::Server server(
      plane,
      [&](std::string_view reply) -> base::Result<void> {
        out.append(reply);
        return {};
      },
      [](std::string_view) -> base::Result<void> { return {}; });
  server.HandleLine(base::Context::Background(), line);
  for (std::size_t start = 0; start < out.size();) {
    const std::size_t nl = out.find('\n', start);
    Check(nl != std::string::npos);
    const std::string_view text = std::string_view(out).substr(start, nl - start);
    // An id is echoed as written, so an escaped surrogate without its other half (valid JSON
    // that the strict parser refuses) may come back; the reader's own parser takes it.
    Check(base::ValidUTF8(text));
    auto reply = mcp::ParseJson(text);
    Check(reply && reply->is_object() && reply->contains("jsonrpc") && reply->contains("id"));
    Check(reply->contains("result") != reply->contains("error"));
    start = nl + 1;
  }
  if (auto members = mcp::ObjectMembers(line)) {
    for (const auto& m : *members) {
      Check(mcp::ParseJson(mcp::CompactJson(m.raw)).has_value());
      // A string member reads the same by the quick path as by the parser.
      if (auto parsed = mcp::ParseJson(m.raw); parsed && parsed->is_string())
        Check(mcp::StringValue(m.raw) == parsed->get<std::string>());
    }
  }
  // Strings are written exactly as the serialiser writes them.
  std::string quoted;
  mcp::AppendJsonString(quoted, body);
  Check(quoted == base::JsonEncode(base::OrderedJson(std::string(body))));
  if (auto text = mcp::AnswerText(body)) Check(mcp::ParseJson(*text).has_value());
  return 0;
}
