// The SMTP server's readers of client input: command lines, MAIL and RCPT paths with their
// parameters, BDAT sizes, and a whole dialogue run over an in-memory connection. The first byte
// picks the reader. None may crash, hang or read out of bounds, and what a result promises is
// checked.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mailedge/smtp.h"
#include "net/memory_pipe.h"

using namespace zolmer;
using namespace zolmer::mailedge;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Takes every transaction and checks what the server hands over.
class AcceptingSession : public smtp::Session {
 public:
  net::Task<std::optional<smtp::Reply>> Mail(std::string sender, std::int64_t size) override {
    Check(smtp::PrintableASCIIPath(sender));
    Check(size >= 0 && size <= kMax);
    co_return std::nullopt;
  }
  net::Task<std::optional<smtp::Reply>> Rcpt(std::string recipient) override {
    Check(!recipient.empty() && smtp::PrintableASCIIPath(recipient));
    co_return std::nullopt;
  }
  net::Task<std::optional<smtp::Reply>> Data(base::Result<std::string> content) override {
    if (content) Check(content->size() <= kMax + 1);
    co_return std::nullopt;
  }
  void Reset() override {}
  void Logout() override {}
  static constexpr std::int64_t kMax = 64;
};

class AcceptingBackend : public smtp::Backend {
 public:
  std::unique_ptr<smtp::Session> NewSession() override {
    return std::make_unique<AcceptingSession>();
  }
};

boost::asio::awaitable<void> Feed(std::unique_ptr<net::Stream> client, std::string input) {
  co_await client->Write(input);
  co_await client->CloseWrite();
  char buf[4096];
  while (co_await client->ReadSome(buf)) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto cmd = smtp::ParseCommand(in);
      for (char c : cmd.verb) Check(!(c >= 'a' && c <= 'z') && c != ' ' && c != '\t');
      break;
    }
    case 1: {
      if (auto p = smtp::ParsePathArgument("FROM", in)) {
        Check(p->path.find('>') == std::string::npos && p->path.find('<') == std::string::npos);
        for (const auto& [key, value] : p->params) Check(!key.empty());
      }
      break;
    }
    case 2: {
      if (auto b = smtp::ParseBdatArgument(in)) Check(b->size <= 9999999999999999999ULL);
      break;
    }
    case 3: {
      AcceptingBackend backend;
      smtp::Server server({.domain = "mx.example.test",
                           .max_message_bytes = AcceptingSession::kMax,
                           .max_line_bytes = 200},
                          backend);
      boost::asio::io_context io;
      auto [client, conn] = net::MemoryPipe();
      boost::asio::co_spawn(io, server.ServeConn(std::move(conn)), boost::asio::detached);
      boost::asio::co_spawn(io, Feed(std::move(client), in), boost::asio::detached);
      io.run();
      break;
    }
  }
  return 0;
}
