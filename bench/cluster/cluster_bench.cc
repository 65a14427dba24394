// Requests per second through a cluster of two relays that share one memory store: a request
// sent to the relay that holds the agent's session (served locally), and one sent to the other
// relay (one extra leg: it hops to the holder over HTTP), with the directory called on the
// blocking pool (as a database is) and inline (the memory store). Both relays run in this process
// on loopback, with the real agent executable and a small local service.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "account/memstore.h"
#include "http/server.h"
#include "net/tcp.h"
#include "relay/cluster.h"
#include "relay/command.h"
#include "relay/hosted/authorizer.h"
#include "relay/relay.h"

extern char** environ;

namespace zolmer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr char kToken[] = "bench-cluster-token-0123456789abcdef";
constexpr char kHost[] = "api-acme.localhost";

// An HTTP server on a loopback port with its own threads.
class LoopbackServer {
 public:
  explicit LoopbackServer(http::Handler handler, int threads = 2) : work_(io_.get_executor()) {
    listener_ = std::move(net::ListenTCP(io_.get_executor(), "127.0.0.1:0").value());
    server_ = http::Server::New(std::move(handler));
    asio::co_spawn(io_, server_->Serve(*listener_), asio::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~LoopbackServer() {
    asio::co_spawn(io_, server_->Shutdown(1s), asio::use_future).get();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  int port() const {
    const std::string a = listener_->Address();
    return std::stoi(a.substr(a.rfind(':') + 1));
  }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::unique_ptr<net::Listener> listener_;
  std::shared_ptr<http::Server> server_;
  std::vector<std::thread> threads_;
};

// The server listens first, so that the relay's internal URL can name its port; the relay
// outlives the server's threads, and the handler belongs to the server.
struct ClusterRelay {
  std::optional<relay::Relay> relay;
  std::unique_ptr<LoopbackServer> server;
  ClusterRelay(const std::string& id, const std::shared_ptr<account::MemStore>& store,
               bool inline_directory = false) {
    auto handler = std::make_shared<http::Handler>();
    server = std::make_unique<LoopbackServer>(
        [handler](http::Request& r, http::ResponseWriter& w) { return (*handler)(r, w); });
    relay.emplace(relay::RelayDeps{
        .base_domain = "localhost",
        .authorizer = relay::hosted::NewAccountAuthorizer(store),
        .cluster = {.directory = store,
                    .relay_id = id,
                    .internal_url = "http://127.0.0.1:" + std::to_string(server->port()),
                    .token = kToken,
                    .directory_never_blocks = inline_directory},
    });
    *handler = relay::BehindProxyHandler(*relay, "", "");
  }
};

struct Cluster {
  std::shared_ptr<account::MemStore> store = account::NewMemStore();
  std::unique_ptr<LoopbackServer> origin;
  std::unique_ptr<ClusterRelay> a, a_inline, b;
  std::filesystem::path dir;
  pid_t agent = -1;

  Cluster() {
    origin = std::make_unique<LoopbackServer>(
        [](http::Request&, http::ResponseWriter& w) -> net::Task<void> {
          w.header().Set("Content-Type", "text/plain");
          w.header().Set("Content-Length", "3");
          (void)co_await w.Write("ok\n");
        });
    a = std::make_unique<ClusterRelay>("relay-a", store);
    a_inline = std::make_unique<ClusterRelay>("relay-c", store, true);
    b = std::make_unique<ClusterRelay>("relay-b", store);
    auto acct = store->CreateAccount("bench@example.com", "acme", "pro").value();
    const std::string key = store->IssueKey(acct.id, "bench", "agent", {}).value().raw;
    std::string tmpl = (std::filesystem::temp_directory_path() / "cluster-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a scratch dir");
    dir = tmpl;
    const std::string relay_url = "ws://127.0.0.1:" + std::to_string(b->server->port());
    const std::string route = "api=127.0.0.1:" + std::to_string(origin->port());
    const std::string config = (dir / "agent.json").string();
    std::vector<std::string> args = {ZOLMER_BINARY, "agent", "-relay", relay_url,
                                     "-transport",  "ws",    "-token", key,
                                     "-route",      route,   "-c",     config};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "agent.log").c_str(), O_WRONLY | O_CREAT,
                                     0600);
    if (posix_spawn(&agent, ZOLMER_BINARY, &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start the agent");
    }
    posix_spawn_file_actions_destroy(&actions);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (true) {
      auto l = store->Lookup("api-acme", base::Now());
      if (l && l->has_value() && (*l)->relay_id == "relay-b") break;
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("the agent did not register; see " + (dir / "agent.log").string());
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Cluster() {
    if (agent > 0) {
      ::kill(agent, SIGTERM);
      ::waitpid(agent, nullptr, 0);
    }
    a.reset();
    a_inline.reset();
    b.reset();
    origin.reset();
    std::filesystem::remove_all(dir);
  }
};

Cluster& TheCluster() {
  static Cluster c;
  return c;
}

// One kept-alive client connection that sends GETs and reads whole responses.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect failed");
    }
    request_ = std::string("GET / HTTP/1.1\r\nHost: ") + kHost + "\r\n\r\n";
  }
  ~Client() { ::close(fd_); }

  // The status of one exchange; 0 when the connection broke.
  int Get() {
    if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request_.size())) {
      return 0;
    }
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return 0;
    }
    const int status = std::atoi(buf_.c_str() + 9);
    std::size_t length = 0;
    const auto cl = buf_.find("Content-Length: ");
    if (cl != std::string::npos && cl < head_end)
      length = std::strtoul(buf_.c_str() + cl + 16, nullptr, 10);
    const std::size_t total = head_end + 4 + length;
    while (buf_.size() < total) {
      if (!Fill()) return 0;
    }
    buf_.erase(0, total);
    return status;
  }

 private:
  bool Fill() {
    char tmp[16384];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string request_;
  std::string buf_;
};

void Run(benchmark::State& state, int port) {
  Client client(port);
  std::int64_t failed = 0;
  for (auto _ : state) {
    if (client.Get() != 200) ++failed;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = static_cast<double>(failed);
}

// Sent to the relay whose agent session holds the name.
void BM_ServedLocally(benchmark::State& state) { Run(state, TheCluster().b->server->port()); }
// Sent to another relay, which looks the name up in the directory (on the blocking pool, as for
// a database) and forwards the request to the holder.
void BM_HopsToOwningRelay(benchmark::State& state) { Run(state, TheCluster().a->server->port()); }
// The same through a relay that calls the memory directory inline.
void BM_HopsToOwningRelayInlineDirectory(benchmark::State& state) {
  Run(state, TheCluster().a_inline->server->port());
}

BENCHMARK(BM_ServedLocally)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3);
BENCHMARK(BM_HopsToOwningRelay)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3);
BENCHMARK(BM_HopsToOwningRelayInlineDirectory)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace zolmer
BENCHMARK_MAIN();
