// Tool calls through `zolmer mcp` against a running `zolmer cloud`, beside the same API request
// made directly with libcurl in the same run: calls per second and the median latency of
// zolmer_list_tunnels and of GET /api/v1/tunnels.
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWarmup = 50;
constexpr int kCalls = 3000;  // per mode
constexpr int kRounds = 10;

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Child {
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // the child's standard output
};

// Starts the program with extra environment entries; stdio as asked (pipes or inherited).
Child Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, bool pipes) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  Child c;
  int to[2], from[2];
  if (pipes) {
    if (::pipe(to) != 0 || ::pipe(from) != 0) std::abort();
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    posix_spawn_file_actions_addclose(&fa, to[1]);
    posix_spawn_file_actions_addclose(&fa, from[0]);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
    std::fprintf(stderr, "mcp_bench: cannot start %s\n", argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  if (pipes) {
    ::close(to[0]);
    ::close(from[1]);
    c.in = to[1];
    c.out = from[0];
  }
  return c;
}

std::size_t Collect(char* data, std::size_t size, std::size_t n, void* body) {
  static_cast<std::string*>(body)->append(data, size * n);
  return size * n;
}

struct Figures {
  double per_second;
  double p50_ms;
};

Figures Summarise(std::vector<double> ms, double total_s) {
  std::sort(ms.begin(), ms.end());
  return {static_cast<double>(ms.size()) / total_s, ms[ms.size() / 2]};
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  // ZOLMER_BIN names another build of the executable, to compare two builds in one sitting.
  const char* other = std::getenv("ZOLMER_BIN");
  const std::string zolmer = other != nullptr && *other != '\0' ? other : ZOLMER_BINARY;
  char dir_template[] = "/tmp/mcp-bench-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const int port = FreePort();
  // The control plane answers on its base host; other hosts go to the relay.
  const std::string base = "http://localhost:" + std::to_string(port);
  Child cloud =
      Spawn({zolmer, "cloud", "-addr", "127.0.0.1:" + std::to_string(port), "-domain", "localhost"},
            {"ZOLMER_DEV_SEED=1", "ZOLMER_DEV_SEED_PASSWORD=bench seed password",
             "ZOLMER_DEV_SEED_KEY_FILE=" + dir + "/key", "DATABASE_URL=", "ZOLMER_LOG_LEVEL=error"},
            false);
  std::string key;
  for (int i = 0; i < 600 && key.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(dir + "/key");
    std::getline(in, key);
  }
  if (key.empty()) {
    std::fprintf(stderr, "mcp_bench: zolmer cloud did not write its development key\n");
    ::kill(cloud.pid, SIGTERM);
    return 1;
  }

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  std::string body;
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + key).c_str());
  headers = curl_slist_append(headers, "Accept: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, (base + "/api/v1/tunnels").c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // As zolmer mcp does: no signal handler installed and restored around every request.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The listener may take a moment after the key file appears.
  long status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    body.clear();
    if (curl_easy_perform(curl) == CURLE_OK)
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (status != 200) {
    std::fprintf(stderr, "mcp_bench: GET /api/v1/tunnels answered %ld: %s\n", status, body.c_str());
    ::kill(cloud.pid, SIGTERM);
    return 1;
  }

  Child mcp = Spawn({zolmer, "mcp", "-url", base, "-token", key},
                    {"XDG_CONFIG_HOME=" + dir + "/xdg"}, true);
  std::string pending;
  int next_id = 0;
  auto call = [&] {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(next_id++) +
           R"(,"method":"tools/call","params":{"name":"zolmer_list_tunnels"}})"
           "\n";
  };
  // The next reply line, or "" when the server ended.
  auto reply = [&]() -> std::string {
    char buf[1 << 16];
    std::size_t nl;
    while ((nl = pending.find('\n')) == std::string::npos) {
      const ssize_t n = ::read(mcp.out, buf, sizeof buf);
      if (n <= 0) return "";
      pending.append(buf, static_cast<std::size_t>(n));
    }
    std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    return line;
  };
  auto ms_since = [](Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };

  // The direct requests: one libcurl handle, its connection reused.
  auto direct_call = [&]() -> bool {
    body.clear();
    return curl_easy_perform(curl) == CURLE_OK;
  };
  // One tool call at a time: the agent waits for each reply before it sends the next request.
  auto mcp_call = [&]() -> bool {
    const std::string line = call();
    if (::write(mcp.in, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return false;
    const std::string r = reply();
    if (r.empty() || r.find("\"isError\"") != std::string::npos) {
      std::fprintf(stderr, "mcp_bench: the tool failed: %s\n", r.c_str());
      return false;
    }
    return true;
  };
  for (int i = 0; i < kWarmup; ++i) {
    if (!direct_call() || !mcp_call()) return 1;
  }

  // The machine may be shared: the modes take turns in rounds, so load falls on all of them.
  std::vector<double> direct, through;
  double direct_s = 0, through_s = 0, queued_s = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < kCalls / kRounds; ++i) {
      const auto t0 = Clock::now();
      if (!direct_call()) {
        std::fprintf(stderr, "mcp_bench: direct request failed\n");
        return 1;
      }
      direct.push_back(ms_since(t0));
    }
    direct_s += ms_since(start) / 1000;

    start = Clock::now();
    for (int i = 0; i < kCalls / kRounds; ++i) {
      const auto t0 = Clock::now();
      if (!mcp_call()) return 1;
      through.push_back(ms_since(t0));
    }
    through_s += ms_since(start) / 1000;

    // Requests written ahead: the server still runs them one after another, but never waits
    // for the agent, so this is the rate of the server's own path.
    start = Clock::now();
    std::string batch;
    for (int i = 0; i < kCalls / kRounds; ++i) batch += call();
    std::thread writer([&] {
      std::string_view rest = batch;
      while (!rest.empty()) {
        const ssize_t n = ::write(mcp.in, rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    });
    int answered = 0;
    while (answered < kCalls / kRounds && !reply().empty()) ++answered;
    writer.join();
    queued_s += ms_since(start) / 1000;
    if (answered < kCalls / kRounds) {
      std::fprintf(stderr, "mcp_bench: zolmer mcp ended early\n");
      return 1;
    }
  }
  ::close(mcp.in);
  // The server's own processor time per call: steadier on a shared machine than latency.
  rusage usage{};
  ::wait4(mcp.pid, nullptr, 0, &usage);
  const auto per_call_us = [](const timeval& t) {
    return (1e6 * static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec)) /
           (kWarmup + 2 * kCalls);
  };
  const double user_us = per_call_us(usage.ru_utime), system_us = per_call_us(usage.ru_stime);
  ::kill(cloud.pid, SIGTERM);
  ::waitpid(cloud.pid, nullptr, 0);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  std::system(("rm -rf '" + dir + "'").c_str());

  const Figures d = Summarise(direct, direct_s);
  const Figures m = Summarise(through, through_s);
  std::printf("%-36s %10s %10s\n", "", "calls/s", "p50 ms");
  std::printf("%-36s %10.0f %10.3f\n", "GET /api/v1/tunnels (libcurl)", d.per_second, d.p50_ms);
  std::printf("%-36s %10.0f %10.3f\n", "zolmer_list_tunnels (zolmer mcp)", m.per_second, m.p50_ms);
  const double queued = static_cast<double>(kCalls) / queued_s;
  std::printf("%-36s %10.0f %10s\n", "zolmer_list_tunnels, written ahead", queued, "-");
  std::printf(
      "mcp / direct: %.2fx one call at a time, %.2fx written ahead (target: at least "
      "0.80x); %d calls each\n",
      m.per_second / d.per_second, queued / d.per_second, kCalls);
  std::printf("zolmer mcp processor time a call: %.1f us user, %.1f us system\n", user_us,
              system_us);
  return 0;
}
