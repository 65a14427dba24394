#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zolmer::observability {

using TraceID = std::array<std::uint8_t, 16>;
using SpanID = std::array<std::uint8_t, 8>;

// The identity of a span as it travels between processes.
struct SpanContext {
  TraceID trace_id{};
  SpanID span_id{};
  std::uint8_t flags = 0;  // bit 0: sampled
  std::string trace_state;
  bool remote = false;

  bool valid() const;
  bool sampled() const { return (flags & 1) != 0; }
};

// W3C traceparent: "00-<32 hex>-<16 hex>-<2 hex>", lower-case hex, neither id all zeros. A later
// version may append fields after a dash; version ff is invalid.
std::optional<SpanContext> ParseTraceparent(std::string_view value);
std::string FormatTraceparent(const SpanContext& sc);
// W3C tracestate: at most 32 well-formed members and 512 bytes, else nothing.
std::optional<std::string> ParseTracestate(std::string_view value);

// One W3C Baggage entry.
struct BaggageMember {
  std::string key;
  std::string value;       // percent-decoded
  std::string properties;  // what followed the value after ";", as sent
};
// W3C Baggage: members "key=value;properties" separated by commas; nothing when the text is
// longer than 8192 bytes or a member is malformed.
std::optional<std::vector<BaggageMember>> ParseBaggage(std::string_view value);

using AttributeValue = std::variant<std::string, std::int64_t, double, bool>;
struct Attribute {
  std::string key;
  AttributeValue value;
};

// A finished span as the exporter sees it.
struct SpanData {
  std::string name;
  SpanContext context;
  SpanID parent_span_id{};  // all zeros for a root
  std::uint64_t start_unix_nano = 0;
  std::uint64_t end_unix_nano = 0;
  std::vector<Attribute> attributes;
};

// Sends batches of finished spans somewhere.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Exports one batch by the deadline; failures are the exporter's to handle.
  virtual base::Result<void> Export(const std::vector<SpanData>& spans,
                                    std::chrono::steady_clock::time_point deadline) = 0;
  virtual void Shutdown() {}
};

struct BatchOptions {
  std::size_t max_queue = 2048;
  std::size_t max_batch = 512;
  std::chrono::milliseconds delay{5000};
  std::chrono::milliseconds export_timeout{30000};
};

// Collects finished spans and exports them from a thread of its own, in batches, when a batch is
// full or the delay has passed. A full queue drops the newest span.
class BatchSpanProcessor {
 public:
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchOptions options = {});
  ~BatchSpanProcessor();
  void OnEnd(SpanData span);
  // Exports whatever is queued, then closes the exporter; fails when the deadline passes first.
  base::Result<void> Shutdown(const base::Context& ctx);
  std::uint64_t dropped() const;

 private:
  void Run();

  std::unique_ptr<SpanExporter> exporter_;
  BatchOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<SpanData> queue_;
  bool stopping_ = false;
  bool exporting_ = false;
  // The first export that failed while draining for Shutdown, which then reports it.
  std::optional<base::Error> drain_error_;
  std::optional<std::chrono::steady_clock::time_point> drain_deadline_;
  std::uint64_t dropped_ = 0;
  std::thread thread_;
};

class Tracer;

// The process's tracer provider: the resource, the sampler and, when exporting, the processor.
class TracerProvider : public std::enable_shared_from_this<TracerProvider> {
 public:
  TracerProvider(std::vector<Attribute> resource, double ratio,
                 std::unique_ptr<BatchSpanProcessor> processor);
  ~TracerProvider();

  std::shared_ptr<Tracer> GetTracer(std::string scope);
  const std::vector<Attribute>& resource() const { return resource_; }
  double ratio() const { return ratio_; }
  // Parent-based over the trace-id ratio: a parent's decision holds, a root is sampled when the
  // low 63 bits of its trace id fall under the ratio.
  bool ShouldSample(const SpanContext* parent, const TraceID& trace_id) const;
  void OnEnd(SpanData span);
  base::Result<void> Shutdown(const base::Context& ctx);

 private:
  std::vector<Attribute> resource_;
  double ratio_;
  std::unique_ptr<BatchSpanProcessor> processor_;
  std::mutex mu_;
  bool shut_ = false;
};

// One span in progress. Ended at most once; a span that is not sampled records nothing.
class Span {
 public:
  Span(std::shared_ptr<TracerProvider> provider, SpanData data, bool sampled);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  const SpanContext& context() const { return data_.context; }
  bool recording() const { return sampled_ && !ended_; }
  void SetAttribute(std::string key, AttributeValue value);
  void End();
  const SpanData& data() const { return data_; }

 private:
  std::shared_ptr<TracerProvider> provider_;
  SpanData data_;
  bool sampled_;
  bool ended_ = false;
};

class Tracer {
 public:
  Tracer(std::shared_ptr<TracerProvider> provider, std::string scope)
      : provider_(std::move(provider)), scope_(std::move(scope)) {}
  const std::string& scope() const { return scope_; }
  // Starts a span as a child of parent (a new trace when there is none or it is invalid).
  std::unique_ptr<Span> Start(std::string name, const SpanContext* parent,
                              std::vector<Attribute> attributes);

 private:
  std::shared_ptr<TracerProvider> provider_;
  std::string scope_;
};

// The root sampling ratio: ZOLMER_TRACE_SAMPLE_RATIO when it is a number in [0, 1], else 0.01.
double TraceSampleRatio();

// The resource of a hosted process: OTEL_RESOURCE_ATTRIBUTES and OTEL_SERVICE_NAME, overridden by
// service.name, service.version, deployment.environment and cloud.region.
std::vector<Attribute> ProcessResource(std::string_view component);

// The tracer provider of a hosted process, exporting over OTLP/HTTP when an endpoint is set in
// the environment.
base::Result<std::shared_ptr<TracerProvider>> NewTracingProvider(const base::Context& ctx,
                                                                 std::string_view component);

// What the middleware extracted from a request and the span it started, for inner handlers.
struct RequestTrace {
  SpanContext span;
  std::vector<BaggageMember> baggage;
};

}  // namespace zolmer::observability
