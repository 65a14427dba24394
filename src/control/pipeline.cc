// The filter chain in front of the route table: request metadata, security headers, the time
// limit, the body limit, the same-origin check, the CSRF check and the rate limits.
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>

#include "account/memstore.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/request_values.h"
#include "control/routes.h"
#include "control/rules.h"
#include "control/server.h"
#include "http/cookie.h"
#include "http/recorder.h"
#include "net/blocking.h"
#include "net/timeout.h"
#include "product/tempmail/memory_repository.h"
#include "product/tempmail/service.h"
#include "requestmeta/requestmeta.h"

namespace zolmer::control {

namespace {

constexpr std::string_view kCSP =
    "default-src 'self'; base-uri 'none'; object-src 'none'; frame-ancestors 'none'; "
    "form-action 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self' 'unsafe-inline'; connect-src 'self'";

// The security headers of every answer, in the four forms a request can need: over https or
// not, and with "Cache-Control: no-store" or without (assets).
const http::HeaderBlock& SecurityBlock(bool https, bool no_store) {
  static const auto make = [](bool https, bool no_store) {
    std::vector<http::Header::Field> f = {
        {"Content-Security-Policy", std::string(kCSP)},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "same-origin"},
        {"Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=(), usb=()"},
        {"Cross-Origin-Opener-Policy", "same-origin"},
    };
    if (https) f.push_back({"Strict-Transport-Security", "max-age=31536000; includeSubDomains"});
    if (no_store) f.push_back({"Cache-Control", "no-store"});
    return http::HeaderBlock(std::move(f));
  };
  static const http::HeaderBlock blocks[2][2] = {{make(false, false), make(false, true)},
                                                 {make(true, false), make(true, true)}};
  return blocks[https][no_store];
}

void SecurityHeaders(const http::Request& r, http::Header& h) {
  const http::HeaderBlock& block =
      SecurityBlock(requestmeta::IsHTTPS(r), !r.path.starts_with("/assets/"));
  if (h.empty()) {
    h.UseBlock(block);
    return;
  }
  for (const auto& f : block.fields()) h.Set(f.name, f.value);
}

// Copies a held-back response onto the writer's head: a header set there replaces the one the
// pipeline set under that name.
void MergeHeaders(const http::Header& from, http::Header& to) {
  const auto& fields = from.fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i];
    bool seen = false;
    for (std::size_t j = 0; j < i && !seen; ++j) {
      seen = base::EqualFoldASCII(fields[j].name, f.name);
    }
    if (!seen) to.Del(f.name);
    to.Add(f.name, f.value);
  }
}

net::Task<void> Send(const Response& resp, http::ResponseWriter& w, bool head) {
  MergeHeaders(resp.header(), w.header());
  w.WriteHeader(resp.status());
  if (resp.body().empty()) co_return;
  // The whole body is known: declared, it goes out with the head in one write instead of
  // chunks and a last chunk after them.
  const int status = resp.status();
  if (!head && status >= 200 && status != 204 && status != 304 &&
      !w.header().Has("Content-Length") && !w.header().Has("Transfer-Encoding")) {
    w.header().Set("Content-Length", std::to_string(resp.body().size()));
  }
  (void)co_await w.Write(resp.body());
}

net::Task<void> TimedOut(http::ResponseWriter& w) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(503);
  (void)co_await w.Write("request timed out");
}

// Reads the body, never more than limit + 1 bytes.
net::Task<base::Result<std::string>> ReadLimited(http::Body& body, std::size_t limit) {
  std::string out;
  std::vector<char> buf(16 * 1024);
  while (out.size() <= limit) {
    std::size_t want = std::min(buf.size(), limit + 1 - out.size());
    auto n = co_await body.Read(std::span<char>(buf.data(), want));
    if (!n) {
      if (n.error().Is(base::kEOF)) co_return out;
      co_return base::Fail(n.error());
    }
    out.append(buf.data(), *n);
  }
  co_return out;
}

}  // namespace

// The part of a request that runs on the blocking pool: it owns a copy of the request so that a
// handler still running after the time limit touches nothing of the connection.
struct Job {
  http::Request req;
  http::StringBody body{""};
  Response resp;
  bool stream = false;  // the filters passed; a streaming route or the multiplexer answers
  std::atomic<bool> done{false};
};

// The timer the waiting task sleeps on until the job is done or the time limit passes.
struct Waiter {
  Waiter(boost::asio::any_io_executor ex, std::chrono::steady_clock::time_point deadline)
      : executor(ex), timer(ex, deadline) {}
  boost::asio::any_io_executor executor;  // the request's own (a strand of the connection)
  boost::asio::steady_timer timer;
};

class Pipeline : public std::enable_shared_from_this<Pipeline> {
 public:
  Pipeline(Server& s, std::shared_ptr<const Routes> routes)
      : s_(s), routes_(std::move(routes)), state_in_memory_(StateInMemory(s)) {}

  net::Task<void> Run(http::Request& r, http::ResponseWriter& w);

 private:
  // Runs the job on the blocking pool, then wakes the waiting task if it still waits.
  void Start(std::shared_ptr<Job> job, std::shared_ptr<Waiter> waiter);
  // The origin, CSRF and rate-limit stages and, when they pass, the synchronous route (looked
  // up when not given); false when a streaming route or the multiplexer answers instead.
  bool Decide(http::Request& r, Response& resp, const SyncRoute* route);
  // Decide, with a handler's failure answered 500.
  bool DecideOrFail(http::Request& r, Response& resp, const SyncRoute* route);
  // The route when the request is answered on the connection's own thread: a read of a route
  // that never waits, or waits only on state this process holds in memory.
  const SyncRoute* InlineRoute(const http::Request& r) const;
  net::Task<void> RunInline(const SyncRoute& route, http::Request& r, http::ResponseWriter& w,
                            std::chrono::steady_clock::time_point deadline,
                            const std::function<void()>& cancel);
  bool CheckOrigin(const http::Request& r, Response& resp);
  bool CheckCSRF(http::Request& r, Response& resp);
  bool CheckRate(const http::Request& r, Response& resp);

  // Whether the account store and the temporary-mail repository both answer from memory, so
  // that no call to them waits.
  static bool StateInMemory(const Server& s) {
    if (dynamic_cast<const account::MemStore*>(s.store().get()) == nullptr) return false;
    const auto& mail = s.temp_mail();
    return !mail || dynamic_cast<const product::tempmail::MemoryRepository*>(
                        mail->repository.get()) != nullptr;
  }

  Server& s_;
  std::shared_ptr<const Routes> routes_;
  const bool state_in_memory_;
};

net::Task<void> Pipeline::Run(http::Request& r, http::ResponseWriter& w) {
  SecurityHeaders(r, w.header());
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + TimeoutForPath(r.path, r.method);
  auto [ctx, cancel] = base::Context().WithDeadlineAndCancel(deadline);
  if (const SyncRoute* route = InlineRoute(r)) {
    SetRequestContext(r, ctx);
    co_await RunInline(*route, r, w, deadline, cancel);
    co_return;
  }

  auto job = std::make_shared<Job>();
  job->req = r;

  // The body stage: unsafe methods get their whole body in memory, within the path's limit.
  if (!IsSafeMethod(r.method)) {
    const std::size_t limit = BodyLimitForPath(r.path);
    if (r.content_length > static_cast<std::int64_t>(limit)) {
      co_await http::Error(w, "request body is too large", 413);
      co_return;
    }
    auto left = deadline - std::chrono::steady_clock::now();
    auto read = co_await net::WithTimeout<std::string>(
        std::chrono::duration_cast<base::Duration>(left), ReadLimited(*r.body, limit));
    if (!read) {
      cancel();
      if (read.error().Is(net::kTimeout)) {
        co_await TimedOut(w);
      } else {
        co_await http::Error(w, "could not read request body", 400);
      }
      co_return;
    }
    if (read->size() > limit) {
      co_await http::Error(w, "request body is too large", 413);
      co_return;
    }
    job->body = http::StringBody(*read);
    job->req.content_length = static_cast<std::int64_t>(read->size());
    job->req.chunked = false;
    job->req.header.Del("Transfer-Encoding");
    job->req.header.Set("Content-Length", std::to_string(read->size()));
    SetBody(job->req, std::move(*read));
  }
  job->req.body = &job->body;
  SetRequestContext(job->req, ctx);
  AttachSessionCache(job->req);

  auto parsed = http::ParseForm(job->req.method, job->req.header.Get("Content-Type"),
                                BodyOf(job->req), job->req.raw_query);
  if (!parsed) {
    co_await http::Error(w, "request has too many form fields", 400);
    co_return;
  }
  SetForm(job->req, std::move(*parsed));

  // The rest runs on the blocking pool; this task waits for it or for the time limit.
  auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor, deadline);
  Start(job, waiter);
  co_await waiter->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // A job that ended only at the limit (its context ran out) is as late as one still running.
  if (!job->done.load() || std::chrono::steady_clock::now() >= deadline) {
    cancel();
    co_await TimedOut(w);
    co_return;
  }
  if (!job->stream) {
    co_await Send(job->resp, w, r.method == "HEAD");
    co_return;
  }

  // A streaming route (or the multiplexer's own redirect): it writes as it goes, so past the
  // limit the connection is closed instead of answered.
  MergeHeaders(job->resp.header(), w.header());
  auto left =
      std::chrono::duration_cast<base::Duration>(deadline - std::chrono::steady_clock::now());
  auto served = co_await net::WithTimeout<bool>(
      left,
      [](const Routes& routes, Job& j, http::ResponseWriter& w) -> net::Task<base::Result<bool>> {
        co_await routes.Serve(j.req, w);
        co_return true;
      }(*routes_, *job, w));
  if (!served) {
    cancel();
    if (w.head_sent()) {
      w.Abort();
    } else {
      co_await TimedOut(w);
    }
  }
}

void Pipeline::Start(std::shared_ptr<Job> job, std::shared_ptr<Waiter> waiter) {
  // The pool holds the waiter only weakly: when the time limit has answered and the connection
  // is gone, the job's end wakes nobody.
  std::weak_ptr<Waiter> wake = waiter;
  net::RunOffLoop(
      waiter->executor,
      [self = shared_from_this(), job = std::move(job)] {
        job->stream = !self->DecideOrFail(job->req, job->resp, nullptr);
        job->done.store(true);
      },
      [wake] {
        if (auto w = wake.lock()) w->timer.cancel();
      });
}

bool Pipeline::Decide(http::Request& r, Response& resp, const SyncRoute* route) {
  if (!CheckOrigin(r, resp) || !CheckCSRF(r, resp) || !CheckRate(r, resp)) return true;
  if (!route) route = routes_->FindSync(r);
  if (!route) return false;
  route->handler(resp, r);
  return true;
}

bool Pipeline::DecideOrFail(http::Request& r, Response& resp, const SyncRoute* route) {
  try {
    return Decide(r, resp, route);
  } catch (const std::exception& e) {
    base::LogLine(std::string("control: handler failed: ") + e.what());
    resp = Response();
    Error(resp, "internal server error", 500);
    return true;
  }
}

const SyncRoute* Pipeline::InlineRoute(const http::Request& r) const {
  // Unsafe methods may reach the rate limiter's session lookup, bodies and whatever a mutation
  // sets off (mail, webhooks), so only reads qualify.
  if (r.method != "GET" && r.method != "HEAD") return nullptr;
  const SyncRoute* route = routes_->FindSync(r);
  if (!route) return nullptr;
  switch (route->waits) {
    case Waits::kNothing:
      return route;
    case Waits::kMemoryState:
      return state_in_memory_ ? route : nullptr;
    case Waits::kAnything:
      return nullptr;
  }
  return nullptr;
}

net::Task<void> Pipeline::RunInline(const SyncRoute& route, http::Request& r,
                                    http::ResponseWriter& w,
                                    std::chrono::steady_clock::time_point deadline,
                                    const std::function<void()>& cancel) {
  AttachSessionCache(r);
  auto parsed = http::ParseForm(r.method, r.header.Get("Content-Type"), "", r.raw_query);
  if (!parsed) {
    co_await http::Error(w, "request has too many form fields", 400);
    co_return;
  }
  // A request without one reads as an empty form.
  if (parsed->post.size() != 0 || parsed->query.size() != 0) SetForm(r, std::move(*parsed));
  // A handler reads the body the pipeline kept (none for a read), never the connection.
  http::StringBody none{""};
  http::Body* const connection_body = r.body;
  r.body = &none;
  Response resp;
  (void)DecideOrFail(r, resp, &route);
  r.body = connection_body;
  // Nothing can interrupt a handler on this thread; one that ended only past the limit is as
  // late as one still running on the pool.
  if (std::chrono::steady_clock::now() >= deadline) {
    cancel();
    co_await TimedOut(w);
    co_return;
  }
  co_await Send(resp, w, r.method == "HEAD");
}

bool Pipeline::CheckOrigin(const http::Request& r, Response& resp) {
  if (IsSafeMethod(r.method) || IntegrityExempt(r.path) ||
      APIBearerRequest(r.path, r.header.Get("Authorization"))) {
    return true;
  }
  std::string_view value = r.header.Get("Origin");
  if (value.empty()) value = r.header.Get("Referer");
  if (MatchesRequestOrigin(requestmeta::Scheme(r), r.host, value)) return true;
  Error(resp, "request origin is not allowed", 403);
  return false;
}

bool Pipeline::CheckCSRF(http::Request& r, Response& resp) {
  if (r.path.starts_with("/assets/") || r.path == "/healthz") return true;
  const bool https = requestmeta::IsHTTPS(r);
  std::string token;
  if (auto c = http::FirstCookie(r.header, CSRFCookieName(https)); c && ValidCSRFToken(*c)) {
    token = std::move(*c);
  } else {
    auto fresh = NewCSRFToken();
    if (!fresh) {
      Error(resp, "could not initialize request protection", 500);
      return false;
    }
    token = std::move(*fresh);
    http::Cookie cookie;
    cookie.name = std::string(CSRFCookieName(https));
    cookie.value = token;
    cookie.path = "/";
    cookie.http_only = true;
    cookie.secure = https;
    cookie.same_site = http::SameSite::kStrict;
    http::SetCookie(resp.header(), cookie);
  }
  if (!IsSafeMethod(r.method) && !IntegrityExempt(r.path) &&
      !APIBearerRequest(r.path, r.header.Get("Authorization"))) {
    std::string submitted(r.header.Get("X-CSRF-Token"));
    if (submitted.empty()) submitted = FormOf(r).Value("csrf_token");
    if (!SameToken(submitted, token)) {
      Error(resp, "request token is not valid", 403);
      return false;
    }
  }
  SetCSRFToken(r, std::move(token));
  return true;
}

bool Pipeline::CheckRate(const http::Request& r, Response& resp) {
  if (IsSafeMethod(r.method) || r.path == "/stripe/webhook") return true;
  std::string ip = ClientIP(r);
  if (ip.empty()) ip = "unknown";
  for (const RatePolicy& p : RatePoliciesFor(r.path)) {
    std::string subject;
    switch (p.subject) {
      case RateSubject::kClientAddress:
        subject = ip;
        break;
      case RateSubject::kLoginEmail:
        subject = base::ToLowerASCII(base::TrimSpace(FormOf(r).Value("email")));
        if (subject.empty()) continue;
        break;
      case RateSubject::kInviteToken:
        subject = ip + "|" + FormOf(r).Value("token");
        break;
      case RateSubject::kActor:
        subject = s_.RateActor(r, ip);
        break;
    }
    auto d = s_.limiter_.Allow(RateBucketKey(p.name, subject), p.limit, p.window);
    if (!d.allowed) {
      resp.header().Set("Retry-After", RetryAfter(d.wait));
      resp.header().Set("RateLimit-Policy", RateLimitPolicyValue(p));
      Error(resp, "too many requests", 429);
      return false;
    }
  }
  return true;
}

http::Handler Server::Serve(std::shared_ptr<const Routes> routes) {
  auto resolver = requestmeta::Resolver::New(options_.trusted_proxies);
  if (!resolver) base::FatalLine(resolver.error().message());
  auto meta = std::make_shared<requestmeta::Resolver>(std::move(*resolver));
  auto pipeline = std::make_shared<Pipeline>(*this, std::move(routes));
  http::Handler inner = [pipeline](http::Request& r, http::ResponseWriter& w) {
    return pipeline->Run(r, w);
  };
  http::Handler outer = meta->Middleware(std::move(inner));
  return [meta, outer = std::move(outer)](http::Request& r, http::ResponseWriter& w) {
    return outer(r, w);
  };
}

}  // namespace zolmer::control
