// The per-session and per-datagram costs of the wire protocol.
#include <benchmark/benchmark.h>

#include "net/buffer_stream.h"
#include "net/run.h"
#include "proto/datagram.h"
#include "proto/messages.h"
#include "proto/reader.h"

namespace zolmer::proto {
namespace {

Register Sample() {
  return NewRegister(
      "token-0123456789abcdef0123456789abcdef01234",
      {{"web", "127.0.0.1:3000"}, {"api", "127.0.0.1:8080"}, {"ssh", "127.0.0.1:22", true}},
      {"0.1.0", "linux", "build-host"});
}

void BM_EncodeRegister(benchmark::State& state) {
  const Register reg = Sample();
  for (auto _ : state) benchmark::DoNotOptimize(Encode(reg));
}
BENCHMARK(BM_EncodeRegister);

void BM_ReadRegister(benchmark::State& state) {
  const std::string text = Encode(Sample());
  for (auto _ : state) {
    net::BufferStream s(text);
    MessageReader reader(s);
    benchmark::DoNotOptimize(net::RunSync(reader.ReadRegister()));
  }
}
BENCHMARK(BM_ReadRegister);

void BM_DatagramRoundTrip(benchmark::State& state) {
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  std::string frames;
  {
    net::BufferStream w("");
    for (int i = 0; i < 64; ++i) (void)net::RunSync(WriteDatagram(w, payload));
    frames = w.written();
  }
  for (auto _ : state) {
    net::BufferStream r(frames);
    net::RunSync([&]() -> net::Task<int> {
      for (int i = 0; i < 64; ++i) benchmark::DoNotOptimize(co_await ReadDatagram(r));
      co_return 0;
    }());
  }
  state.SetBytesProcessed(state.iterations() * 64 * state.range(0));
}
BENCHMARK(BM_DatagramRoundTrip)->Arg(64)->Arg(1400)->Arg(65507);

}  // namespace
}  // namespace zolmer::proto

BENCHMARK_MAIN();
