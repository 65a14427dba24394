// A real Prometheus server scrapes the metrics endpoint on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/log_writer.h"
#include "http/testing.h"
#include "net/testing.h"
#include "observability/runtime.h"

// POSIX leaves this declaration to the program; passing it on gives the spawned server this
// process's environment.
extern char** environ;

using namespace std::chrono_literals;

namespace zolmer::observability {
namespace {

// Returns the body whatever the HTTP status, so callers must check the content. The quotes keep
// the shell from interpreting ? in a query, and url itself must not contain a single quote.
std::string Curl(const std::string& url) {
  FILE* p = popen(("curl -s --max-time 5 '" + url + "'").c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(PrometheusTest, ServerScrapesWithTokenAndOpenMetrics) {
  auto rt = Runtime::New(base::Context::Background(), "cloud");
  ASSERT_TRUE(rt);
  base::SetLogWriter(nullptr);
  std::mutex mu;
  std::vector<std::string> accepts;
  http::Handler metrics = (*rt)->MetricsHandler("prom-secret");
  // Declared after rt, mu and accepts, so it is destroyed before them; its handler uses all three,
  // the runtime through the registry pointer held by metrics.
  http::TestServer target([&](http::Request& r, http::ResponseWriter& w) -> net::Task<void> {
    {
      // The inner scope releases the lock before co_await: a suspended coroutine may resume on
      // another thread, and a mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(mu);
      accepts.emplace_back(r.header.Get("Accept"));
    }
    co_await metrics(r, w);
  });
  (*rt)->RelayRequest("200");
  (*rt)->AgentRegistration("success", 30ms);

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zolmer-prom-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "data");
  {
    // The block closes and flushes the file before the server starts and reads it. The timeout is
    // set along with the interval because Prometheus rejects a scrape timeout longer than the
    // interval.
    std::ofstream cfg(dir / "prometheus.yml");
    cfg << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
           "scrape_configs:\n  - job_name: zolmer\n    authorization:\n      type: Bearer\n"
           "      credentials: prom-secret\n    static_configs:\n      - targets: ['"
        << target.address() << "']\n";
  }
  const int web_port = net::FreePort();
  const std::string web = "127.0.0.1:" + std::to_string(web_port);
  std::vector<std::string> args = {"prometheus",
                                   "--config.file=" + (dir / "prometheus.yml").string(),
                                   "--storage.tsdb.path=" + (dir / "data").string(),
                                   "--web.listen-address=" + web, "--log.level=warn"};
  // The pointers refer to the strings in args, which must stay unchanged until the spawn; the list
  // ends with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, "prometheus", nullptr, nullptr, argv.data(), environ), 0);

  base::Json up;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto j = base::JsonParse(Curl("http://" + web + "/api/v1/targets"));
    if (j && j->contains("data")) {
      for (const auto& t : (*j)["data"]["activeTargets"]) {
        if (t.value("health", "") == "up") up = t;
      }
    }
    if (!up.is_null()) break;
    std::this_thread::sleep_for(200ms);
  }
  base::Json query;
  // A healthy target does not yet mean its samples can be queried, so this polls again, within
  // what is left of the same 60 s.
  while (!up.is_null() && std::chrono::steady_clock::now() < deadline) {
    auto j = base::JsonParse(Curl("http://" + web + "/api/v1/query?query=zolmer_build_info"));
    if (j && j->value("status", "") == "success" && !(*j)["data"]["result"].empty()) {
      query = *j;
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  // Stopping the server and deleting its directory come before the assertions, since a failed
  // ASSERT returns at once. waitpid makes sure the server has stopped writing before its files go.
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::filesystem::remove_all(dir);

  ASSERT_FALSE(up.is_null()) << "the target never came up";
  // The default "x" makes a missing lastError fail as well.
  EXPECT_EQ(up.value("lastError", "x"), "");
  ASSERT_FALSE(query.is_null()) << "zolmer_build_info never answered";
  const auto& metric = query["data"]["result"][0]["metric"];
  EXPECT_EQ(metric.value("component", ""), "cloud");
  // Holds while ZOLMER_REGION is unset or empty in the test's environment.
  EXPECT_EQ(metric.value("region", ""), "local");
  EXPECT_EQ(query["data"]["result"][0]["value"][1], "1");
  std::lock_guard lock(mu);
  ASSERT_FALSE(accepts.empty());
  EXPECT_TRUE(accepts[0].starts_with("application/openmetrics-text")) << accepts[0];
}

}  // namespace
}  // namespace zolmer::observability
