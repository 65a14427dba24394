#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zolmer::observability {

// Label name/value pairs in the order they are written.
using Labels = std::vector<std::pair<std::string, std::string>>;

enum class MetricType { kCounter, kGauge, kHistogram };

// One series as read at a scrape.
struct Sample {
  Labels labels;  // constant labels first, then the variable ones
  double value = 0;
  // Histograms only: cumulative counts per upper bound (the last one +Inf), and the sum.
  std::vector<std::uint64_t> cumulative;
  double sum = 0;
};

// One family as read at a scrape.
struct FamilySnapshot {
  std::string name;
  std::string help;
  MetricType type = MetricType::kGauge;
  std::vector<double> bounds;  // histograms: finite upper bounds, ascending
  std::vector<Sample> samples;
};

// Anything the registry can read at a scrape: a family, or a collector of several.
class Collector {
 public:
  virtual ~Collector() = default;
  // The names of the families this collector produces, checked for duplicates at registration.
  virtual std::vector<std::string> Names() const = 0;
  virtual void Collect(std::vector<FamilySnapshot>& out) const = 0;
};

// A counter that many threads add to at once. It is kept in stripes on cache lines of their own,
// each thread adding to one, so that hot counters (bytes of every tunnelled read) do not bounce
// one line between cores; reading sums the stripes.
class Counter {
 public:
  void Inc() { Add(1); }
  void Add(std::uint64_t n) { stripes_[Stripe()].v.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const {
    std::uint64_t total = 0;
    for (const auto& s : stripes_) total += s.v.load(std::memory_order_relaxed);
    return total;
  }

 private:
  static constexpr std::size_t kStripes = 8;
  struct alignas(64) Padded {
    std::atomic<std::uint64_t> v{0};
  };
  static std::size_t Stripe();
  std::array<Padded, kStripes> stripes_{};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double d) { value_.fetch_add(d, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  explicit Histogram(std::span<const double> bounds);
  void Observe(double v);
  // Cumulative counts per bound plus +Inf, and the sum; the +Inf count is the series' count.
  void Read(std::vector<std::uint64_t>& cumulative, double& sum) const;

 private:
  std::span<const double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // one per bound, then +Inf
  std::atomic<double> sum_{0};
};

// The upper bounds, in seconds, of every latency histogram of the process.
extern const std::array<double, 11> kLatencyBuckets;

// A family of series of one type, keyed by the values of its variable labels. Finding a series is
// lock-free once it exists; creating one takes the family's lock, so two first reports of the same
// values create one series. Series live as long as the family.
template <typename M>
class Family : public Collector {
 public:
  Family(std::string name, std::string help, Labels constant, std::vector<std::string> label_names,
         std::span<const double> bounds = {});
  ~Family() override;

  // The series for these label values, one per variable label name.
  M& With(std::initializer_list<std::string_view> values);
  M& With(std::span<const std::string_view> values);

  const std::string& name() const { return name_; }
  std::vector<std::string> Names() const override { return {name_}; }
  void Collect(std::vector<FamilySnapshot>& out) const override;

 private:
  struct Node {
    std::size_t hash;
    std::vector<std::string> values;
    M metric;
    Node* next;
    template <typename... A>
    Node(std::size_t h, std::vector<std::string> v, Node* n, A&&... a)
        : hash(h), values(std::move(v)), metric(std::forward<A>(a)...), next(n) {}
  };
  static constexpr std::size_t kBuckets = 32;

  std::string name_;
  std::string help_;
  Labels constant_;
  std::vector<std::string> label_names_;
  std::vector<double> bounds_;
  std::mutex mu_;  // held while a series is created
  std::array<std::atomic<Node*>, kBuckets> heads_{};
};

using CounterFamily = Family<Counter>;
using GaugeFamily = Family<Gauge>;
using HistogramFamily = Family<Histogram>;

// A gauge without variable labels whose value is computed at every scrape.
class GaugeFunc : public Collector {
 public:
  GaugeFunc(std::string name, std::string help, Labels constant, std::function<double()> value);
  std::vector<std::string> Names() const override { return {name_}; }
  void Collect(std::vector<FamilySnapshot>& out) const override;

 private:
  std::string name_;
  std::string help_;
  Labels constant_;
  std::function<double()> value_;
};

// The registry of one process's exposition. Collectors are added, never removed.
class Registry {
 public:
  // Fails when a family name is registered already.
  base::Result<void> Register(std::shared_ptr<Collector> c);
  // Every family, sorted by name, series sorted by their label values.
  std::vector<FamilySnapshot> Gather() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::vector<std::string> names_;
};

// The exposition formats.
enum class Format { kText, kOpenMetrics };
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view kOpenMetricsContentType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

// The format a scraper asks for in its Accept header: OpenMetrics when it prefers it (by quality,
// then by order) over the text format, otherwise text.
Format NegotiateFormat(std::string_view accept);

// Prometheus text format 0.0.4.
std::string WriteText(const std::vector<FamilySnapshot>& families);
// OpenMetrics 1.0.0 text: counter families named without "_total", ends with "# EOF".
std::string WriteOpenMetrics(const std::vector<FamilySnapshot>& families);

// A number as the exposition formats write it: shortest form, exponent from 1e+06 and below 1e-04,
// "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);

// Standard process figures read from /proc/self under the process_* names.
std::shared_ptr<Collector> NewProcessCollector();
// Threads and allocator figures of this process.
std::shared_ptr<Collector> NewRuntimeCollector();

}  // namespace zolmer::observability
