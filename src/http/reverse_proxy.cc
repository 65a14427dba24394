#include "http/reverse_proxy.h"

#include <algorithm>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/hostport.h"
#include "base/strings.h"
#include "http/buffer_parser.h"
#include "http/conn_reader.h"
#include "http/field_name.h"
#include "http/status.h"
#include "http/wire.h"
#include "net/copy_buffer.h"
#include "net/pipe.h"
#include "net/prefix_stream.h"

namespace zolmer::http {

namespace bhttp = boost::beast::http;

namespace {

using net::CopyBuffer;
using net::kCopyBuffer;

constexpr std::string_view kHopHeaders[] = {"Connection",
                                            "Proxy-Connection",
                                            "Keep-Alive",
                                            "Proxy-Authenticate",
                                            "Proxy-Authorization",
                                            "Te",
                                            "Trailer",
                                            "Transfer-Encoding",
                                            "Upgrade"};

// kHopHeaders by length: every field of every message passes the check, and most are compared
// with no name at all this way.
constexpr std::size_t kHopSlots = 2;  // names of one length at most; a third stops the build
constexpr auto kHopByLength = [] {
  std::array<std::array<std::string_view, kHopSlots>, 20> t{};
  for (std::string_view h : kHopHeaders) {
    auto& slots = t.at(h.size());
    *std::find(slots.begin(), slots.end(), std::string_view()) = h;
  }
  return t;
}();

bool IsHopHeader(std::string_view name) {
  if (name.size() >= kHopByLength.size()) return false;
  for (std::string_view h : kHopByLength[name.size()]) {
    if (!h.empty() && base::EqualFoldASCII(h, name)) return true;
  }
  return false;
}

// The most bytes of a backend's chunked framing (a chunk-size line, the trailers) buffered before
// the response is given up as broken.
constexpr std::size_t kMaxPendingFraming = 64 << 10;

const base::Error kNoResponse = base::Error::New("http: backend closed before sending a response");
const base::Error kBadResponse = base::Error::New("http: malformed response from backend");

// The token an upgrade asks for ("websocket"), or "" when the header set asks for none.
std::string UpgradeType(const Header& h) {
  if (!h.HasToken("Connection", "upgrade")) return "";
  return std::string(h.Get("Upgrade"));
}

std::string ClientIP(const std::string& remote) {
  auto hp = base::SplitHostPort(remote);
  return hp ? hp->host : std::string();
}

// The request line and header block sent to the backend.
std::string RequestHead(const Request& r, bool chunked) {
  std::string out;
  out.reserve(512);
  std::string uri = r.raw_path.empty() ? std::string("/") : r.raw_path;
  if (!r.raw_query.empty()) uri += "?" + r.raw_query;
  out.append(r.method).append(" ").append(uri).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(r.host).append("\r\n");
  // The fields go as they are, but for those the framing below replaces.
  for (const auto& f : r.header.fields()) {
    if (base::EqualFoldASCII(f.name, "Host") || base::EqualFoldASCII(f.name, "Content-Length") ||
        (chunked && base::EqualFoldASCII(f.name, "Transfer-Encoding"))) {
      continue;
    }
    AppendField(out, f.name, f.value);
  }
  if (chunked) {
    out.append("Transfer-Encoding: chunked\r\n");
  } else if (r.content_length > 0 ||
             (r.content_length == 0 &&
              (r.method == "POST" || r.method == "PUT" || r.method == "PATCH"))) {
    out.append("Content-Length: ").append(std::to_string(r.content_length)).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

// Copies the client's request body to the backend, chunked when its length is unknown.
// `client_failed` tells a failure to read the body from one to write it.
net::Task<base::Result<void>> SendBody(Request& r, net::Stream& backend, bool chunked,
                                       bool& client_failed) {
  if (r.content_length == 0) co_return base::Result<void>{};
  // Room for the chunk framing around the data; a small body of known length needs no more.
  const std::size_t size = r.content_length > 0
                               ? std::min<std::size_t>(r.content_length + 18, kCopyBuffer)
                               : kCopyBuffer;
  CopyBuffer buf(size);
  while (true) {
    auto n = co_await r.body->Read(
        std::span<char>(buf.data() + (chunked ? 16 : 0), buf.size() - (chunked ? 18 : 0)));
    if (!n) {
      if (!n.error().Is(base::kEOF)) {
        client_failed = true;
        co_return base::Fail(n.error());
      }
      if (chunked) co_return co_await backend.Write(std::string_view("0\r\n\r\n"));
      co_return base::Result<void>{};
    }
    if (!chunked) {
      if (auto w = co_await backend.Write(std::span<const char>(buf.data(), *n)); !w) co_return w;
      continue;
    }
    // Frame the chunk in place: size line before the data, CRLF after.
    char size[18];
    const int len = std::snprintf(size, sizeof size, "%zx\r\n", *n);
    char* start = buf.data() + 16 - len;
    std::memcpy(start, size, static_cast<std::size_t>(len));
    buf[16 + *n] = '\r';
    buf[16 + *n + 1] = '\n';
    if (auto w = co_await backend.Write(
            std::span<const char>(start, static_cast<std::size_t>(len) + *n + 2));
        !w) {
      co_return w;
    }
  }
}

// Parses a backend's response straight into the head the proxy passes on, and its body into
// the buffer given before each put. A parser that stores the fields itself would allocate a node
// for each and leave them to be copied again.
class ResponseParser final : public BufferParser<false> {
 public:
  // The fields go into `into`, which must be empty.
  explicit ResponseParser(Header& into) : head_{.header = into} {
    header_limit(1 << 20);
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  ResponseHead& head() { return head_; }

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view, boost::beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view reason, int, error_code&) override {
    head_.status = code;
    head_.reason.assign(reason.data(), reason.size());
  }
  void on_field_impl(bhttp::field f, boost::beast::string_view name,
                     boost::beast::string_view value, error_code&) override {
    // The fields of a chunked body's trailer come after the head has gone: they are dropped.
    if (is_header_done()) return;
    AddField(head_.header, f, name, value);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}

  ResponseHead head_;
};

// Reads the backend's response head into `into`, skipping interim (1xx) responses. On failure
// `into` holds what was parsed of the head.
net::Task<base::Result<void>> ReadResponseHead(std::optional<ResponseParser>& parser, Header& into,
                                               ConnReader& reader, bool head_request) {
  while (true) {
    into.clear();
    parser.emplace(into);
    if (head_request) parser->skip(true);
    bool got_any = false;
    while (!parser->is_header_done()) {
      if (reader.available() > 0) {
        got_any = true;
        boost::system::error_code ec;
        const std::size_t used = parser->put(reader.data(), ec);
        reader.Consume(used);
        if (parser->is_header_done()) break;
        if (ec && ec != bhttp::error::need_more) co_return base::Fail(kBadResponse);
      }
      auto more = co_await reader.Fill();
      if (!more) {
        if (more.error().Is(base::kEOF))
          co_return base::Fail(got_any ? base::kUnexpectedEOF : kNoResponse);
        co_return base::Fail(more.error());
      }
    }
    // Every informational answer but a switch of protocols comes before the final one.
    const int status = parser->head().status;
    if (status >= 100 && status < 200 && status != 101) continue;
    // The parser takes any three digits; no code below 100 means anything, and passed on it
    // would leave the client's answer without a status, which is sent as 200.
    if (status < 100) co_return base::Fail(kBadResponse);
    parser->eager(true);
    co_return base::Result<void>{};
  }
}

// Passes a body of declared length on to the client straight from the read buffer: it has no
// framing for the parser to take off, so copying it through the parser into a buffer of its own
// would only move every byte once more, in smaller pieces. Bytes after the body stay buffered.
net::Task<bool> CopyDeclaredBody(std::uint64_t left, ConnReader& reader, ResponseWriter& w) {
  while (left > 0) {
    if (reader.available() == 0) {
      if (!co_await reader.Fill()) co_return false;
      continue;
    }
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, reader.available()));
    const auto data = reader.data();
    if (!co_await w.Write(std::string_view(static_cast<const char*>(data.data()), n))) {
      co_return false;
    }
    reader.Consume(n);
    left -= n;
  }
  co_return true;
}

// Passes the response body on to the client as the parser takes it from the backend, through
// a buffer of the given size, each piece flushed at once with flush_each. False when the body
// broke off, was malformed, or the client could not take it: the backend connection is of no
// more use then. (A coroutine of its own keeps the proxy's frame small enough to be recycled.)
net::Task<bool> CopyBody(ResponseParser& parser, ConnReader& reader, ResponseWriter& w,
                         std::size_t size, bool flush_each) {
  if (!parser.is_done() && !parser.chunked()) {
    if (const auto left = parser.content_length_remaining()) {
      co_return co_await CopyDeclaredBody(*left, reader, w);
    }
  }
  CopyBuffer buf(size);
  // The parser takes a second look at the last chunk only with at least five bytes ("0", CRLF
  // and the CRLF that ends the trailers); it asserts so.
  bool stalled_on_zero = false;
  while (!parser.is_done()) {
    parser.SetBuffer(std::span<char>(buf.data(), buf.size()));
    std::size_t produced = 0;
    if (reader.available() > 0 && !(stalled_on_zero && reader.available() < 5)) {
      boost::system::error_code ec;
      const std::size_t used = parser.put(reader.data(), ec);
      reader.Consume(used);
      produced = buf.size() - parser.room();
      stalled_on_zero = used == 0 && produced == 0 && reader.available() > 0 &&
                        static_cast<const char*>(reader.data().data())[0] == '0';
      // Nothing usable in that many bytes: a chunk-size line or trailers without end.
      const bool stuck = used == 0 && produced == 0 && reader.available() > kMaxPendingFraming;
      if (stuck || (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more)) {
        co_return false;
      }
    }
    if (produced > 0) {
      auto wrote = co_await w.Write(std::string_view(buf.data(), produced));
      if (wrote && flush_each) wrote = co_await w.Flush();
      if (!wrote) co_return false;
      continue;
    }
    if (parser.is_done()) break;
    auto more = co_await reader.Fill();
    if (!more) {
      if (more.error().Is(base::kEOF) && parser.need_eof()) {
        boost::system::error_code ec;
        parser.put_eof(ec);
        if (!ec) break;
      }
      co_return false;
    }
  }
  co_return true;
}

// Whether the request's handling was cancelled (its client went away).
net::Task<bool> Cancelled() {
  const auto cs = co_await boost::asio::this_coro::cancellation_state;
  co_return cs.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace

void RemoveHopHeaders(Header& h) {
  // Names listed in Connection are hop-by-hop too. Most name no field but one of the fixed list
  // ("keep-alive", "close", "upgrade"), which need no list of their own.
  std::vector<std::string> listed;
  for (const auto& f : h.fields()) {
    if (!base::EqualFoldASCII(f.name, "Connection")) continue;
    std::string_view rest = f.value;
    for (;;) {
      const auto comma = rest.find(',');
      auto name = base::TrimSpace(rest.substr(0, comma));
      if (!name.empty() && !IsHopHeader(name) && h.Has(name)) listed.emplace_back(name);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // One pass over the fields for all the names.
  h.DelIf([&](std::string_view name) {
    return IsHopHeader(name) ||
           std::any_of(listed.begin(), listed.end(),
                       [name](const std::string& l) { return base::EqualFoldASCII(l, name); });
  });
}

BackendConn::BackendConn() = default;
BackendConn::BackendConn(BackendConn&&) noexcept = default;
BackendConn& BackendConn::operator=(BackendConn&&) noexcept = default;
BackendConn::~BackendConn() = default;

namespace {

// Idle connections per key behind one lock.
class KeyedIdlePool final : public IdlePool {
 public:
  KeyedIdlePool(std::function<std::string(const Request&)> key, std::size_t max_per_key)
      : key_(std::move(key)), max_per_key_(max_per_key) {}

  std::optional<BackendConn> Take(const Request& r) override {
    const std::string key = key_ ? key_(r) : std::string();
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end() || it->second.empty()) return std::nullopt;
    BackendConn conn = std::move(it->second.back());
    it->second.pop_back();
    if (it->second.empty()) idle_.erase(it);
    return conn;
  }

  void Put(const Request& r, BackendConn conn) override {
    const std::string key = key_ ? key_(r) : std::string();
    std::lock_guard lock(mu_);
    auto& list = idle_[key];
    if (list.size() >= max_per_key_) {
      conn.stream->Close();
      return;
    }
    list.push_back(std::move(conn));
  }

 private:
  const std::function<std::string(const Request&)> key_;
  const std::size_t max_per_key_;
  std::mutex mu_;
  std::map<std::string, std::vector<BackendConn>> idle_;
};

}  // namespace

ReverseProxy::ReverseProxy(Options options)
    : options_(std::move(options)),
      idle_(options_.idle_pool
                ? options_.idle_pool
                : std::make_shared<KeyedIdlePool>(options_.pool_key, options_.max_idle_per_key)) {}

void ReverseProxy::Abandon(net::Stream& conn) {
  if (options_.abandon) {
    options_.abandon(conn);
  } else {
    conn.Close();
  }
}

net::Task<ReverseProxy::Outcome> ReverseProxy::SwitchProtocols(Request& r, ResponseWriter& w,
                                                               const std::string& upgrade,
                                                               std::unique_ptr<net::Stream> conn,
                                                               ConnReader& reader,
                                                               ResponseHead& res) {
  const std::string res_upgrade = UpgradeType(res.header);
  if (upgrade.empty() || !base::EqualFoldASCII(upgrade, res_upgrade)) {
    conn->Close();
    // The refusal is the proxy's answer, without the backend's fields.
    if (&res.header == &w.header()) res.header.clear();
    co_await options_.error_handler(
        w, r,
        base::Error::New("backend tried to switch protocol \"" + res_upgrade + "\" when \"" +
                         upgrade + "\" was requested"));
    co_return Outcome::kFailed;
  }
  if (options_.modify_response) options_.modify_response(r, res);
  auto client = w.Hijack();
  if (!client) {
    conn->Close();
    co_return Outcome::kAborted;
  }
  std::string out = "HTTP/1.1 101 Switching Protocols\r\n";
  AppendHeader(out, res.header);
  out.append("\r\n");
  auto wrote = co_await (*client)->Write(out);
  if (!wrote) {
    conn->Close();
    co_return Outcome::kAborted;
  }
  auto backend = net::WithPrefix(reader.TakeBuffered(), std::move(conn));
  co_await net::Pipe(**client, *backend);
  co_return Outcome::kDone;
}

net::Task<ReverseProxy::Outcome> ReverseProxy::Serve(Request& r, ResponseWriter& w) {
  const std::string upgrade = UpgradeType(r.header);
  const std::string client_ip = ClientIP(r.remote_addr);
  if (options_.director) options_.director(r);
  RemoveHopHeaders(r.header);
  if (!upgrade.empty()) {
    r.header.Set("Connection", "Upgrade");
    r.header.Set("Upgrade", upgrade);
  }
  if (!client_ip.empty()) {
    std::string xff;
    for (auto v : r.header.Values("X-Forwarded-For")) {
      if (!xff.empty()) xff += ", ";
      xff += v;
    }
    r.header.Set("X-Forwarded-For", xff.empty() ? client_ip : xff + ", " + client_ip);
  }
  const bool chunked = r.content_length < 0;
  const std::string head = RequestHead(r, chunked);

  // Send the request, on an idle connection when there is one. A reused connection may have been
  // closed by the backend meanwhile; a request without a body is then sent again on a new one.
  std::unique_ptr<net::Stream> conn;
  std::optional<ResponseParser> parser;
  std::unique_ptr<ConnReader> reader;
  // The backend's fields are parsed straight into the client's header when it has none (as it
  // mostly has none), whose list keeps its room from one response of the connection to the next;
  // else into a header set of the proxy's, merged after.
  const bool into_writer = w.header().empty();
  std::unique_ptr<Header> own_header;
  if (!into_writer) own_header = std::make_unique<Header>();
  Header& into = into_writer ? w.header() : *own_header;
  for (int attempt = 0;; ++attempt) {
    conn = nullptr;
    reader = nullptr;
    if (attempt == 0 && upgrade.empty()) {
      if (auto idle = idle_->Take(r)) {
        conn = std::move(idle->stream);
        reader = std::move(idle->reader);
      }
    }
    const bool reused = conn != nullptr;
    if (!conn) {
      auto dialed = co_await options_.dial(r);
      if (!dialed) {
        if (co_await Cancelled()) {
          w.Abort();
          co_return Outcome::kAborted;
        }
        co_await options_.error_handler(w, r, dialed.error());
        co_return Outcome::kFailed;
      }
      conn = std::move(*dialed);
    }
    if (!reader) reader = std::make_unique<ConnReader>(*conn);
    bool client_failed = false;
    base::Result<void> got = co_await conn->Write(head);
    // (A request without a body needs no coroutine for it.)
    if (got && r.content_length != 0) got = co_await SendBody(r, *conn, chunked, client_failed);
    if (got) got = co_await ReadResponseHead(parser, into, *reader, r.method == "HEAD");
    if (got) break;
    // No response goes on from this backend: the client's header is as it was.
    into.clear();
    // Nobody waits for an answer any more: the backend stops working on this request.
    if (client_failed || co_await Cancelled()) {
      Abandon(*conn);
      w.Abort();
      co_return Outcome::kAborted;
    }
    conn->Close();
    const bool retry = reused && r.content_length == 0 && reader->available() == 0;
    if (!retry) {
      co_await options_.error_handler(w, r, got.error());
      co_return Outcome::kFailed;
    }
  }

  ResponseHead& res = parser->head();

  if (res.status == 101)
    co_return co_await SwitchProtocols(r, w, upgrade, std::move(conn), *reader, res);

  const bool backend_close =
      parser->need_eof() || res.header.HasToken("Connection", "close") || !parser->keep_alive();
  RemoveHopHeaders(res.header);
  if (options_.modify_response) options_.modify_response(r, res);
  if (!into_writer) {
    for (const auto& f : res.header.fields()) w.header().Add(f.name, f.value);
  }
  const auto length = parser->content_length();
  if (length && BodyAllowed(res.status) && r.method != "HEAD") {
    w.header().Set("Content-Length", std::to_string(*length));
  }
  w.WriteHeader(res.status);
  // Without a known length the response may be a stream: pass each piece on at once.
  const bool flush_each = !length;

  if (!co_await CopyBody(*parser, *reader, w,
                         length ? std::clamp<std::size_t>(*length, 1, kCopyBuffer) : kCopyBuffer,
                         flush_each)) {
    Abandon(*conn);
    w.Abort();
    co_return Outcome::kAborted;
  }
  if (!w.head_sent()) (void)co_await w.Flush();
  if (backend_close || reader->available() > 0 || r.header.HasToken("Connection", "close")) {
    conn->Close();
  } else {
    BackendConn idle;
    idle.stream = std::move(conn);
    reader->Release();
    idle.reader = std::move(reader);
    idle_->Put(r, std::move(idle));
  }
  co_return Outcome::kDone;
}

}  // namespace zolmer::http
