/*
 * Encodes batches of spans as OTLP protobuf requests and posts them to a collector over HTTP. The
 * wire format is written by hand: small helpers append to a string, and each nested message is
 * finished in a string of its own before its parent takes it in, because its length goes out
 * first. Settings come from the environment as an OtlpConfig, which the exporter then owns. An
 * export encodes and optionally compresses the batch once, then repeats the same post with growing
 * pauses while the collector's status allows it and time remains.
 */
#include "observability/otlp.h"

#include <curl/curl.h>
#include <fmt/core.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/env.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/utf8.h"

namespace zolmer::observability {
namespace {

// --- protobuf wire format ---

void Varint(std::string& out, std::uint64_t v) {
  // Seven bits go out per byte, lowest group first, with the top bit set while more follow. 300
  // becomes 0xAC 0x02: its low seven bits are 0x2C, marked with 0x80, and 300 >> 7 leaves 2.
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The field number sits above three bits of wire type: 0 for a varint, 1 for eight fixed bytes, 2
// for length-prefixed data. Field 1 with type 2 gives the byte 0x0A.
void Tag(std::string& out, int field, int wire) { Varint(out, std::uint64_t(field) << 3 | wire); }

// Serves raw ids and finished nested messages alike. Empty data still writes a tag and a zero
// length, so a caller that wants the field absent must skip the call.
void Bytes(std::string& out, int field, std::string_view data) {
  Tag(out, field, 2);
  Varint(out, data.size());
  out.append(data);
}

// A string field. Protobuf strings are UTF-8, and a collector refuses the whole request, every
// span of the batch, for one that is not; attribute values come from outside (the decoded path of
// a request), so invalid bytes go out as U+FFFD.
void Text(std::string& out, int field, std::string_view s) {
  if (base::ValidUTF8(s)) return Bytes(out, field, s);
  Bytes(out, field, base::ToValidUTF8(s));
}

void Fixed64(std::string& out, int field, std::uint64_t v) {
  Tag(out, field, 1);
  // The shifts give little-endian order whatever the host uses: 0x0102 goes out as 02 01 and six
  // zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

template <std::size_t N>
std::string_view IdBytes(const std::array<std::uint8_t, N>& id) {
  return std::string_view(reinterpret_cast<const char*>(id.data()), N);
}

// The one field written also tells the receiver the type. False, zero and empty strings are
// written too, since leaving the field out would mean no value rather than a default.
std::string AnyValue(const AttributeValue& v) {
  std::string out;
  if (const auto* s = std::get_if<std::string>(&v)) {
    Text(out, 1, *s);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    Tag(out, 2, 0);
    Varint(out, *b ? 1 : 0);
  } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
    Tag(out, 3, 0);
    // The cast keeps the two's complement bits, so a negative number takes ten bytes: -1 is nine
    // times 0xFF and then 0x01.
    Varint(out, static_cast<std::uint64_t>(*i));
  } else {
    std::uint64_t bits;
    const double d = std::get<double>(v);
    std::memcpy(&bits, &d, sizeof bits);
    Fixed64(out, 4, bits);
  }
  return out;
}

std::string KeyValue(const Attribute& a) {
  std::string out;
  Text(out, 1, a.key);
  Bytes(out, 2, AnyValue(a.value));
  return out;
}

std::string EncodeSpan(const SpanData& s) {
  std::string out;
  Bytes(out, 1, IdBytes(s.context.trace_id));
  Bytes(out, 2, IdBytes(s.context.span_id));
  if (!s.context.trace_state.empty()) Text(out, 3, s.context.trace_state);
  // An all-zero parent id marks a span without a parent, for which OTLP leaves the field out.
  if (std::any_of(s.parent_span_id.begin(), s.parent_span_id.end(), [](auto b) { return b; })) {
    Bytes(out, 4, IdBytes(s.parent_span_id));
  }
  Text(out, 5, s.name);
  Tag(out, 6, 0);
  Varint(out, 1);  // SPAN_KIND_INTERNAL: no kind was set
  Fixed64(out, 7, s.start_unix_nano);
  Fixed64(out, 8, s.end_unix_nano);
  for (const Attribute& a : s.attributes) Bytes(out, 9, KeyValue(a));
  return out;
}

// --- environment ---

std::string Setting(const char* traces, const char* general) {
  // An empty traces value counts as unset, so it cannot blank out a general setting; for
  // compression, "none" does that.
  std::string v = base::Getenv(traces);
  return v.empty() ? base::Getenv(general) : v;
}

base::Result<void> Readable(const std::string& path, const char* what) {
  if (path.empty()) return {};
  std::ifstream in(path);
  if (!in) return base::Fail(fmt::format("otlp: cannot read {} {:?}", what, path));
  return {};
}

// The full count is returned even for dropped bytes, because curl takes a smaller number as a
// write error and aborts the transfer. One append adds at most 4096 bytes to a body shorter than
// 4096, so it stays below 8192.
std::size_t CollectBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (body->size() < 4096) body->append(data, std::min<std::size_t>(size * n, 4096));
  return size * n;
}

class OtlpExporter : public SpanExporter {
 public:
  OtlpExporter(OtlpConfig config, std::string scope, std::vector<Attribute> resource)
      : config_(std::move(config)), scope_(std::move(scope)), resource_(std::move(resource)) {}

  // Blocks the calling thread through posts and pauses. A transport error, such as a refused
  // connection or a post that timed out, ends the export at once; only the four statuses tested
  // below lead to another attempt.
  base::Result<void> Export(const std::vector<SpanData>& spans,
                            std::chrono::steady_clock::time_point deadline) override {
    using Clock = std::chrono::steady_clock;
    std::string body = EncodeTraceRequest(resource_, scope_, spans);
    if (config_.gzip) body = Gzip(body);
    std::chrono::milliseconds backoff{250};
    while (true) {
      const auto now = Clock::now();
      if (now >= deadline) return base::Fail("otlp: export deadline exceeded");
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      // With 3 s left and a configured timeout of 10 s, this post may take 3 s.
      auto status = Post(body, std::min(left, config_.timeout));
      if (!status) return base::Fail(status.error());
      if (*status >= 200 && *status < 300) return {};
      const bool retry = *status == 429 || *status == 502 || *status == 503 || *status == 504;
      if (!retry) return base::Fail(fmt::format("otlp: collector answered {}", *status));
      // Giving up before a pause that would reach the deadline saves the wait and reports the
      // collector's status instead of a bare deadline error.
      if (Clock::now() + backoff >= deadline) {
        return base::Fail(fmt::format("otlp: collector answered {}; no time left", *status));
      }
      std::this_thread::sleep_for(backoff);
      // The pauses run 250, 500, 1000, 2000, 4000 and then 5000 ms, where the cap holds.
      backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
    }
  }

 private:
  base::Result<long> Post(const std::string& body, std::chrono::milliseconds timeout) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return base::Fail("otlp: curl_easy_init failed");
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/x-protobuf");
    if (config_.gzip) headers = curl_slist_append(headers, "Content-Encoding: gzip");
    // An empty Expect header stops curl from announcing larger bodies with 100-continue and
    // waiting for the reply.
    headers = curl_slist_append(headers, "Expect:");
    for (const auto& [k, v] : config_.headers) {
      headers = curl_slist_append(headers, (k + ": " + v).c_str());
    }
    std::string response;
    curl_easy_setopt(curl, CURLOPT_URL, config_.url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying, so body must outlive the transfer. The explicit
    // size is needed because protobuf and gzip bytes can contain zeros.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // curl reads 0 as no limit, so a remaining time rounded down to 0 ms, or a configured 0,
    // becomes 1 ms.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(std::max<long>(timeout.count(), 1)));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!config_.certificate.empty()) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, config_.certificate.c_str());
    }
    if (!config_.client_certificate.empty()) {
      curl_easy_setopt(curl, CURLOPT_SSLCERT, config_.client_certificate.c_str());
    }
    if (!config_.client_key.empty()) {
      curl_easy_setopt(curl, CURLOPT_SSLKEY, config_.client_key.c_str());
    }
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return base::Fail(fmt::format("otlp: {}", curl_easy_strerror(rc)));
    return status;
  }

  OtlpConfig config_;
  std::string scope_;
  std::vector<Attribute> resource_;
};

}  // namespace

base::Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the string, so "%4" fails. "%41" gives 4 << 4 | 1, the letter A.
    // A plus sign stays a plus sign.
    if (i + 2 >= s.size()) return base::Fail("invalid escape");
    const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return base::Fail("invalid escape");
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

std::string EncodeTraceRequest(const std::vector<Attribute>& resource, std::string_view scope,
                               const std::vector<SpanData>& spans) {
  std::string res;
  for (const Attribute& a : resource) Bytes(res, 1, KeyValue(a));
  std::string scope_msg;
  Text(scope_msg, 1, scope);
  std::string scope_spans;
  Bytes(scope_spans, 1, scope_msg);
  for (const SpanData& s : spans) Bytes(scope_spans, 2, EncodeSpan(s));
  std::string resource_spans;
  Bytes(resource_spans, 1, res);
  Bytes(resource_spans, 2, scope_spans);
  std::string out;
  Bytes(out, 1, resource_spans);
  return out;
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  // 15 selects the largest window, and adding 16 asks for a gzip header and trailer instead of
  // zlib's.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound relies on the parameters set by deflateInit2, so it comes second. With room for
  // the worst case, one deflate call with Z_FINISH can end the stream, and the string is then cut
  // to total_out.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

base::Result<OtlpConfig> OtlpConfigFromEnv() {
  OtlpConfig c;
  // The traces endpoint is used as given, while the general one is a base: paths /otlp and /otlp/
  // both become /otlp/v1/traces. With neither set, the URL is the bare path /v1/traces, which has
  // no scheme and is refused.
  if (std::string traces = base::Getenv("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"); !traces.empty()) {
    c.url = traces;
  } else {
    std::string base_url = base::Getenv("OTEL_EXPORTER_OTLP_ENDPOINT");
    if (!base_url.ends_with('/')) base_url.push_back('/');
    c.url = base_url + "v1/traces";
  }
  auto url = base::ParseURL(c.url);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    return base::Fail(fmt::format("otlp: invalid traces endpoint {:?}", c.url));
  }
  const std::string headers =
      Setting("OTEL_EXPORTER_OTLP_TRACES_HEADERS", "OTEL_EXPORTER_OTLP_HEADERS");
  for (std::string_view item : base::Split(headers, ",")) {
    if (base::TrimSpace(item).empty()) continue;
    const std::size_t eq = item.find('=');
    // Splitting comes before decoding, so a value can carry a comma as %2C, and k=a=b keeps a=b
    // because the first = divides. The checks below run on decoded text and therefore also catch
    // line breaks written as %0D or %0A.
    auto key = PercentDecode(base::TrimSpace(item.substr(0, std::min(eq, item.size()))));
    auto value = eq == std::string_view::npos ? base::Result<std::string>(base::Fail("no value"))
                                              : PercentDecode(base::TrimSpace(item.substr(eq + 1)));
    // A header that would break the request line is refused rather than sent.
    const bool bad = !key || !value || key->empty() ||
                     key->find_first_of(": \t\r\n") != std::string::npos ||
                     value->find_first_of("\r\n") != std::string::npos;
    if (bad) return base::Fail("otlp: invalid header list in OTEL_EXPORTER_OTLP_HEADERS");
    c.headers.emplace_back(std::move(*key), std::move(*value));
  }
  const std::string compression =
      Setting("OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION");
  if (compression == "gzip") {
    c.gzip = true;
  } else if (!compression.empty() && compression != "none") {
    return base::Fail(fmt::format("otlp: unknown compression {:?}", compression));
  }
  const std::string timeout =
      Setting("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT");
  if (!timeout.empty()) {
    auto ms = base::ParseInt(timeout, 10, 64);
    if (!ms || *ms < 0) return base::Fail(fmt::format("otlp: invalid timeout {:?}", timeout));
    c.timeout = std::chrono::milliseconds(*ms);
  }
  c.certificate =
      Setting("OTEL_EXPORTER_OTLP_TRACES_CERTIFICATE", "OTEL_EXPORTER_OTLP_CERTIFICATE");
  c.client_certificate = Setting("OTEL_EXPORTER_OTLP_TRACES_CLIENT_CERTIFICATE",
                                 "OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE");
  c.client_key = Setting("OTEL_EXPORTER_OTLP_TRACES_CLIENT_KEY", "OTEL_EXPORTER_OTLP_CLIENT_KEY");
  if (auto ok = Readable(c.certificate, "certificate"); !ok) return base::Fail(ok.error());
  if (auto ok = Readable(c.client_certificate, "client certificate"); !ok) {
    return base::Fail(ok.error());
  }
  if (auto ok = Readable(c.client_key, "client key"); !ok) return base::Fail(ok.error());
  return c;
}

// Nothing is connected here, so an unreachable collector first shows up in Export.
base::Result<std::unique_ptr<SpanExporter>> NewOtlpExporter(OtlpConfig config, std::string scope,
                                                            std::vector<Attribute> resource) {
  return std::unique_ptr<SpanExporter>(
      new OtlpExporter(std::move(config), std::move(scope), std::move(resource)));
}

}  // namespace zolmer::observability
