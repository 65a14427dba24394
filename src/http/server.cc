#include "http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>

#include "base/log.h"
#include "base/strings.h"
#include "http/buffer_parser.h"
#include "http/conn_reader.h"
#include "http/field_name.h"
#include "http/sniff.h"
#include "http/status.h"
#include "http/wire.h"
#include "net/accept_loop.h"
#include "net/placement.h"
#include "net/prefix_stream.h"

namespace zolmer::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// The longest chunk-size line (extensions included) of a chunked request body.
constexpr std::size_t kMaxChunkLine = 4096;

// Parses a request straight into the connection's Request, and its body into the buffer given
// before each put. A parser that stores the head itself would allocate for its start line and
// for each field, only for them to be copied again.
class Parser final : public BufferParser<true> {
 public:
  // The head goes into req, made as new for it.
  explicit Parser(Request& req) : req_(req) {}

  // Whether a chunk-size line was refused for its length.
  bool line_too_long() const { return line_too_long_; }

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version, error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.proto_minor = version % 10;
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field f, boost::beast::string_view name,
                     boost::beast::string_view value, error_code&) override {
    // The fields of a chunked body's trailer come after the handler has the head: dropped.
    if (is_header_done()) return;
    AddField(req_.header, f, name, value);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions,
                            error_code& ec) override {
    if (extensions.size() > kMaxChunkLine) {
      line_too_long_ = true;
      ec = bhttp::error::bad_chunk_extension;
    }
  }

  Request& req_;
  bool line_too_long_ = false;
};

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();

// The time point d after now, or never for a zero (or negative) d.
Clock::time_point After(base::Duration d) {
  return d > base::Duration::zero() ? Clock::now() + d : kNever;
}

// One connection. Every time limit of the connection runs on its one timer: setting a limit only
// stores a time point, and the timer, armed at the earliest limit it was given, re-arms itself for
// the limit in force when it fires early. So limits set and cleared on every request cost no timer
// operation while requests keep coming. Everything here runs on the connection's strand.
struct ConnState : std::enable_shared_from_this<ConnState> {
  explicit ConnState(const asio::any_io_executor& ex) : strand(ex), timer(ex) {}

  // The read in progress must end by t: past it the connection's task is cancelled.
  void SetRead(Clock::time_point t) {
    read_deadline = t;
    Arm(t);
  }
  void ClearRead() { read_deadline = kNever; }
  // The response must be written by t: past it the connection is closed.
  void SetWrite(Clock::time_point t) {
    write_deadline = t;
    Arm(t);
  }
  void ClearWrite() { write_deadline = kNever; }
  // Ends the timer for good (the connection is done or taken over).
  void StopTimer() {
    read_deadline = write_deadline = kNever;
    if (armed != kNever) {
      ++generation;
      armed = kNever;
      timer.cancel();
    }
  }

  void Arm(Clock::time_point t) {
    if (t >= armed) return;
    armed = t;
    const std::uint64_t g = ++generation;
    // A wait pending for a later time is cancelled; its handler sees a stale generation.
    timer.expires_at(t);
    timer.async_wait(
        [self = shared_from_this(), g](const boost::system::error_code&) { self->Fired(g); });
  }

  void Fired(std::uint64_t g) {
    if (g != generation) return;
    armed = kNever;
    const auto now = Clock::now();
    if (write_deadline <= now) {
      write_deadline = kNever;
      write_expired = true;
      if (stream != nullptr) stream->Close();
    }
    if (read_deadline <= now) {
      read_deadline = kNever;
      read_expired = true;
      cancel.emit(asio::cancellation_type::terminal);
    }
    if (const auto next = std::min(read_deadline, write_deadline); next != kNever) Arm(next);
  }

  asio::any_io_executor strand;
  net::Stream* stream = nullptr;  // owned by the connection's task
  std::atomic<bool> idle{false};
  // Cancels what the request loop waits on: a read past its limit, or a handler whose client
  // went away.
  asio::cancellation_signal cancel;
  asio::steady_timer timer;
  Clock::time_point armed = kNever;  // when the pending wait ends
  std::uint64_t generation = 0;
  Clock::time_point read_deadline = kNever;
  Clock::time_point write_deadline = kNever;
  bool read_expired = false;
  bool write_expired = false;
};

}  // namespace

struct Server::Conn : ConnState {
  using ConnState::ConnState;
};

namespace {

// Writing is buffered up to this much before the head must go out.
constexpr std::size_t kBodyBuffer = 4096;
// After the handler, this much of an unread request body is read away to keep the connection.
constexpr std::int64_t kMaxDrain = 256 << 10;

const base::Error kHijacked = base::Error::New("http: connection has been hijacked");
const base::Error kHeadSent = base::Error::New("http: response head already sent");
const base::Error kContentLength =
    base::Error::New("http: wrote more than the declared Content-Length");
const base::Error kBadBody = base::Error::New("http: invalid request body");
const base::Error kHeadTooLarge = base::Error::New("http: request head too large");
const base::Error kMalformed = base::Error::New("http: malformed request");
const base::Error kBodyNotAllowed =
    base::Error::New("http: request method or response status code does not allow body");
const base::Error kChunkLineTooLong = base::Error::New("http: chunk line too long");
const base::Error kBodyTimeout = base::Error::New("http: request body read timeout");

// The request body, decoded by the parser from the connection's read buffer. A failure of the
// client's side sticks: every later read returns it, and the server answers it (400 for broken
// framing, 408 for a body that stopped moving) when no response has started.
class RequestBody : public Body {
 public:
  // A read that moves no byte within `stall` ends the body, and so does `request_deadline`.
  RequestBody(Parser& parser, ConnReader& reader, ConnState& conn, bool expect_continue,
              bool http11, base::Duration stall, Clock::time_point request_deadline,
              std::size_t max_trailer)
      : parser_(parser),
        reader_(reader),
        conn_(conn),
        expect_continue_(expect_continue),
        http11_(http11),
        stall_(stall),
        request_deadline_(request_deadline),
        max_trailer_(max_trailer) {}

  net::Task<base::Result<std::size_t>> Read(std::span<char> out) override {
    if (failure_) co_return base::Fail(*failure_);
    if (parser_.is_done()) co_return base::Fail(base::kEOF);
    if (out.empty()) co_return std::size_t{0};
    if (expect_continue_) {
      // The client waits for this before it sends the body.
      expect_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (http11_) {
        if (auto w = co_await reader_.stream().Write(kContinue); !w)
          co_return base::Fail(w.error());
      }
    }
    while (true) {
      parser_.SetBuffer(out);
      if (reader_.available() > 0 && !(stalled_on_zero_ && reader_.available() < 5)) {
        boost::system::error_code ec;
        const std::size_t used = parser_.put(reader_.data(), ec);
        reader_.Consume(used);
        const std::size_t produced = out.size() - parser_.room();
        // The parser takes a second look at the last chunk only with at least five bytes ("0",
        // CRLF and the CRLF that ends the trailers); it asserts so.
        stalled_on_zero_ = used == 0 && produced == 0 && reader_.available() > 0 &&
                           static_cast<const char*>(reader_.data().data())[0] == '0';
        if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
        if (ec) co_return Fault(parser_.line_too_long() ? kChunkLineTooLong : kBadBody, 400);
        if (parser_.is_done()) NoteDone();
        if (produced > 0) {
          read_ += static_cast<std::int64_t>(produced);
          co_return produced;
        }
        if (parser_.is_done()) co_return base::Fail(base::kEOF);
        if (used > 0) {
          line_complete_ = false;
          continue;
        }
        // Nothing was usable: the parser waits for the rest of a chunk-size line or of the
        // trailers, which are bounded here so that they cannot grow the buffer without end.
        if (!FramingFits()) co_return Fault(kChunkLineTooLong, 400);
      }
      const auto deadline = std::min(After(stall_), request_deadline_);
      if (deadline <= Clock::now()) co_return Fault(kBodyTimeout, 408);
      conn_.SetRead(deadline);
      auto more = co_await reader_.Fill();
      conn_.ClearRead();
      // A read that made it just as its limit passed counts as late: the connection's task has
      // been cancelled all the same.
      if (conn_.read_expired) co_return Fault(kBodyTimeout, 408);
      if (!more) {
        if (more.error().Is(base::kEOF)) co_return Fault(base::kUnexpectedEOF, 0);
        co_return Fault(more.error(), 0);
      }
    }
  }

  bool done() const { return parser_.is_done(); }
  std::int64_t read() const { return read_; }
  bool continue_pending() const { return expect_continue_; }
  bool failed() const { return failure_.has_value(); }
  // The status the server answers for the failure (0: none, the connection just closes).
  int fault_status() const { return fault_status_; }
  const base::Error& failure() const { return *failure_; }
  // Runs once, when the whole body has been read.
  std::function<void()> on_done;

 private:
  base::Result<std::size_t> Fault(const base::Error& e, int status) {
    failure_ = e;
    fault_status_ = status;
    return base::Fail(e);
  }

  void NoteDone() {
    if (on_done) std::exchange(on_done, nullptr)();
  }

  // Whether the bytes the parser waits on can still become valid framing: a chunk-size line of at
  // most kMaxChunkLine bytes, or after the last chunk its trailers, as long as a request head.
  bool FramingFits() {
    const std::size_t n = reader_.available();
    if (n <= kMaxChunkLine) return true;
    if (!line_complete_) {
      std::string_view pending(static_cast<const char*>(reader_.data().data()),
                               std::min(n, kMaxChunkLine + 4));
      // The line break that ends the previous chunk's data comes first.
      if (pending.starts_with("\r\n")) pending.remove_prefix(2);
      line_complete_ = pending.substr(0, kMaxChunkLine + 2).find("\r\n") != std::string::npos;
      if (!line_complete_) return false;
    }
    return n <= max_trailer_;
  }

  Parser& parser_;
  ConnReader& reader_;
  ConnState& conn_;
  bool expect_continue_;
  bool http11_;
  base::Duration stall_;
  Clock::time_point request_deadline_;
  std::size_t max_trailer_;
  bool line_complete_ = false;    // the pending framing starts with a whole line
  bool stalled_on_zero_ = false;  // waiting on what may be the last chunk
  std::int64_t read_ = 0;
  std::optional<base::Error> failure_;
  int fault_status_ = 0;
};

class Writer : public ResponseWriter {
 public:
  // header is the response's, empty; the writer fills it in.
  Writer(std::unique_ptr<net::Stream>& stream, ConnReader& reader, const Request& req,
         RequestBody& body, Header& header, bool keep_alive, const std::atomic<bool>& shutting_down,
         const std::function<void()>& on_hijack)
      : on_hijack_(on_hijack),
        stream_(stream),
        reader_(reader),
        req_(req),
        body_(body),
        header_(header),
        keep_alive_(keep_alive),
        shutting_down_(shutting_down) {}

  Header& header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ == 0 && !hijacked_) status_ = status;
  }

  net::Task<base::Result<void>> Write(std::string_view data) override {
    if (hijacked_) co_return base::Fail(kHijacked);
    // The server answers a request whose body failed on the client's side itself.
    if (body_.fault_status() != 0 && !head_sent_) co_return base::Fail(body_.failure());
    if (status_ == 0) status_ = 200;
    if (!BodyAllowed(status_) || req_.method == "HEAD") {
      if (!BodyAllowed(status_)) co_return base::Fail(kBodyNotAllowed);
      co_return base::Result<void>{};  // a HEAD answer's body is dropped
    }
    written_ += static_cast<std::int64_t>(data.size());
    if (declared_ >= 0 && written_ > declared_) co_return base::Fail(kContentLength);
    if (!head_sent_) {
      if (pending_.size() + data.size() <= kBodyBuffer) {
        pending_.append(data);
        co_return base::Result<void>{};
      }
      std::string head = Head(false);
      if (!chunked_) {
        // The head, what was held back and data in one gather write, without copying the body.
        const std::span<const char> parts[] = {head, pending_, data};
        auto r = co_await SendV(parts);
        pending_.clear();
        co_return r;
      }
      AppendFrame(head, pending_);
      pending_.clear();
      AppendFrame(head, data);
      co_return co_await Send(head);
    }
    if (chunked_ && !data.empty()) {
      // The chunk's size line, its data and the line end in one gather write.
      char size[24];
      const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      const std::span<const char> parts[] = {
          std::span<const char>(size, static_cast<std::size_t>(n)), data, std::string_view("\r\n")};
      co_return co_await SendV(parts);
    }
    co_return co_await Send(data);
  }

  net::Task<base::Result<void>> Flush() override {
    if (hijacked_) co_return base::Fail(kHijacked);
    if (head_sent_) co_return base::Result<void>{};
    if (body_.fault_status() != 0) co_return base::Fail(body_.failure());
    if (status_ == 0) status_ = 200;
    // What was held back (a few KiB at most) goes after the head in one buffer: one plain send
    // costs the kernel less than a gather of two small pieces.
    std::string head = Head(false);
    AppendFrame(head, pending_);
    pending_.clear();
    co_return co_await Send(head);
  }

  base::Result<std::unique_ptr<net::Stream>> Hijack() override {
    if (hijacked_) return base::Fail(kHijacked);
    if (head_sent_) return base::Fail(kHeadSent);
    hijacked_ = true;
    on_hijack_();
    return net::WithPrefix(reader_.TakeBuffered(), std::move(stream_));
  }

  void Abort() override { aborted_ = true; }
  int status() const override { return status_ == 0 ? 200 : status_; }
  bool head_sent() const override { return head_sent_; }

  // Ends the response once the handler returns.
  net::Task<base::Result<void>> Finish() {
    if (hijacked_) co_return base::Result<void>{};
    if (aborted_) co_return base::Fail(base::Error::New("http: response aborted"));
    if (status_ == 0) status_ = 200;
    if (!head_sent_) {
      // The whole body is held back, a few KiB at most: it goes after the head in one buffer.
      std::string head = Head(true);
      if (BodyAllowed(status_) && req_.method != "HEAD") head.append(pending_);
      pending_.clear();
      co_return co_await Send(head);
    }
    if (chunked_) co_return co_await Send(std::string_view("0\r\n\r\n"));
    // The client would wait for bytes that never come: the connection cannot be reused. (The
    // length of an answer to HEAD, or of a status without a body, is the length of a body that
    // is never sent.)
    if (declared_ >= 0 && written_ < declared_ && BodyAllowed(status_) && req_.method != "HEAD") {
      keep_alive_ = false;
    }
    co_return base::Result<void>{};
  }

  bool keep_alive() const { return keep_alive_ && !hijacked_; }
  bool hijacked() const { return hijacked_; }

 private:
  // The status line and header block. `final` means the whole body is in pending_.
  std::string Head(bool final) {
    head_sent_ = true;
    const bool body_allowed = BodyAllowed(status_);
    if (auto cl = header_.Get("Content-Length"); !cl.empty()) {
      declared_ = std::strtoll(std::string(cl).c_str(), nullptr, 10);
    } else if (final && body_allowed && req_.method != "HEAD" &&
               !header_.Has("Transfer-Encoding")) {
      header_.Set("Content-Length", std::to_string(pending_.size()));
      declared_ = static_cast<std::int64_t>(pending_.size());
    } else if (body_allowed && req_.method != "HEAD" && !final) {
      if (req_.proto_minor >= 1) {
        chunked_ = true;
        header_.Set("Transfer-Encoding", "chunked");
      } else {
        keep_alive_ = false;  // the body runs until the connection closes
      }
    }
    if (!header_.Has("Content-Type") && body_allowed && written_ > 0) {
      header_.Set("Content-Type", DetectContentType(pending_));
    }
    // An unread request body is read away afterwards when it is small, else the connection ends.
    if (!body_.done()) {
      const std::int64_t left = req_.content_length >= 0 ? req_.content_length - body_.read() : -1;
      if (body_.continue_pending() || left < 0 || left > kMaxDrain) keep_alive_ = false;
    }
    if (header_.HasToken("Connection", "close") || shutting_down_.load()) keep_alive_ = false;
    if (!keep_alive_ && !header_.HasToken("Connection", "close") && status_ >= 200) {
      header_.Set("Connection", "close");
    }
    if (!header_.Has("Date")) header_.Set("Date", HttpDate());
    // Room for a usual head and what is held back, which often follows it in the same buffer:
    // one allocation instead of one per doubling.
    std::string out;
    out.reserve(512 + pending_.size());
    out.append(req_.proto_minor >= 1 ? "HTTP/1.1 " : "HTTP/1.0 ");
    char status[16];
    const auto [end, ec] = std::to_chars(status, status + sizeof status, status_);
    const std::string_view code(status, static_cast<std::size_t>(end - status));
    out.append(code).append(" ");
    if (const auto text = StatusText(status_); !text.empty()) {
      out.append(text);
    } else {
      out.append("status code ").append(code);
    }
    out.append("\r\n");
    AppendHeader(out, header_);
    out.append("\r\n");
    return out;
  }

  // Appends data as it goes on the wire: one chunk when the body is chunked.
  void AppendFrame(std::string& out, std::string_view data) const {
    if (!chunked_ || data.empty()) {
      out.append(data);
      return;
    }
    char size[24];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    out.append(std::string_view(size, static_cast<std::size_t>(n))).append(data).append("\r\n");
  }

  net::Task<base::Result<void>> Send(std::string_view bytes) {
    if (!stream_) co_return base::Fail(kHijacked);
    auto r = co_await stream_->Write(bytes);
    if (!r) keep_alive_ = false;
    co_return r;
  }

  net::Task<base::Result<void>> SendV(std::span<const std::span<const char>> parts) {
    if (!stream_) co_return base::Fail(kHijacked);
    auto r = co_await stream_->WriteV(parts);
    if (!r) keep_alive_ = false;
    co_return r;
  }

  const std::function<void()>& on_hijack_;
  std::unique_ptr<net::Stream>& stream_;
  ConnReader& reader_;
  const Request& req_;
  RequestBody& body_;
  Header& header_;
  bool keep_alive_;
  const std::atomic<bool>& shutting_down_;
  int status_ = 0;
  bool head_sent_ = false;
  bool hijacked_ = false;
  bool aborted_ = false;
  bool chunked_ = false;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  std::string pending_;  // body bytes held back until the head goes
};

// Writes a response for a request that could not be read and closes nothing itself.
net::Task<void> RefuseRequest(net::Stream& s, int status, std::string_view detail = {}) {
  std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  std::string out = "HTTP/1.1 " + text +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                    text;
  if (!detail.empty()) out += ": " + std::string(detail);
  (void)co_await s.Write(out);
}

// Reads until the parser has the whole request head, refusing it as soon as more than `limit`
// bytes are known to belong to it.
net::Task<base::Result<void>> ReadHead(Parser& parser, ConnReader& reader, std::size_t limit) {
  std::size_t taken = 0;  // head bytes the parser has consumed
  while (true) {
    if (reader.available() > 0) {
      boost::system::error_code ec;
      const std::size_t used = parser.put(reader.data(), ec);
      reader.Consume(used);
      taken += used;
      if (parser.is_header_done()) {
        if (taken > limit) co_return base::Fail(kHeadTooLarge);
        co_return base::Result<void>{};
      }
      if (ec && ec != bhttp::error::need_more) {
        co_return base::Fail(ec == bhttp::error::header_limit ? kHeadTooLarge : kMalformed);
      }
    }
    // The head does not end within the bytes read so far.
    if (taken + reader.available() > limit) co_return base::Fail(kHeadTooLarge);
    auto more = co_await reader.Fill();
    if (!more) co_return base::Fail(more.error());
  }
}

// A request body's framing must be unambiguous: the only transfer coding taken is a single
// "chunked". Anything else (an unknown coding, a list that does not end in chunked) would leave
// the end of the body to guesswork, so such a request is refused.
bool ValidTransferEncoding(const Header& h) {
  const Header::Field* only = nullptr;
  for (const auto& f : h.fields()) {
    if (!base::EqualFoldASCII(f.name, "Transfer-Encoding")) continue;
    if (only != nullptr) return false;
    only = &f;
  }
  return only == nullptr || base::EqualFoldASCII(base::TrimSpace(only->value), "chunked");
}

// Watches the client while its request is handled. Once the request body has been read, a read
// on the connection that ends (the client closed or reset it) cancels the handler; bytes that
// arrive instead (a pipelined request) stay buffered for the next request. A read still waiting
// when the handler is done is kept as the wait for the next request: cancelling it only for the
// next read to start again would cost a system call and two trips through the reactor per
// request.
struct ClientWatch {
  explicit ClientWatch(const asio::any_io_executor& ex) : wake(ex), finished(ex) {}
  // Ends the watch. Only once: after the first time the read may have been cancelled and its
  // stream destroyed by a handler that took the connection over.
  void Stop() {
    if (std::exchange(stopped, true)) return;
    stop.emit(asio::cancellation_type::terminal);
  }
  // Readies the watch for the connection's next request; the last one's watch has ended.
  void Reset() {
    running = false;
    stopped = false;
    gone = false;
    reading = false;
    kept = false;
  }
  asio::cancellation_signal stop;
  asio::steady_timer wake;      // cancelled once the body has been read
  asio::steady_timer finished;  // cancelled when the watch has ended
  bool running = false;
  bool stopped = false;
  bool gone = false;     // the client went away while the handler ran, or after it
  bool reading = false;  // the watch's read has started
  bool kept = false;     // the handler is done: the read waits for the next request
};

bool Cancelled(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

net::Task<void> WatchClient(ConnReader& reader, const RequestBody& body, ClientWatch& watch,
                            ConnState& conn) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (!body.done()) {
    watch.wake.expires_at(asio::steady_timer::time_point::max());
    (void)co_await watch.wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!body.done()) co_return;
  }
  // Let what is already queued on the strand run first: a handler that answers without waiting
  // (its write completing at once) ends the watch here, before a read that would find nothing
  // and be cancelled again costs two trips through the reactor and a system call.
  const auto strand = co_await asio::this_coro::executor;
  co_await asio::post(strand, asio::use_awaitable);
  if (watch.stopped || Cancelled(co_await asio::this_coro::cancellation_state)) co_return;
  watch.reading = true;
  auto more = co_await reader.Fill();
  if (more || watch.stopped || Cancelled(co_await asio::this_coro::cancellation_state)) co_return;
  watch.gone = true;
  // Once the handler is done there is nothing to cancel: the request loop waits for this read.
  if (!watch.kept) conn.cancel.emit(asio::cancellation_type::terminal);
}

// Waits until the watch has ended (or the waiting task is cancelled).
net::Task<void> AwaitWatch(ClientWatch& watch) {
  while (watch.running) {
    watch.finished.expires_at(asio::steady_timer::time_point::max());
    (void)co_await watch.finished.async_wait(asio::as_tuple(asio::use_awaitable));
    // The watch cancels the timer when it ends; a wait that ended while it still runs was the
    // task's cancellation.
    if (!watch.running) break;
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (Cancelled(cs)) co_return;
  }
}

// Ends a running watch and waits until it has.
net::Task<void> StopWatch(ClientWatch& watch) {
  watch.Stop();
  while (watch.running) {
    watch.finished.expires_at(asio::steady_timer::time_point::max());
    (void)co_await watch.finished.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Whether the connection can carry another request after this one.
bool WantsKeepAlive(const Request& r) {
  if (r.header.HasToken("Connection", "close")) return false;
  if (r.proto_minor >= 1) return true;
  return r.header.HasToken("Connection", "keep-alive");
}

}  // namespace

std::shared_ptr<Server> Server::New(Handler handler, ServerOptions options) {
  return std::shared_ptr<Server>(new Server(std::move(handler), options));
}

Server::Server(Handler handler, ServerOptions options)
    : handler_(std::move(handler)), options_(options) {}

void Server::Track(const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(mu_);
  conns_.insert(c);
}

void Server::Untrack(const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(mu_);
  conns_.erase(c);
}

std::size_t Server::active_connections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

net::Task<void> Server::ServeConn(std::unique_ptr<net::Stream> stream, bool tls,
                                  std::string server_name) {
  auto self = shared_from_this();
  auto conn = std::make_shared<Conn>(co_await asio::this_coro::executor);
  conn->stream = stream.get();
  Track(conn);
  // One task per connection carries the connection's cancellation, so a request needs no task
  // of its own to be cancellable.
  (void)co_await asio::co_spawn(
      conn->strand, ServeRequests(conn, std::move(stream), tls, std::move(server_name)),
      asio::bind_cancellation_slot(conn->cancel.slot(), asio::as_tuple(asio::use_awaitable)));
  conn->StopTimer();
  Untrack(conn);
}

net::Task<void> Server::ServeRequests(std::shared_ptr<Conn> conn,
                                      std::unique_ptr<net::Stream> stream, bool tls,
                                      std::string server_name) {
  // Cancellation shows as failing operations, never as an exception thrown in a handler.
  co_await asio::this_coro::throw_if_cancelled(false);
  const std::string remote = stream->RemoteAddress();
  ConnReader reader(*stream);
  const std::size_t head_limit = options_.max_header_bytes;
  bool first = true;
  // One watch for all the connection's requests: its timers and its cancellation slot's memory
  // are made once.
  ClientWatch watch(conn->strand);
  // One request, its parsed target and the response header for all the connection's requests:
  // each is made as new for the next request, its strings and lists keeping their room.
  Request req;
  Target target;
  Header response_header;
  // A connection taken over is no longer the server's: shutdown neither waits for it nor
  // closes it, and none of its time limits apply.
  const std::function<void()> on_hijack = [&] {
    watch.Stop();
    conn->StopTimer();
    conn->stream = nullptr;
    Untrack(conn);
  };

  while (stream && !shutting_down_.load()) {
    // The last request's watch still reads: its read is the wait for this request, under the
    // idle limit. Bytes that came meanwhile (while the response went out) need no more waiting.
    if (watch.running && reader.available() > 0) co_await StopWatch(watch);
    if (watch.running) {
      conn->idle = true;
      if (shutting_down_.load()) break;
      conn->SetRead(After(options_.idle_timeout));
      co_await AwaitWatch(watch);
      conn->ClearRead();
      conn->idle = false;
      if (watch.running || watch.gone || conn->read_expired) break;
    }
    // Wait for the next request: the idle limit applies between requests.
    if (!first && reader.available() == 0) {
      reader.Release();
      conn->idle = true;
      if (shutting_down_.load()) break;
      conn->SetRead(After(options_.idle_timeout));
      auto more = co_await reader.Fill();
      conn->ClearRead();
      conn->idle = false;
      if (!more || conn->read_expired) break;
    }
    first = false;

    // The request is made as new before its head is parsed into it.
    req.Reset();
    Parser parser(req);
    parser.header_limit(static_cast<std::uint32_t>(head_limit));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    const auto request_deadline = After(options_.read_timeout);
    conn->SetRead(std::min(After(options_.read_header_timeout), request_deadline));
    auto head = co_await ReadHead(parser, reader, head_limit);
    conn->ClearRead();
    if (conn->read_expired) break;  // a head too slow closes quietly
    if (!head) {
      if (head.error().Is(kHeadTooLarge)) {
        co_await RefuseRequest(*stream, 431);
      } else if (head.error().Is(kMalformed)) {
        co_await RefuseRequest(*stream, 400);
      }
      break;  // resets and the end of the stream close quietly
    }
    parser.eager(true);

    if (!ParseTarget(req.target, target)) {
      co_await RefuseRequest(*stream, 400);
      break;
    }
    req.path.assign(target.path);
    req.raw_path.assign(target.raw_path);
    req.raw_query.assign(target.raw_query);
    int hosts = 0;
    for (const auto& f : req.header.fields()) hosts += base::EqualFoldASCII(f.name, "Host");
    if (hosts > 1) {
      co_await RefuseRequest(*stream, 400, "too many Host headers");
      break;
    }
    if (hosts == 0 && req.proto_minor >= 1 && target.host.empty()) {
      co_await RefuseRequest(*stream, 400, "missing required Host header");
      break;
    }
    if (!ValidTransferEncoding(req.header)) {
      co_await RefuseRequest(*stream, 400, "unsupported transfer encoding");
      break;
    }
    req.host.assign(!target.host.empty() ? std::string_view(target.host) : req.header.Get("Host"));
    req.chunked = parser.chunked();
    if (const auto length = parser.content_length()) {
      // A length past the signed 64-bit range would read as negative, an unknown length.
      if (*length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        co_await RefuseRequest(*stream, 400, "invalid Content-Length");
        break;
      }
      req.content_length = static_cast<std::int64_t>(*length);
    } else {
      req.content_length = req.chunked ? -1 : 0;
    }
    req.remote_addr.assign(remote);
    req.tls = tls;
    req.tls_server_name.assign(server_name);

    const bool expect_continue =
        req.header.HasToken("Expect", "100-continue") && !parser.is_done() && req.proto_minor >= 1;
    RequestBody body(parser, reader, *conn, expect_continue, req.proto_minor >= 1,
                     options_.body_read_timeout, request_deadline, head_limit);
    req.body = &body;
    watch.Reset();
    body.on_done = [&watch] { watch.wake.cancel(); };
    conn->SetWrite(After(options_.write_timeout));
    response_header.clear();
    Writer w(stream, reader, req, body, response_header, WantsKeepAlive(req), shutting_down_,
             on_hijack);
    // A request that may switch protocols reads the connection itself once it has taken it over.
    if (!req.header.Has("Upgrade")) {
      watch.running = true;
      asio::co_spawn(conn->strand, WatchClient(reader, body, watch, *conn),
                     asio::bind_cancellation_slot(watch.stop.slot(), [&watch](std::exception_ptr) {
                       watch.running = false;
                       watch.finished.cancel();
                     }));
    }
    bool thrown = false;
    try {
      co_await handler_(req, w);
    } catch (...) {
      thrown = true;
    }
    // With a pipelined request already read, there is nothing to wait for.
    if (watch.running) {
      if (watch.reading && !watch.stopped && reader.available() == 0) {
        watch.kept = true;
      } else {
        co_await StopWatch(watch);
      }
    }
    if (w.hijacked()) break;
    // A handler that failed leaves nothing to finish.
    if (thrown || !stream || conn->write_expired) break;
    if (body.fault_status() != 0) {
      if (!w.head_sent()) co_await RefuseRequest(*stream, body.fault_status());
      break;
    }
    // A client that only closed its sending side still gets what the handler answered.
    auto finished = co_await w.Finish();
    conn->ClearWrite();
    if (!finished || !w.keep_alive() || !stream || watch.gone || conn->write_expired) break;
    // Read away what the handler left of the body, so the next request starts in the right place.
    // The scratch space is taken only then: a coroutine's frame keeps every local for as long as
    // the connection lives.
    if (!body.done()) {
      net::PooledBuffer scratch(8192);
      std::int64_t drained = 0;
      while (!body.done() && drained <= kMaxDrain) {
        auto n = co_await body.Read(std::span<char>(scratch.data(), 8192));
        if (!n) break;
        drained += static_cast<std::int64_t>(*n);
      }
      if (!body.done()) break;
    }
  }
  // A watch kept for a request that is not coming reads into this task's buffer: it ends first.
  if (watch.running) co_await StopWatch(watch);
  conn->StopTimer();
  conn->stream = nullptr;
  if (stream) stream->Close();
}

net::Task<base::Result<void>> Server::Serve(net::Listener& listener) {
  {
    std::lock_guard lock(mu_);
    if (shutting_down_.load()) co_return base::Result<void>{};
    listeners_.push_back(&listener);
  }
  auto self = shared_from_this();
  const std::shared_ptr<net::Placement> placement = options_.placement;
  const net::AcceptLoopOptions loop{
      .executors = placement ? std::function<asio::any_io_executor()>(
                                   [placement] { return placement->Pick(); })
                             : options_.executors,
      .log =
          [](const base::Error& e, base::Duration retry_in) {
            base::Logf("http: Accept error: {}; retrying in {}", e.message(),
                       base::FormatDuration(retry_in));
          },
  };
  const net::ServeAccepted serve = [self, placement](std::unique_ptr<net::Stream> conn,
                                                     const asio::any_io_executor& where) {
    // The completion handler holds the connection's seat until the connection has ended.
    asio::co_spawn(where, self->ServeConn(std::move(conn)),
                   [seat = placement ? placement->Seat(where) : nullptr](std::exception_ptr) {});
  };
  const base::Error ended = co_await net::AcceptLoop(listener, loop, serve);
  std::lock_guard lock(mu_);
  std::erase(listeners_, &listener);
  if (shutting_down_.load()) co_return base::Result<void>{};
  co_return base::Fail(ended);
}

net::Task<void> Server::Shutdown(base::Duration grace) {
  shutting_down_ = true;
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    for (auto* l : listeners_) l->Close();
    conns.assign(conns_.begin(), conns_.end());
  }
  // Idle connections end now; busy ones end after their current response.
  for (const auto& c : conns) {
    asio::post(c->strand, [c] {
      if (c->idle && c->stream != nullptr) c->stream->Close();
    });
  }
  asio::steady_timer timer(executor);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (active_connections() > 0 && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
  std::lock_guard lock(mu_);
  for (const auto& c : conns_) {
    asio::post(c->strand, [c] {
      if (c->stream != nullptr) c->stream->Close();
    });
  }
}

}  // namespace zolmer::http
