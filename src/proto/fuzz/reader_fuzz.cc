// The relay's reader of what an agent sends before and after it is authorized: one Register on
// the first stream, then Heartbeat messages on later streams. The first input byte picks how the
// rest arrives (chunk size); the reader takes a Register and then heartbeats until the input
// fails. Nothing may crash, hang, or buffer beyond the message limit, and every message read
// must survive being written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/buffer_stream.h"
#include "net/run.h"
#include "proto/messages.h"
#include "proto/reader.h"

using namespace zolmer;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string_view WithoutNewline(const std::string& line) {
  std::string_view v = line;
  if (!v.empty() && v.back() == '\n') v.remove_suffix(1);
  return v;
}

net::Task<void> ReadAll(std::string input, std::size_t chunk) {
  net::BufferStream stream(std::move(input), chunk);
  proto::MessageReader reader(stream);
  auto reg = co_await reader.ReadRegister();
  if (reg) {
    (void)proto::ValidateRegister(*reg);
    auto again = proto::DecodeRegister(WithoutNewline(proto::Encode(*reg)));
    Check(again.has_value() && *again == *reg);
  }
  for (int i = 0; i < 64; ++i) {
    auto hb = co_await reader.ReadHeartbeat();
    if (!hb) break;
    auto again = proto::DecodeHeartbeat(WithoutNewline(proto::Encode(*hb)));
    Check(again.has_value() && *again == *hb);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::size_t kChunks[] = {1, 2, 3, 7, 64, 1000, 16384, SIZE_MAX};
  const std::size_t chunk = kChunks[data[0] % 8];
  net::RunSync(ReadAll(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), chunk));
  return 0;
}
