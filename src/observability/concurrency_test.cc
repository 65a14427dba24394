// Hooks, scrapes and log lines from many threads at once (also run under ThreadSanitizer).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/log_writer.h"
#include "observability/logger.h"
#include "observability/metrics.h"
#include "observability/runtime.h"

namespace zolmer::observability {
namespace {

// Eight workers report to one runtime while two scrapers render its registry, one in each format;
// the sums at the end show whether an update was lost.
TEST(ConcurrencyTest, HooksScrapesAndLogLines) {
  auto made = Runtime::New(base::Context::Background(), "relay");
  ASSERT_TRUE(made);
  Runtime& rt = **made;
  std::atomic<int> lines{0};
  auto writer = std::make_shared<JsonLogWriter>("relay", "dev", [&](std::string_view l) {
    EXPECT_TRUE(base::JsonParse(l)) << l;
    ++lines;
    return base::Result<void>{};
  });
  // The installed function shares ownership of the writer, but the writer's output refers to the
  // local counter of lines, so it has to be taken out again before the test returns.
  base::SetLogWriter([writer](std::string_view m) { (void)writer->Write(m); });

  constexpr int kThreads = 8, kPer = 3000;
  std::atomic<bool> done{false};
  std::vector<std::thread> scrapers;
  for (int i = 0; i < 2; ++i) {
    scrapers.emplace_back([&, i] {
      while (!done.load()) {
        const auto fams = rt.registry().Gather();
        const std::string text = i == 0 ? WriteText(fams) : WriteOpenMetrics(fams);
        EXPECT_FALSE(text.empty());
      }
    });
  }
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        rt.RelayBytes(i % 2 ? "to_service" : "from_service", 3);
        rt.RelayRequest(std::to_string(200 + i % 5));
        // kPer is even, so each worker adds 1500 times 1 and 1500 times -1, and the gauge must end
        // at 0.
        rt.AgentDelta(i % 2 ? -1 : 1);
        rt.AgentRegistration(i % 3 ? "success" : "error", std::chrono::milliseconds(i % 40));
        rt.ProductAccounts("total", i);
        rt.InternalHop("tcp", "connected");
        if (i % 100 == 0) base::Logf("worker t={} i={} status=200 token=abcdefghijk", t, i);
      }
    });
  }
  for (auto& w : workers) w.join();
  // Set only after the workers are joined, so that scrapes run beside the updates to the end; the
  // scrapers loop until they see it, so it must come before their join.
  done = true;
  for (auto& s : scrapers) s.join();
  base::SetLogWriter(nullptr);

  // agents starts at -1 so that a missing gauge family fails the check for 0.
  double bytes = 0, requests = 0, registrations = 0, agents = -1, hops = 0;
  for (const auto& f : rt.registry().Gather()) {
    for (const auto& s : f.samples) {
      if (f.name == "zolmer_relay_bytes_total") bytes += s.value;
      if (f.name == "zolmer_relay_requests_total") requests += s.value;
      // The value of a histogram sample is its number of observations, so the success and error
      // series together give the number of calls.
      if (f.name == "zolmer_agent_registration_duration_seconds") registrations += s.value;
      if (f.name == "zolmer_agent_connections") agents = s.value;
      if (f.name == "zolmer_internal_hops_total") hops += s.value;
    }
  }
  EXPECT_EQ(bytes, 3.0 * kThreads * kPer);
  EXPECT_EQ(requests, double(kThreads * kPer));
  EXPECT_EQ(registrations, double(kThreads * kPer));
  EXPECT_EQ(hops, double(kThreads * kPer));
  EXPECT_EQ(agents, 0);
  // Each worker logs at i = 0, 100, ..., 2900, which is 30 lines, or 240 for all eight.
  EXPECT_EQ(lines.load(), kThreads * kPer / 100);
}

// Many threads reporting the same new label values at once create one series each and lose no
// update; a scrape running beside them sees only whole series.
TEST(MetricsRegistryTest, ConcurrentFirstReports) {
  auto f = std::make_shared<CounterFamily>("c_total", "c", Labels{}, std::vector<std::string>{"k"});
  Registry r;
  ASSERT_TRUE(r.Register(f));
  constexpr int kThreads = 8, kPer = 2000;
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done.load()) {
      for (const auto& fam : r.Gather()) {
        for (const auto& s : fam.samples) ASSERT_EQ(s.labels.size(), 1u);
      }
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      // The values run from v0 to v49 in the same order on each thread, so the threads race to
      // create the same series. Each series ends with 8 * 2000 / 50 = 320 increments.
      for (int i = 0; i < kPer; ++i) f->With({"v" + std::to_string(i % 50)}).Inc();
    });
  }
  for (auto& t : ts) t.join();
  done = true;
  scraper.join();
  auto families = r.Gather();
  ASSERT_EQ(families.size(), 1u);
  ASSERT_EQ(families[0].samples.size(), 50u);
  double total = 0;
  for (const auto& s : families[0].samples) total += s.value;
  EXPECT_EQ(total, kThreads * kPer);
}

// Lines logged from many threads through the process logger reach standard output whole, one
// JSON object each.
TEST(JsonLogWriterTest, ProcessLoggerOnManyThreads) {
  char path[] = "/tmp/zolmer-log-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Text still in the stdio buffer would otherwise be flushed into the temporary file later, as a
  // line that is not JSON.
  fflush(stdout);
  // The writer sends its lines to the descriptor itself, not through stdio, so the switch is made
  // on the descriptor, and this duplicate is what brings the real output back.
  const int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  ConfigureLogger("control", "4.5.6");
  constexpr int kThreads = 8, kPer = 200;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < kPer; ++i) {
        // The filler makes the lines long, so that two lines written into each other would show up
        // as broken JSON, and the request id is unique to each thread and step.
        base::Logf("worker t={} i={} request_id=r{}-{} {}", t, i, t, i, std::string(300, 'x'));
      }
    });
  }
  for (auto& t : ts) t.join();
  base::SetLogWriter(nullptr);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);

  std::ifstream in(path);
  std::string line;
  int count = 0;
  std::set<std::string> ids;
  while (std::getline(in, line)) {
    auto j = base::JsonParse(line);
    ASSERT_TRUE(j) << line;
    EXPECT_EQ((*j)["component"], "control");
    EXPECT_EQ((*j)["version"], "4.5.6");
    ids.insert((*j)["request_id"].get<std::string>());
    ++count;
  }
  unlink(path);
  EXPECT_EQ(count, kThreads * kPer);
  // With the count above, 1600 different ids rule out that one line was lost while another was
  // written twice.
  EXPECT_EQ(ids.size(), std::size_t(kThreads * kPer));
}

}  // namespace
}  // namespace zolmer::observability
