/*
 * Reads and writes the W3C trace headers, creates spans and ships the sampled ones to an exporter
 * in batches. A tracer starts a span after asking its provider for the sampling decision; ending
 * the span passes its record through the provider to the batch processor's queue. A dedicated
 * thread empties that queue, sharing it with the callers under one mutex that is released while an
 * export runs. Shutdown drains the queue within a deadline, joins the thread and then closes the
 * exporter. The functions at the end assemble all this from environment variables, and without an
 * endpoint there is no processor.
 */
#include "observability/trace.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <set>

#include "base/env.h"
#include "base/random.h"
#include "base/strings.h"
#include "observability/build_version.h"
#include "observability/otlp.h"
#include "observability/runtime.h"

namespace zolmer::observability {
namespace {

// Gives -1 for anything else, upper-case digits included, as traceparent allows lower case alone.
int LowerHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

template <std::size_t N>
bool DecodeHex(std::string_view s, std::array<std::uint8_t, N>& out) {
  // Requires exactly two digits per byte: "a5" becomes 10 << 4 | 5 = 165. On a bad digit `out` may
  // already be partly written, so callers must discard it.
  if (s.size() != 2 * N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    const int hi = LowerHex(s[2 * i]), lo = LowerHex(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

template <std::size_t N>
bool AllZero(const std::array<std::uint8_t, N>& a) {
  return std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; });
}

template <std::size_t N>
std::string Hex(const std::array<std::uint8_t, N>& a) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : a) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

bool LcAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool KeyChar(char c) {
  return LcAlpha(c) || Digit(c) || c == '_' || c == '-' || c == '*' || c == '/';
}

// Accepts a plain key of up to 256 characters that starts with a letter, or the form
// tenant@system. There the tenant may start with a digit, and the limits add up to the same total:
// 241 + 1 + 14 = 256. A second '@' falls into the system part, where KeyChar refuses it.
bool ValidStateKey(std::string_view k) {
  const std::size_t at = k.find('@');
  if (at == std::string_view::npos) {
    if (k.empty() || k.size() > 256 || !LcAlpha(k[0])) return false;
    return std::all_of(k.begin(), k.end(), KeyChar);
  }
  const std::string_view tenant = k.substr(0, at), system = k.substr(at + 1);
  if (tenant.empty() || tenant.size() > 241 || !(LcAlpha(tenant[0]) || Digit(tenant[0]))) {
    return false;
  }
  if (system.empty() || system.size() > 14 || !LcAlpha(system[0])) return false;
  return std::all_of(tenant.begin(), tenant.end(), KeyChar) &&
         std::all_of(system.begin(), system.end(), KeyChar);
}

// Printable ASCII without the two separators. Spaces are allowed inside but not at the end. Bytes
// above 0x7e fail one of the two bounds whether char is signed or not.
bool ValidStateValue(std::string_view v) {
  if (v.empty() || v.size() > 256 || v.back() == ' ') return false;
  return std::all_of(v.begin(), v.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7e && c != ',' && c != '='; });
}

bool TokenChar(char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// The gaps between the ranges leave out the double quote, comma, semicolon and backslash; space
// and control characters fall below them. The percent sign is let through for PercentDecode to
// handle.
bool BaggageOctet(char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2b) || (c >= 0x2d && c <= 0x3a) ||
         (c >= 0x3c && c <= 0x5b) || (c >= 0x5d && c <= 0x7e);
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Uses the wall clock, because exported times count from the Unix epoch. Deadlines in the batch
// processor use the steady clock, and the two must not be mixed.
std::uint64_t NowUnixNano() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Span and trace ids need to be unique, not secret: a per-thread generator seeded from the
// secure source.
std::mt19937_64& IdSource() {
  // One generator per thread needs no lock. Mixing in the thread id and the time still gives
  // differing seeds when the secure source fails and `seed` stays 0.
  thread_local std::mt19937_64 gen = [] {
    std::uint64_t seed = 0;
    if (auto b = base::RandomBytes(sizeof seed)) std::memcpy(&seed, b->data(), sizeof seed);
    seed ^= std::hash<std::thread::id>{}(std::this_thread::get_id()) ^ NowUnixNano();
    return std::mt19937_64(seed);
  }();
  return gen;
}

template <std::size_t N>
std::array<std::uint8_t, N> NewID() {
  std::array<std::uint8_t, N> id{};
  // An all-zero id means "invalid" to valid(), so such a draw is repeated. Sixteen bytes take two
  // draws and eight take one; the min guards sizes that are not a multiple of eight.
  do {
    for (std::size_t i = 0; i < N; i += 8) {
      const std::uint64_t r = IdSource()();
      std::memcpy(id.data() + i, &r, std::min<std::size_t>(8, N - i));
    }
  } while (AllZero(id));
  return id;
}

}  // namespace

bool SpanContext::valid() const { return !AllZero(trace_id) && !AllZero(span_id); }

// The fixed part is 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters, which puts the dashes at offsets
// 2, 35 and 52. The trace state is left empty, as it travels in a header of its own.
std::optional<SpanContext> ParseTraceparent(std::string_view v) {
  v = TrimOWS(v);
  if (v.size() < 55) return std::nullopt;
  const int v1 = LowerHex(v[0]), v2 = LowerHex(v[1]);
  if (v1 < 0 || v2 < 0 || (v1 == 15 && v2 == 15)) return std::nullopt;
  const bool version0 = v1 == 0 && v2 == 0;
  if (version0 && v.size() != 55) return std::nullopt;
  // Version 00 must end here, while a later version may continue if a dash comes next:
  // "01-...-01-extra" passes and "01-...-01extra" does not.
  if (!version0 && v.size() > 55 && v[55] != '-') return std::nullopt;
  if (v[2] != '-' || v[35] != '-' || v[52] != '-') return std::nullopt;
  SpanContext sc;
  std::array<std::uint8_t, 1> flags{};
  if (!DecodeHex(v.substr(3, 32), sc.trace_id) || !DecodeHex(v.substr(36, 16), sc.span_id) ||
      !DecodeHex(v.substr(53, 2), flags)) {
    return std::nullopt;
  }
  if (!sc.valid()) return std::nullopt;
  sc.flags = flags[0] & 1;  // only the sampled bit is defined
  sc.remote = true;
  return sc;
}

// Writes version 00 whatever version was parsed, and no flag but the sampled bit.
std::string FormatTraceparent(const SpanContext& sc) {
  return "00-" + Hex(sc.trace_id) + "-" + Hex(sc.span_id) + (sc.sampled() ? "-01" : "-00");
}

// Rebuilds the list from trimmed members, so " a=1 ,, b=2" becomes "a=1,b=2". One malformed member
// or repeated key rejects the whole value, while a list with nothing but blanks gives an empty
// string.
std::optional<std::string> ParseTracestate(std::string_view value) {
  if (value.size() > 512) return std::nullopt;
  std::set<std::string_view> keys;
  std::string out;
  for (std::string_view member : base::Split(value, ",")) {
    member = TrimOWS(member);
    if (member.empty()) continue;
    // Splits at the first '='. A second one ends up in the value, which ValidStateValue refuses.
    const std::size_t eq = member.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = member.substr(0, eq), val = member.substr(eq + 1);
    if (!ValidStateKey(key) || !ValidStateValue(val) || !keys.insert(key).second) {
      return std::nullopt;
    }
    if (keys.size() > 32) return std::nullopt;
    if (!out.empty()) out.push_back(',');
    out.append(member);
  }
  return out;
}

std::optional<std::vector<BaggageMember>> ParseBaggage(std::string_view value) {
  if (value.size() > 8192) return std::nullopt;
  std::vector<BaggageMember> out;
  // A blank header is valid and carries no entries, which callers can tell apart from a malformed
  // one.
  if (TrimOWS(value).empty()) return out;
  for (std::string_view member : base::Split(value, ",")) {
    const std::size_t semi = member.find(';');
    // Without a semicolon `semi` is npos and this takes the whole member. Cutting first keeps an
    // '=' inside the properties from being taken for the separator.
    std::string_view kv = member.substr(0, semi);
    const std::size_t eq = kv.find('=');
    // An empty member also ends up here and fails the whole header, whereas ParseTracestate skips
    // it.
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = TrimOWS(kv.substr(0, eq));
    const std::string_view raw = TrimOWS(kv.substr(eq + 1));
    if (key.empty() || !std::all_of(key.begin(), key.end(), TokenChar)) return std::nullopt;
    // Checked before decoding, so a decoded value may hold characters that are refused in raw
    // form, such as a comma sent as %2C.
    if (!std::all_of(raw.begin(), raw.end(), BaggageOctet)) return std::nullopt;
    auto decoded = PercentDecode(raw);
    if (!decoded) return std::nullopt;
    BaggageMember m{std::string(key), std::move(*decoded), {}};
    if (semi != std::string_view::npos)
      m.properties = std::string(TrimOWS(member.substr(semi + 1)));
    out.push_back(std::move(m));
  }
  return out;
}

// --- batch processor ---

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchOptions options)
    : exporter_(std::move(exporter)), options_(options), thread_([this] { Run(); }) {}

BatchSpanProcessor::~BatchSpanProcessor() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Without an earlier Shutdown the deadline is already due, so spans still queued are dropped
    // instead of exported. A deadline set by Shutdown is kept.
    if (!drain_deadline_) drain_deadline_ = std::chrono::steady_clock::now();
  }
  cv_.notify_all();
  // Already joined after a Shutdown that finished in time. After one that ran out of time the
  // thread is still running, and this waits for it.
  if (thread_.joinable()) thread_.join();
}

void BatchSpanProcessor::OnEnd(SpanData span) {
  std::lock_guard lock(mu_);
  if (stopping_ || queue_.size() >= options_.max_queue) {
    ++dropped_;
    return;
  }
  queue_.push_back(std::move(span));
  // Wakes the thread early for a full batch only; smaller amounts wait for the delay to pass.
  if (queue_.size() >= options_.max_batch) cv_.notify_all();
}

std::uint64_t BatchSpanProcessor::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

// Body of the export thread, started by the constructor. `thread_` is the last member in the class
// so that the mutex, the queue and the flags exist before this runs.
void BatchSpanProcessor::Run() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  Clock::time_point next = Clock::now() + options_.delay;
  while (true) {
    cv_.wait_until(lock, next, [&] { return stopping_ || queue_.size() >= options_.max_batch; });
    // Stopping ends the loop only once the queue is empty, so a drain keeps taking batches until
    // nothing is left or its deadline passes.
    if (queue_.empty()) {
      if (stopping_) break;
      next = Clock::now() + options_.delay;
      continue;
    }
    if (!stopping_ && queue_.size() < options_.max_batch && Clock::now() < next) continue;
    // A drain past its deadline gives up on what is left.
    if (stopping_ && drain_deadline_ && Clock::now() >= *drain_deadline_) {
      dropped_ += queue_.size();
      queue_.clear();
      break;
    }
    // A drain of 1200 spans with the default limit of 512 goes out as 512, 512 and 176.
    const std::size_t n = std::min(queue_.size(), options_.max_batch);
    std::vector<SpanData> batch(std::make_move_iterator(queue_.begin()),
                                std::make_move_iterator(queue_.begin() + n));
    queue_.erase(queue_.begin(), queue_.begin() + n);
    Clock::time_point deadline = Clock::now() + options_.export_timeout;
    if (stopping_ && drain_deadline_) deadline = std::min(deadline, *drain_deadline_);
    // Set before the lock is released: the queue may now be empty while its last batch is still on
    // the way, and Shutdown must not take that for finished.
    exporting_ = true;
    // Lets OnEnd keep queueing during a slow export. Nothing guarded by the mutex may be touched
    // until it is locked again.
    lock.unlock();
    auto exported = exporter_->Export(batch, deadline);
    lock.lock();
    exporting_ = false;
    // Tests `stopping_` after the export, so a batch that was under way when Shutdown began counts
    // too. Failures in normal running are left to the exporter.
    if (!exported && stopping_ && !drain_error_) drain_error_ = exported.error();
    next = Clock::now() + options_.delay;
  }
  exporting_ = false;
  stopping_ = true;
  idle_cv_.notify_all();
}

base::Result<void> BatchSpanProcessor::Shutdown(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  const bool first = !stopping_ || !drain_deadline_;
  stopping_ = true;
  const auto deadline = ctx.Deadline();
  // Without a deadline the maximum stands in, so each export is bounded by its own timeout alone.
  drain_deadline_ = deadline ? *deadline : std::chrono::steady_clock::time_point::max();
  cv_.notify_all();
  auto finished = [&] { return queue_.empty() && !exporting_; };
  bool done;
  if (deadline) {
    done = idle_cv_.wait_until(lock, *deadline, finished);
  } else {
    idle_cv_.wait(lock, finished);
    done = true;
  }
  lock.unlock();
  if (!done) return base::Fail(base::kDeadlineExceeded);
  // Joined with the mutex released, because Run needs it to leave its loop.
  if (thread_.joinable()) thread_.join();
  // Comes after the join, so the exporter is not closed while the thread could still be inside
  // Export.
  if (first) exporter_->Shutdown();
  // Spans that reached no collector were not delivered, even when the queue emptied in time.
  lock.lock();
  if (drain_error_) return base::Fail(*drain_error_);
  return {};
}

// --- provider, tracer, span ---

TracerProvider::TracerProvider(std::vector<Attribute> resource, double ratio,
                               std::unique_ptr<BatchSpanProcessor> processor)
    : resource_(std::move(resource)), ratio_(ratio), processor_(std::move(processor)) {}

TracerProvider::~TracerProvider() = default;

std::shared_ptr<Tracer> TracerProvider::GetTracer(std::string scope) {
  // The tracer shares ownership and keeps the provider alive. This needs a provider held by a
  // shared_ptr; otherwise shared_from_this throws.
  return std::make_shared<Tracer>(shared_from_this(), std::move(scope));
}

bool TracerProvider::ShouldSample(const SpanContext* parent, const TraceID& trace_id) const {
  if (parent != nullptr && parent->valid()) return parent->sampled();
  if (ratio_ >= 1) return true;
  // Scales the ratio to 2^63. The id's last eight bytes, read big-endian and shifted right by one,
  // are compared with it, so the same trace id gets the same answer everywhere. At ratio 0.5 an id
  // is sampled when its ninth byte is below 0x80, and at 0 none is.
  const std::uint64_t bound = static_cast<std::uint64_t>(ratio_ * 9223372036854775808.0);
  std::uint64_t x = 0;
  for (int i = 8; i < 16; ++i) x = x << 8 | trace_id[i];
  return (x >> 1) < bound;
}

void TracerProvider::OnEnd(SpanData span) {
  // With no endpoint configured there is no processor, and the finished span is discarded.
  if (processor_) processor_->OnEnd(std::move(span));
}

base::Result<void> TracerProvider::Shutdown(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // Later calls report success at once, without waiting for a first call that may still be
    // draining. The lock is released before the drain.
    if (shut_) return {};
    shut_ = true;
  }
  if (!processor_) return {};
  return processor_->Shutdown(ctx);
}

Span::Span(std::shared_ptr<TracerProvider> provider, SpanData data, bool sampled)
    : provider_(std::move(provider)), data_(std::move(data)), sampled_(sampled) {}

Span::~Span() { End(); }

// Replaces the value of an existing key in place, so keys set here stay unique. Calls after End
// are ignored, because the record has been handed on by then.
void Span::SetAttribute(std::string key, AttributeValue value) {
  if (!recording()) return;
  for (Attribute& a : data_.attributes) {
    if (a.key == key) {
      a.value = std::move(value);
      return;
    }
  }
  data_.attributes.push_back({std::move(key), std::move(value)});
}

void Span::End() {
  if (ended_) return;
  // Set before the hand-over, so the destructor does not send the span again. The record is moved
  // out below: read the name, attributes or trace state before ending a sampled span.
  ended_ = true;
  if (!sampled_) return;
  data_.end_unix_nano = NowUnixNano();
  provider_->OnEnd(std::move(data_));
}

std::unique_ptr<Span> Tracer::Start(std::string name, const SpanContext* parent,
                                    std::vector<Attribute> attributes) {
  SpanData d;
  d.name = std::move(name);
  const bool child = parent != nullptr && parent->valid();
  if (child) {
    d.context.trace_id = parent->trace_id;
    d.context.trace_state = parent->trace_state;
    d.parent_span_id = parent->span_id;
  } else {
    d.context.trace_id = NewID<16>();
  }
  d.context.span_id = NewID<8>();
  // An invalid parent is treated as none, so the ratio decides. An unsampled span still gets ids
  // and a cleared flag, which makes its children unsampled too.
  const bool sampled = provider_->ShouldSample(child ? parent : nullptr, d.context.trace_id);
  d.context.flags = sampled ? 1 : 0;
  d.start_unix_nano = NowUnixNano();
  if (sampled) d.attributes = std::move(attributes);
  return std::make_unique<Span>(provider_, std::move(d), sampled);
}

double TraceSampleRatio() {
  const std::string s = base::Getenv("ZOLMER_TRACE_SAMPLE_RATIO");
  double v = 0;
  const char* end = s.data() + s.size();
  auto r = std::from_chars(s.data(), end, v);
  // The whole text must parse, so "0.5x" falls back to the default. NaN needs its own test because
  // it compares false with both bounds.
  if (s.empty() || r.ec != std::errc() || r.ptr != end || std::isnan(v) || v < 0 || v > 1) {
    return 0.01;
  }
  return v;
}

std::vector<Attribute> ProcessResource(std::string_view component) {
  std::vector<std::pair<std::string, std::string>> attrs;
  // Overwrites an existing key where it stands, so the order of the calls below decides which
  // source wins.
  auto put = [&](std::string key, std::string value) {
    for (auto& a : attrs) {
      if (a.first == key) {
        a.second = std::move(value);
        return;
      }
    }
    attrs.emplace_back(std::move(key), std::move(value));
  };
  const std::string from_env = base::Getenv("OTEL_RESOURCE_ATTRIBUTES");
  for (std::string_view item : base::Split(from_env, ",")) {
    const std::size_t eq = item.find('=');
    // Malformed items are skipped one by one and the rest are kept, unlike in ParseBaggage.
    if (eq == std::string_view::npos) continue;
    const std::string_view key = base::TrimSpace(item.substr(0, eq));
    auto value = PercentDecode(base::TrimSpace(item.substr(eq + 1)));
    if (key.empty() || !value) continue;
    put(std::string(key), std::move(*value));
  }
  if (std::string svc = base::Getenv("OTEL_SERVICE_NAME"); !svc.empty()) {
    put("service.name", svc);
  }
  std::string env = base::Getenv("ZOLMER_ENVIRONMENT");
  if (env.empty()) env = "development";
  // These four come last so that they win over the environment: with component "cloud" the service
  // name is "zolmer-cloud" even if OTEL_RESOURCE_ATTRIBUTES names another.
  put("service.name", "zolmer-" + std::string(component));
  put("service.version", BuildVersion());
  put("deployment.environment", env);
  put("cloud.region", Region());
  std::vector<Attribute> out;
  for (auto& [k, v] : attrs) out.push_back({k, v});
  return out;
}

base::Result<std::shared_ptr<TracerProvider>> NewTracingProvider(const base::Context& /*ctx*/,
                                                                 std::string_view component) {
  std::unique_ptr<BatchSpanProcessor> processor;
  // Either variable turns exporting on, and from then on a bad configuration fails the call. With
  // neither set, spans are still created and sampled, so trace ids can be passed on.
  if (!base::Getenv("OTEL_EXPORTER_OTLP_ENDPOINT").empty() ||
      !base::Getenv("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT").empty()) {
    auto config = OtlpConfigFromEnv();
    if (!config) return base::Fail(config.error());
    auto exporter =
        NewOtlpExporter(*config, "zolmer/" + std::string(component), ProcessResource(component));
    if (!exporter) return base::Fail(exporter.error());
    processor = std::make_unique<BatchSpanProcessor>(std::move(*exporter));
  }
  return std::make_shared<TracerProvider>(ProcessResource(component), TraceSampleRatio(),
                                          std::move(processor));
}

}  // namespace zolmer::observability
