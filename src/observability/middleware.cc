#include "observability/middleware.h"

#include <re2/re2.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "observability/runtime.h"
#include "observability/trace.h"

namespace zolmer::observability {
namespace {

// The address of this object keys the request id among a request's values.
const char kRequestIDKey = 0;
const char kRequestTraceKey = 0;

const RE2& RequestIDPattern() {
  static const RE2 re("^[A-Za-z0-9_-]{8,64}$");
  return re;
}

std::string FreshRequestID() {
  static constexpr char kDigits[] = "0123456789abcdef";
  auto bytes = base::RandomBytes(16);
  if (!bytes) {
    // A failing secure source is no reason to refuse a request: the id only needs to be unique.
    std::random_device rd;
    bytes = std::string(16, '\0');
    for (auto& c : *bytes) c = static_cast<char>(rd());
  }
  std::string id;
  for (unsigned char b : *bytes) {
    id.push_back(kDigits[b >> 4]);
    id.push_back(kDigits[b & 15]);
  }
  return id;
}

}  // namespace

void StatusWriter::WriteHeader(int status) {
  if (wrote_header_) return;
  wrote_header_ = true;
  status_ = status;
  inner_.WriteHeader(status);
}

net::Task<base::Result<void>> StatusWriter::Write(std::string_view data) {
  wrote_header_ = true;
  return inner_.Write(data);
}

net::Task<base::Result<void>> StatusWriter::Flush() {
  wrote_header_ = true;
  return inner_.Flush();
}

base::Result<std::unique_ptr<net::Stream>> StatusWriter::Hijack() {
  auto conn = inner_.Hijack();
  if (conn && !wrote_header_) {
    wrote_header_ = true;
    status_ = 101;
  }
  return conn;
}

std::string RequestID(const http::Request& r) {
  const std::string* id = r.Value<std::string>(&kRequestIDKey);
  return id == nullptr ? std::string() : *id;
}

const RequestTrace* TraceOf(const http::Request& r) {
  return r.Value<RequestTrace>(&kRequestTraceKey);
}

bool ValidRequestID(std::string_view id) {
  return RE2::FullMatch(re2::StringPiece(id.data(), id.size()), RequestIDPattern());
}

std::string_view MethodLabel(std::string_view m) {
  static constexpr std::string_view kStandard[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                   "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  for (std::string_view s : kStandard) {
    if (m == s) return s;
  }
  return "other";
}

namespace {

void AppendPercentEncoded(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (unsigned char c : bytes) {
    out.push_back('%');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
}

// Appends the path with control bytes, blanks, DEL and the non-ASCII white space characters
// percent-encoded: the JSON log writer splits the line into words at Unicode white space, so
// an unencoded U+00A0 or U+2028 in a path would start a forged member of the line.
void AppendAccessLinePath(std::string& out, std::string_view path) {
  for (std::size_t i = 0; i < path.size();) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x80) {
      if (c <= 0x20 || c == 0x7f) {
        AppendPercentEncoded(out, path.substr(i, 1));
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const auto [r, w] = base::DecodeRune(path.substr(i));
    if (base::IsSpace(r)) {
      AppendPercentEncoded(out, path.substr(i, w));
    } else {
      out.append(path.substr(i, w));
    }
    i += w;
  }
}

// The access line of one request, written into a buffer of the thread's that is reused.
void LogAccess(std::string_view id, std::string_view method, std::string_view path, int status,
               std::int64_t duration_ms) {
  thread_local std::string line;
  line.clear();
  line.append("http request_id=").append(id).append(" method=").append(method);
  line.append(" path=");
  AppendAccessLinePath(line, path);
  char numbers[64];
  const int n = std::snprintf(numbers, sizeof numbers, " status=%d duration_ms=%lld", status,
                              static_cast<long long>(duration_ms));
  line.append(numbers, static_cast<std::size_t>(n));
  base::LogLine(line);
  if (line.capacity() > 16 * 1024) std::string().swap(line);
}

}  // namespace

std::string AccessLinePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  AppendAccessLinePath(out, path);
  return out;
}

http::Handler Runtime::Middleware(http::Handler next) {
  return
      [this, next = std::move(next)](http::Request& r, http::ResponseWriter& w) -> net::Task<void> {
        std::string id(r.header.Get("X-Request-ID"));
        if (!ValidRequestID(id)) id = FreshRequestID();

        RequestTrace trace;
        std::optional<SpanContext> parent = ParseTraceparent(r.header.Get("traceparent"));
        if (parent) {
          // A tracestate is only meaningful beside a valid parent; a malformed one is dropped.
          const auto states = r.header.Values("tracestate");
          std::string joined;
          for (std::string_view s : states) {
            if (!joined.empty()) joined.push_back(',');
            joined.append(s);
          }
          if (auto ts = ParseTracestate(joined)) parent->trace_state = std::move(*ts);
        }
        {
          const auto values = r.header.Values("baggage");
          std::string joined;
          for (std::string_view s : values) {
            if (!joined.empty()) joined.push_back(',');
            joined.append(s);
          }
          if (auto b = ParseBaggage(joined)) trace.baggage = std::move(*b);
        }

        std::unique_ptr<Span> span = tracer_->Start(
            component_ + " " + r.method, parent ? &*parent : nullptr,
            {{"http.request.method", r.method}, {"url.path", r.path}, {"zolmer.request_id", id}});
        trace.span = span->context();
        r.SetValue(&kRequestTraceKey, std::move(trace));
        r.SetValue(&kRequestIDKey, id);
        w.header().Set("X-Request-ID", id);

        StatusWriter sw(w);
        inflight_->Add(1);
        const auto start = std::chrono::steady_clock::now();
        // The counts and the span are settled even when the handler throws.
        struct Settle {
          Runtime* rt;
          http::Request& r;
          StatusWriter& sw;
          Span& span;
          const std::string& id;
          std::chrono::steady_clock::time_point start;
          ~Settle() {
            rt->inflight_->Add(-1);
            const auto took = std::chrono::steady_clock::now() - start;
            const std::string_view method = MethodLabel(r.method);
            rt->requests_->With({method, std::to_string(sw.recorded())}).Inc();
            rt->duration_->With({method}).Observe(std::chrono::duration<double>(took).count());
            span.SetAttribute("http.response.status_code", std::int64_t(sw.recorded()));
            LogAccess(id, r.method, r.path, sw.recorded(),
                      std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
            span.End();
          }
        } settle{this, r, sw, *span, id, start};
        co_await next(r, sw);
      };
}

}  // namespace zolmer::observability
