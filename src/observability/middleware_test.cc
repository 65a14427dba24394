#include "observability/middleware.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <thread>

#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "base/log_writer.h"
#include "http/testing.h"
#include "observability/logger.h"
#include "observability/runtime.h"
#include "observability/trace.h"
#include "platform/outbound/testing/http_peer.h"

using namespace std::chrono_literals;

namespace zolmer::observability {
namespace {

using platform::outbound::testing::HttpPeer;
using platform::outbound::testing::PeerRequest;
using platform::outbound::testing::PeerResponse;

// Keeps the process logger's JSON lines in memory.
class LogCapture {
 public:
  LogCapture() {
    auto writer = std::make_shared<JsonLogWriter>(
        "cloud", "dev", [this](std::string_view line) -> base::Result<void> {
          auto j = base::JsonParse(line);
          std::lock_guard lock(mu_);
          lines_.push_back(j ? *j : base::Json("unparsable: " + std::string(line)));
          return {};
        });
    base::SetLogWriter([writer](std::string_view m) { (void)writer->Write(m); });
  }
  ~LogCapture() { base::SetLogWriter(nullptr); }

  // The n-th access line ("http ..."), waiting for it a while.
  base::Json Access(std::size_t n = 0) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu_);
        std::size_t seen = 0;
        for (const auto& l : lines_) {
          if (l.is_object() && l["message"].get<std::string>().starts_with("http ") &&
              seen++ == n) {
            return l;
          }
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return base::Json();
  }

 private:
  std::mutex mu_;
  std::vector<base::Json> lines_;
};

void ClearOtlpEnv() {
  for (const char* v : {"OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
                        "OTEL_EXPORTER_OTLP_COMPRESSION", "ZOLMER_TRACE_SAMPLE_RATIO"}) {
    base::Setenv(v, "");
  }
}

std::unique_ptr<Runtime> NewRuntime() {
  auto rt = Runtime::New(base::Context::Background(), "cloud");
  EXPECT_TRUE(rt) << rt.error().message();
  return std::move(*rt);
}

double Count(Runtime& rt, const std::string& method, const std::string& status) {
  for (const auto& f : rt.registry().Gather()) {
    if (f.name != "zolmer_http_requests_total") continue;
    for (const auto& s : f.samples) {
      bool m = false, st = false;
      for (const auto& [k, v] : s.labels) {
        m = m || (k == "method" && v == method);
        st = st || (k == "status" && v == status);
      }
      if (m && st) return s.value;
    }
  }
  return 0;
}

std::string Get(int port, const std::string& head) {
  http::RawClient c(port);
  c.Send(head + "\r\n");
  return c.ReadResponse();
}

std::string HeaderOf(const std::string& resp, const std::string& name) {
  const std::size_t at = resp.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const std::size_t from = at + name.size() + 4;
  return resp.substr(from, resp.find("\r\n", from) - from);
}

TEST(MiddlewareTest, RequestIDs) {
  ClearOtlpEnv();
  auto rt = NewRuntime();
  LogCapture logs;
  std::string seen;
  std::mutex mu;
  http::TestServer s(
      rt->Middleware([&](http::Request& r, http::ResponseWriter& w) -> net::Task<void> {
        {
          std::lock_guard lock(mu);
          seen = RequestID(r);
        }
        co_await w.Write("ok");
      }));
  struct Case {
    std::string incoming;
    bool kept;
  };
  const Case cases[] = {
      {"abc-_1234", true},     {std::string(64, 'a'), true},  {"", false},
      {"abcdefg", false},      {std::string(65, 'a'), false}, {"abcd.efgh", false},
      {"abcdefgh ijk", false}, {"abcdefgh\xc3\xa9", false},
  };
  std::size_t n = 0;
  for (const Case& c : cases) {
    std::string head = "GET /x HTTP/1.1\r\nHost: h\r\n";
    if (!c.incoming.empty()) head += "X-Request-ID: " + c.incoming + "\r\n";
    const std::string resp = Get(s.port(), head);
    const std::string id = HeaderOf(resp, "X-Request-Id");
    if (c.kept) {
      EXPECT_EQ(id, c.incoming);
    } else {
      EXPECT_EQ(id.size(), 32u) << c.incoming;
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    }
    const base::Json line = logs.Access(n++);
    EXPECT_EQ(line.value("request_id", ""), id) << line.dump();
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, id);
  }
  http::Request bare;
  EXPECT_EQ(RequestID(bare), "");
  EXPECT_EQ(TraceOf(bare), nullptr);
}

TEST(MiddlewareTest, StatusMethodAndPath) {
  ClearOtlpEnv();
  auto rt = NewRuntime();
  LogCapture logs;
  http::TestServer s(
      rt->Middleware([](http::Request& r, http::ResponseWriter& w) -> net::Task<void> {
        if (r.path == "/twice") {
          w.WriteHeader(404);
          w.WriteHeader(500);
          co_await w.Write("nope");
          co_return;
        }
        if (r.path == "/late-status") {
          co_await w.Write("sent with 200");
          w.WriteHeader(500);
          co_return;
        }
        if (r.path == "/replace-id") w.header().Set("X-Request-ID", "inner");
        co_await w.Write("body without a status");
      }));

  EXPECT_TRUE(Get(s.port(), "GET /twice HTTP/1.1\r\nHost: h\r\n").starts_with("HTTP/1.1 404"));
  base::Json line = logs.Access(0);
  EXPECT_EQ(line["status"], 404);
  EXPECT_EQ(line["method"], "GET");
  EXPECT_EQ(line["path"], "/twice");
  EXPECT_TRUE(line["duration_ms"].is_number_integer());
  EXPECT_EQ(Count(*rt, "GET", "404"), 1);
  EXPECT_EQ(Count(*rt, "GET", "500"), 0);

  // A method outside the standard nine is labelled "other" but logged as received.
  const std::string resp = Get(s.port(), "BREW /pot HTTP/1.1\r\nHost: h\r\n");
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 200")) << resp;
  line = logs.Access(1);
  EXPECT_EQ(line["method"], "BREW");
  EXPECT_EQ(line["status"], 200);
  EXPECT_EQ(Count(*rt, "other", "200"), 1);
  Get(s.port(), "get /pot HTTP/1.1\r\nHost: h\r\n");
  EXPECT_EQ(Count(*rt, "other", "200"), 2);

  // White space in the decoded path cannot forge or cut members of the access line.
  Get(s.port(), "GET /a%20request_id=forged%09status=1 HTTP/1.1\r\nHost: h\r\n");
  line = logs.Access(3);
  EXPECT_EQ(line["path"], "/a%20request_id=forged%09status=1") << line.dump();
  EXPECT_EQ(line["request_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(line["status"], 200);

  Get(s.port(), "GET /dl/token%3Dabcdefghij HTTP/1.1\r\nHost: h\r\n");
  line = logs.Access(4);
  EXPECT_EQ(line["path"], "/dl/token=[redacted]");
  EXPECT_NE(line["message"].get<std::string>().find("path=/dl/token=[redacted] "),
            std::string::npos);

  // A status set after the body started is not what the client got.
  EXPECT_TRUE(
      Get(s.port(), "GET /late-status HTTP/1.1\r\nHost: h\r\n").starts_with("HTTP/1.1 200"));
  EXPECT_EQ(logs.Access(5)["status"], 200);
  EXPECT_EQ(Count(*rt, "GET", "500"), 0);

  // The inner handler may replace the id header the middleware set.
  EXPECT_EQ(HeaderOf(Get(s.port(), "GET /replace-id HTTP/1.1\r\nHost: h\r\n"), "X-Request-Id"),
            "inner");

  // Nor can white space outside ASCII, at which the log writer splits words too.
  Get(s.port(), "GET /b%C2%A0account_id=forged%E2%80%A8request_id=forged HTTP/1.1\r\nHost: h\r\n");
  line = logs.Access(7);
  EXPECT_EQ(line["path"], "/b%C2%A0account_id=forged%E2%80%A8request_id=forged") << line.dump();
  EXPECT_FALSE(line.contains("account_id")) << line.dump();
  EXPECT_EQ(line["request_id"].get<std::string>().size(), 32u);
}

TEST(MiddlewareTest, AccessLinePath) {
  const std::pair<std::string, std::string> cases[] = {
      {"/plain/path", "/plain/path"},
      {"/a b", "/a%20b"},
      {std::string("/nul\0x", 6), "/nul%00x"},
      {"/\x7f\x1f\t\n", "/%7F%1F%09%0A"},
      {"/caf\xc3\xa9%", "/caf\xc3\xa9%"},
      {"/a\u00a0b\u0085c", "/a%C2%A0b%C2%85c"},
      {"/\u2028\u2003\u3000", "/%E2%80%A8%E2%80%83%E3%80%80"},
      {"/bad\xff\xc2", "/bad\xff\xc2"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(AccessLinePath(in), want);
  EXPECT_EQ(MethodLabel("PATCH"), "PATCH");
  EXPECT_EQ(MethodLabel("patch"), "other");
}

// A connection taken over by its handler stays in flight until the handler returns; the access
// line then carries 101 and the whole time.
TEST(MiddlewareTest, HijackedConnectionStaysInFlight) {
  ClearOtlpEnv();
  auto rt = NewRuntime();
  LogCapture logs;
  http::TestServer s(rt->Middleware([](http::Request&, http::ResponseWriter& w) -> net::Task<void> {
    auto conn = w.Hijack();
    if (!conn) co_return;
    (void)co_await (*conn)->Write(std::string_view(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: test\r\nConnection: Upgrade\r\n\r\n"));
    char buf[64];
    while (co_await (*conn)->ReadSome(std::span<char>(buf))) {
    }
  }));
  auto inflight = [&] {
    for (const auto& f : rt->registry().Gather()) {
      if (f.name == "zolmer_http_inflight_requests") return f.samples[0].value;
    }
    return -1.0;
  };
  {
    http::RawClient c(s.port());
    c.Send("GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: test\r\nConnection: Upgrade\r\n\r\n");
    EXPECT_TRUE(c.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 101"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(inflight(), 1);
  }
  const base::Json line = logs.Access(0);
  EXPECT_EQ(line["status"], 101);
  EXPECT_GE(line["duration_ms"].get<int>(), 300);
  EXPECT_EQ(inflight(), 0);
  EXPECT_EQ(Count(*rt, "GET", "101"), 1);
}

// --- tracing end to end: a collector on loopback that keeps what it gets ---

struct PbField {
  int number;
  std::uint64_t varint = 0;
  std::string bytes;
};

std::vector<PbField> DecodePb(std::string_view in) {
  std::vector<PbField> out;
  auto varint = [&](std::uint64_t& v) {
    v = 0;
    for (int shift = 0; !in.empty(); shift += 7) {
      const auto b = static_cast<std::uint8_t>(in.front());
      in.remove_prefix(1);
      v |= std::uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  while (!in.empty()) {
    std::uint64_t key;
    if (!varint(key)) break;
    PbField f{int(key >> 3)};
    switch (key & 7) {
      case 0:
        varint(f.varint);
        break;
      case 1:
        f.bytes = std::string(in.substr(0, 8));
        in.remove_prefix(std::min<std::size_t>(8, in.size()));
        break;
      case 2: {
        std::uint64_t n;
        varint(n);
        f.bytes = std::string(in.substr(0, n));
        in.remove_prefix(std::min<std::size_t>(n, in.size()));
        break;
      }
      default:
        ADD_FAILURE() << "unexpected wire type " << (key & 7);
        return out;
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<std::string> Sub(std::string_view msg, int number) {
  std::vector<std::string> out;
  for (auto& f : DecodePb(msg)) {
    if (f.number == number) out.push_back(f.bytes);
  }
  return out;
}

std::string Hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string Gunzip(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

struct ExportedSpan {
  std::string scope, name, trace_id, span_id, parent_id;
  std::map<std::string, std::string> attributes;  // string and int values as text
  std::map<std::string, std::string> resource;
};

std::vector<ExportedSpan> Spans(const std::vector<PeerRequest>& requests) {
  std::vector<ExportedSpan> out;
  for (const PeerRequest& req : requests) {
    const std::string body =
        req.HeaderValue("Content-Encoding") == "gzip" ? Gunzip(req.body) : req.body;
    for (const auto& rs : Sub(body, 1)) {
      std::map<std::string, std::string> resource;
      for (const auto& res : Sub(rs, 1)) {
        for (const auto& kv : Sub(res, 1)) {
          resource[Sub(kv, 1).at(0)] = Sub(Sub(kv, 2).at(0), 1).at(0);
        }
      }
      for (const auto& ss : Sub(rs, 2)) {
        const std::string scope = Sub(Sub(ss, 1).at(0), 1).at(0);
        for (const auto& sp : Sub(ss, 2)) {
          ExportedSpan e{scope, Sub(sp, 5).at(0), Hex(Sub(sp, 1).at(0)), Hex(Sub(sp, 2).at(0))};
          if (auto p = Sub(sp, 4); !p.empty()) e.parent_id = Hex(p[0]);
          for (const auto& kv : Sub(sp, 9)) {
            for (const auto& f : DecodePb(Sub(kv, 2).at(0))) {
              e.attributes[Sub(kv, 1).at(0)] =
                  f.number == 1 ? f.bytes : std::to_string(std::int64_t(f.varint));
            }
          }
          e.resource = resource;
          out.push_back(std::move(e));
        }
      }
    }
  }
  return out;
}

net::Task<void> Hello(http::Request& r, http::ResponseWriter& w) {
  const RequestTrace* t = TraceOf(r);
  std::string out = "hello";
  if (t != nullptr) {
    out += " " + FormatTraceparent(t->span);
    for (const auto& b : t->baggage) out += " " + b.key + "=" + b.value;
  }
  co_await w.Write(out);
}

TEST(TracingTest, SampledParentExportedUnderItsTrace) {
  ClearOtlpEnv();
  HttpPeer collector([](const PeerRequest&) { return PeerResponse{}; });
  base::Setenv("OTEL_EXPORTER_OTLP_ENDPOINT", collector.URL("/"));
  base::Setenv("ZOLMER_TRACE_SAMPLE_RATIO", "0");
  auto rt = NewRuntime();
  LogCapture logs;
  http::TestServer s(rt->Middleware(Hello));
  const std::string parent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  const std::string resp = Get(s.port(),
                               "POST /orders HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n"
                               "traceparent: " +
                                   parent +
                                   "\r\ntracestate: rojo=1\r\n"
                                   "baggage: user=al%20ice\r\nX-Request-ID: req-12345\r\n");
  // The handler sees the span as a child in the same trace, and the baggage.
  const std::string body = http::BodyOf(resp);
  EXPECT_TRUE(body.starts_with("hello 00-4bf92f3577b34da6a3ce929d0e0e4736-")) << body;
  EXPECT_TRUE(body.ends_with("-01 user=al ice")) << body;
  // Without a parent, ratio 0 samples nothing.
  Get(s.port(), "GET /root HTTP/1.1\r\nHost: h\r\n");
  // An unsampled parent is not overridden.
  Get(s.port(),
      "GET /unsampled HTTP/1.1\r\nHost: h\r\ntraceparent: "
      "00-11111111111111111111111111111111-2222222222222222-00\r\n");
  logs.Access(2);

  ASSERT_TRUE(rt->Shutdown(base::Context().WithTimeout(10s)));
  const auto requests = collector.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/traces");
  EXPECT_EQ(requests[0].HeaderValue("Content-Type"), "application/x-protobuf");
  const auto spans = Spans(requests);
  ASSERT_EQ(spans.size(), 1u);
  const ExportedSpan& sp = spans[0];
  EXPECT_EQ(sp.scope, "zolmer/cloud");
  EXPECT_EQ(sp.name, "cloud POST");
  EXPECT_EQ(sp.trace_id, "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(sp.parent_id, "00f067aa0ba902b7");
  EXPECT_EQ(sp.attributes.at("http.request.method"), "POST");
  EXPECT_EQ(sp.attributes.at("url.path"), "/orders");
  EXPECT_EQ(sp.attributes.at("zolmer.request_id"), "req-12345");
  EXPECT_EQ(sp.attributes.at("http.response.status_code"), "200");
  EXPECT_EQ(sp.resource.at("service.name"), "zolmer-cloud");
  EXPECT_EQ(sp.resource.at("deployment.environment"), "development");

  // An independent protobuf decoder reads the body as well-formed.
  char path[] = "/tmp/zolmer-otlp-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_EQ(write(fd, requests[0].body.data(), requests[0].body.size()),
            ssize_t(requests[0].body.size()));
  close(fd);
  FILE* p = popen(("protoc --decode_raw < " + std::string(path) + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string decoded;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) decoded.append(buf, n);
  const int status = pclose(p);
  unlink(path);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << decoded;
  EXPECT_NE(decoded.find("\"zolmer/cloud\""), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("\"cloud POST\""), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("\"zolmer-cloud\""), std::string::npos) << decoded;
  ClearOtlpEnv();
}

TEST(TracingTest, GzipBodiesAndShutdownDeliversQueuedSpans) {
  ClearOtlpEnv();
  HttpPeer collector([](const PeerRequest&) { return PeerResponse{}; });
  base::Setenv("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", collector.URL("/custom/traces"));
  base::Setenv("OTEL_EXPORTER_OTLP_COMPRESSION", "gzip");
  base::Setenv("ZOLMER_TRACE_SAMPLE_RATIO", "1");
  auto rt = NewRuntime();
  LogCapture logs;
  http::TestServer s(rt->Middleware(Hello));
  for (int i = 0; i < 5; ++i)
    Get(s.port(), "GET /n" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n");
  logs.Access(4);
  // The batch delay has not passed: nothing was sent before the shutdown.
  EXPECT_TRUE(collector.Requests().empty());
  ASSERT_TRUE(rt->Shutdown(base::Context().WithTimeout(10s)));
  const auto requests = collector.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].target, "/custom/traces");
  EXPECT_EQ(requests[0].HeaderValue("Content-Encoding"), "gzip");
  const auto spans = Spans(requests);
  ASSERT_EQ(spans.size(), 5u);
  std::set<std::string> paths, traces;
  for (const auto& sp : spans) {
    paths.insert(sp.attributes.at("url.path"));
    traces.insert(sp.trace_id);
    EXPECT_EQ(sp.parent_id, "");
  }
  EXPECT_EQ(paths.size(), 5u);
  EXPECT_EQ(traces.size(), 5u);                                // each root a trace of its own
  EXPECT_TRUE(rt->Shutdown(base::Context().WithTimeout(1s)));  // a second call is harmless
  ClearOtlpEnv();
}

TEST(TracingTest, FailingCollectorNeverReachesRequests) {
  ClearOtlpEnv();
  // A port nothing listens on.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int dead_port = ntohs(a.sin_port);
  close(fd);

  // One collector that is gone, one that keeps answering 503 (retried, then dropped).
  std::atomic<int> busy_calls{0};
  HttpPeer busy([&](const PeerRequest&) {
    ++busy_calls;
    return PeerResponse{.status = 503};
  });
  for (const std::string& endpoint :
       {"http://127.0.0.1:" + std::to_string(dead_port), busy.URL("")}) {
    base::Setenv("OTEL_EXPORTER_OTLP_ENDPOINT", endpoint);
    base::Setenv("ZOLMER_TRACE_SAMPLE_RATIO", "1");
    auto rt = NewRuntime();
    LogCapture logs;
    http::TestServer s(rt->Middleware(Hello));
    for (int i = 0; i < 3; ++i) {
      const std::string resp = Get(s.port(), "GET / HTTP/1.1\r\nHost: h\r\n");
      EXPECT_TRUE(resp.starts_with("HTTP/1.1 200")) << endpoint << resp;
      EXPECT_TRUE(http::BodyOf(resp).starts_with("hello 00-")) << endpoint << resp;
    }
    const auto start = std::chrono::steady_clock::now();
    (void)rt->Shutdown(base::Context().WithTimeout(2s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << endpoint;
  }
  EXPECT_GE(busy_calls.load(), 2);
  ClearOtlpEnv();
}

TEST(TracingTest, BadExporterSettingsFailNew) {
  ClearOtlpEnv();
  base::Setenv("OTEL_EXPORTER_OTLP_ENDPOINT", "not a url");
  auto rt = Runtime::New(base::Context::Background(), "cloud");
  base::SetLogWriter(nullptr);
  ASSERT_FALSE(rt);
  EXPECT_NE(rt.error().message().find("otlp"), std::string::npos);
  ClearOtlpEnv();
}

// Every line the process writes on standard output while serving is one JSON object with its
// keys in sorted order.
TEST(MiddlewareTest, StdoutCarriesOnlySortedJsonLines) {
  ClearOtlpEnv();
  char path[] = "/tmp/zolmer-stdout-XXXXXX";
  const int fd = mkstemp(path);
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  {
    auto rt = NewRuntime();
    http::TestServer s(rt->Middleware(Hello));
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          Get(s.port(),
              "GET /t" + std::to_string(t) + "?token=abcdefghijkl HTTP/1.1\r\nHost: h\r\n");
        }
      });
    }
    for (auto& t : ts) t.join();
    base::Logf("shutting down authorization=Bearer abcdefghijklmnop");
    s.Shutdown(1s);
  }
  base::SetLogWriter(nullptr);
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::string line;
  int access = 0, total = 0;
  while (std::getline(in, line)) {
    ++total;
    auto j = base::JsonParse(line);
    ASSERT_TRUE(j && j->is_object()) << line;
    // Re-encoding the parsed object (whose keys nlohmann sorts) gives the same text.
    base::OrderedJson sorted = base::OrderedJson::parse(j->dump());
    EXPECT_EQ(base::JsonEncode(sorted), line);
    EXPECT_EQ(line.find("abcdefghijkl"), std::string::npos) << line;
    if ((*j)["message"].get<std::string>().starts_with("http ")) ++access;
  }
  unlink(path);
  EXPECT_EQ(access, 40);
  EXPECT_GE(total, 41);
}

}  // namespace
}  // namespace zolmer::observability
