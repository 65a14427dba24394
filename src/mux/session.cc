#include "mux/session.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "mux/chunk_queue.h"
#include "mux/frame.h"
#include "mux/peer_ids.h"
#include "mux/timeout_list.h"
#include "mux/wait.h"
#include "net/timeout.h"

namespace zolmer::mux {

const base::Error kSessionShutdown = base::Error::New("session shutdown");
const base::Error kRemoteGoAway = base::Error::New("remote end is not accepting connections");
const base::Error kConnectionReset = base::Error::New("connection reset");
const base::Error kStreamClosed = base::Error::New("stream closed");
const base::Error kStreamsExhausted = base::Error::New("streams exhausted");
const base::Error kCanceled = base::Error::New("operation canceled");
const base::Error kInvalidVersion = base::Error::New("invalid protocol version");
const base::Error kInvalidMsgType = base::Error::New("invalid msg type");
const base::Error kInvalidStreamID = base::Error::New("invalid stream id");
const base::Error kDuplicateStream = base::Error::New("duplicate stream initiated");
const base::Error kRecvWindowExceeded = base::Error::New("recv window exceeded");
const base::Error kUnexpectedFlag = base::Error::New("unexpected flag");
const base::Error kControlOverrun = base::Error::New("too many unanswered control frames");
const base::Error kRemoteProtocolError = base::Error::New("yamux protocol error");
const base::Error kRemoteInternalError = base::Error::New("remote yamux internal error");
const base::Error kUnexpectedGoAway = base::Error::New("unexpected go away received");
const base::Error kKeepAliveTimeout = base::Error::New("keepalive timeout");
const base::Error kConnectionWriteTimeout = base::Error::New("connection write timeout");
const base::Error kStreamOpenTimeout = base::Error::New("stream open timeout");

base::Result<void> ValidateConfig(const Config& config) {
  if (config.accept_backlog <= 0) return base::Fail("mux: backlog must be positive");
  if (config.keepalive_interval <= base::Duration::zero()) {
    return base::Fail("mux: keep-alive interval must be positive");
  }
  if (config.connection_write_timeout <= base::Duration::zero()) {
    return base::Fail("mux: connection write timeout must be positive");
  }
  if (config.max_stream_window < kInitialStreamWindow) {
    return base::Fail("mux: max stream window must be at least 262144");
  }
  if (config.stream_open_timeout < base::Duration::zero() ||
      config.stream_close_timeout < base::Duration::zero()) {
    return base::Fail("mux: stream timeouts must not be negative");
  }
  return {};
}

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Room kept in front of the queued data frames so that the writer can put the control frames
// before them and hand the connection one contiguous buffer.
constexpr std::size_t kHeadroom = 4096;
// Data bytes (with their headers) waiting for the writer; a Write beyond it waits.
constexpr std::size_t kSendQueueLimit = 256 * 1024;
// Largest data frame we send, so that streams sharing the connection interleave.
constexpr std::size_t kMaxFrame = 64 * 1024;
// A Write waits for this much room rather than queue a smaller frame.
constexpr std::size_t kMinFrame = 4096;
// The writer hands the connection at most this much at a time, so that a slow but moving
// connection is not mistaken for a dead one.
constexpr std::size_t kWriteSlice = 64 * 1024;
// The reader's buffer grows while reads fill it and shrinks back when the session goes quiet.
constexpr std::size_t kReadBufferMin = 4096;
constexpr std::size_t kReadBufferMax = 256 * 1024;
// Payload pieces at least this large stay in the reader's buffer, referenced by the stream,
// while the session has fewer than kMaxReadBlocks buffers alive; smaller ones are copied. The
// limit bounds what slow readers can pin.
constexpr std::size_t kSliceMin = 16 * 1024;
constexpr int kMaxReadBlocks = 16;
// Answers the reader queued (ping replies, refusals of streams) that the writer has not sent
// yet; a peer that asks for more than this without reading is cut off.
constexpr std::size_t kMaxReaderControl = 4096;
// How long and how much the reader drains after a protocol error (see linger_).
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 1 << 20;
// Our stream ids stop below this, like the reference.
constexpr std::uint64_t kStreamIDLimit = std::numeric_limits<std::uint32_t>::max() - 1;

// What an operation reports when an exception escapes it. Asio throws operation_aborted into a
// coroutine that resumes after being cancelled: that, and only that, is kCanceled.
base::Error FromException(std::string_view op, const std::exception& e) {
  if (const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
      se != nullptr && se->code() == asio::error::operation_aborted) {
    return kCanceled;
  }
  return base::Error::New(fmt::format("mux {}: {}", op, e.what()));
}

// The completion of a session task nobody waits for: what escapes it is logged, not dropped.
auto LogEscaped(const char* task) {
  return [task](const std::exception_ptr& e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      base::Logf("mux: {} failed: {}", task, x.what());
    } catch (...) {
      base::Logf("mux: {} failed", task);
    }
  };
}

bool Cancelled(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

void AppendHeader(std::vector<char>& q, std::uint8_t type, std::uint16_t flags, std::uint32_t id,
                  std::uint32_t length) {
  std::size_t at = q.size();
  q.resize(at + kHeaderSize);
  EncodeHeader(FrameHeader{kProtoVersion, type, flags, id, length}, q.data() + at);
}

struct StreamState;

// The shared state of one stream, referenced by the session's table and the user's handle.
struct StreamState {
  StreamState(std::uint32_t id, bool outbound, std::uint32_t recv_window)
      : id(id), outbound(outbound), recv_window(recv_window) {}

  const std::uint32_t id;
  const bool outbound;

  // Guarded by the session's mutex: the send side and the stream's place in the session.
  std::uint32_t send_window = kInitialStreamWindow;
  bool in_map = true;
  bool awaiting_ack = false;  // ours, not acknowledged yet: holds one of the open slots
  bool fin_sent = false;
  bool fin_received = false;
  bool closed = false;  // Close or Reset was called
  bool reset = false;   // a RST went either way
  WaitList write_waiters;
  TimeoutLink<StreamState> open_link;
  TimeoutLink<StreamState> close_link;

  // Guarded by rmu: the receive side. The session's mutex may be held when taking rmu, never
  // the other way round.
  std::mutex rmu;
  ChunkQueue buf;
  std::uint32_t buffered = 0;
  std::uint32_t recv_window;   // what the peer may still send
  std::int64_t ungranted = 0;  // read since the last window update
  bool r_eof = false;          // the peer's FIN arrived
  bool r_eof_read = false;     // ...and a read returned the end: later data is dropped
  bool r_closed = false;       // closed here: reads fail, arriving data is dropped
  bool r_reset = false;        // the peer reset the stream
  bool r_shutdown = false;     // the session ended
  WaitList read_waiters;
};

// A Write waiting for credit or for room in the send queue. Whoever provides either (the reader
// on a window update, the writer when it takes the queue) queues the rest of the data at once,
// so that data does not wait for the writing coroutine to be scheduled.
struct WriteOp : WaitNode {
  StreamState* st = nullptr;
  std::span<const char> rest;  // guarded by the session's mutex while waiting
};

// A ReadSome waiting for data: the reader copies what arrives straight into dest.
struct ReadOp : WaitNode {
  std::span<char> dest;
  std::size_t got = 0;  // guarded by the stream's rmu
};

struct PingSlot {
  bool acked = false;
  WaitList waiters;
};

// Why the reader stopped: a protocol fault of the peer (answered with a go-away) or anything
// else (the connection ended, the peer went away).
struct ReadFault {
  base::Error err;
  bool protocol;
};

class SessionImpl;

class StreamImpl final : public Stream {
 public:
  StreamImpl(std::shared_ptr<SessionImpl> session, std::shared_ptr<StreamState> state)
      : session_(std::move(session)), state_(std::move(state)) {}
  ~StreamImpl() override;

  net::Task<base::Result<std::size_t>> ReadSome(std::span<char> buf) override;
  net::Task<base::Result<void>> Write(std::span<const char> data) override;
  net::Task<base::Result<void>> CloseWrite() override;
  void Close() override;
  std::string RemoteAddress() const override;
  void Reset() override;
  std::uint32_t ID() const override { return state_->id; }

 private:
  std::shared_ptr<SessionImpl> session_;
  std::shared_ptr<StreamState> state_;
};

class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(const asio::any_io_executor& executor, std::unique_ptr<net::Stream> conn,
              Config config, bool client)
      : config_(config),
        conn_(std::move(conn)),
        strand_(asio::make_strand(executor)),
        timer_(strand_),
        remote_(conn_->RemoteAddress()),
        next_id_(client ? 1 : 2),
        peer_ids_(!client),
        rbuf_(NewReadBlock(kReadBufferMin)),
        rcap_(kReadBufferMin) {
    pending_.resize(kHeadroom);
    base::Duration t = config_.connection_write_timeout;
    if (config_.enable_keepalive) t = std::min(t, config_.keepalive_interval);
    if (config_.stream_open_timeout > base::Duration::zero()) {
      t = std::min(t, config_.stream_open_timeout);
    }
    if (config_.stream_close_timeout > base::Duration::zero()) {
      t = std::min(t, config_.stream_close_timeout);
    }
    tick_ = std::clamp<base::Duration>(t / 4, std::chrono::milliseconds(1),
                                       std::chrono::milliseconds(2500));
  }

  void Start() {
    auto self = shared_from_this();
    next_keepalive_ = Clock::now() + config_.keepalive_interval;
    asio::co_spawn(strand_, ReaderLoop(self), LogEscaped("reader"));
    asio::co_spawn(strand_, WriterLoop(self), LogEscaped("writer"));
    asio::co_spawn(strand_, Housekeeping(self), LogEscaped("housekeeping"));
  }

  // Session.
  net::Task<base::Result<std::unique_ptr<Stream>>> Open() override;
  net::Task<base::Result<std::unique_ptr<Stream>>> Accept() override;
  net::Task<base::Result<base::Duration>> Ping() override;
  void GoAway() override;
  void Close() override { End(kSessionShutdown, /*graceful=*/true, std::nullopt); }
  bool IsClosed() const override {
    std::lock_guard lock(mu_);
    return state_ != State::kOpen;
  }
  std::size_t NumStreams() const override {
    std::lock_guard lock(mu_);
    return streams_.size();
  }
  net::Task<void> Wait() override;
  base::Error Err() const override {
    std::lock_guard lock(mu_);
    return err_.value_or(kSessionShutdown);
  }
  std::string RemoteAddress() const override { return remote_; }

  // Stream operations.
  net::Task<base::Result<std::size_t>> StreamRead(std::shared_ptr<StreamState> st,
                                                  std::span<char> buf);
  net::Task<base::Result<void>> StreamWrite(std::shared_ptr<StreamState> st,
                                            std::span<const char> data);
  base::Result<void> StreamCloseWrite(StreamState& st);
  void StreamClose(StreamState& st);
  void StreamReset(StreamState& st);

 private:
  enum class State { kOpen, kClosing, kClosed };
  enum class WriteStep { kDone, kWaitCredit, kWaitSpace };

  // Ends the session. A graceful end still sends what was queued; any other end sends only the
  // control frames (with the go-away, if given).
  void End(const base::Error& err, bool graceful, std::optional<std::uint32_t> goaway);

  // Under mu_.
  void ForgetLocked(StreamState& st);
  void WakeWriterLocked() { writer_waiters_.WakeAll(); }
  base::Result<void> AppendReaderControlLocked(std::uint8_t type, std::uint16_t flags,
                                               std::uint32_t id, std::uint32_t length);
  std::optional<base::Error> WriteErrorLocked(const StreamState& st) const;
  std::size_t SendRoomLocked() const {
    return queued_data_ >= kSendQueueLimit ? 0 : kSendQueueLimit - queued_data_;
  }

  base::Result<std::shared_ptr<StreamState>> TryOpen();
  base::Result<WriteStep> TryWrite(StreamState& st, std::span<const char>& data);
  // Under mu_: queues as much of data as credit and room allow, and says what stops it.
  WriteStep QueueDataLocked(StreamState& st, std::span<const char>& data);
  // Under mu_: hands new credit of st, or new room, to the writes waiting for it.
  void FeedCreditLocked(StreamState& st);
  void FeedSpaceLocked();
  // Under mu_: resumes every write of st, wherever it waits.
  void WakeWritersLocked(StreamState& st);
  // Under st.rmu: counts n bytes as read; returns the window update to send, or 0.
  std::uint32_t GrantLocked(StreamState& st, std::size_t n);
  // Under no lock. 0 means nothing to read yet.
  base::Result<std::size_t> TryRead(StreamState& st, std::span<char> buf);
  void SendWindowUpdate(StreamState& st, std::uint32_t delta);
  net::Task<base::Result<void>> WaitPong(std::uint32_t id);

  // Strand tasks.
  static net::Task<void> ReaderLoop(std::shared_ptr<SessionImpl> self);
  static net::Task<void> WriterLoop(std::shared_ptr<SessionImpl> self);
  static net::Task<void> Housekeeping(std::shared_ptr<SessionImpl> self);
  static net::Task<void> KeepAlive(std::shared_ptr<SessionImpl> self);
  void TaskDone(bool reader);
  net::Task<base::Result<void>> WaitReaderDone();

  // Reader helpers (strand only).
  std::shared_ptr<char[]> NewReadBlock(std::size_t cap) {
    read_blocks_->fetch_add(1, std::memory_order_relaxed);
    return std::shared_ptr<char[]>(new char[cap], [count = read_blocks_](char* p) {
      count->fetch_sub(1, std::memory_order_relaxed);
      delete[] p;
    });
  }
  net::Task<base::Result<void>> Refill();
  net::Task<base::Result<void>> Fill(std::size_t n);
  net::Task<std::optional<ReadFault>> HandleFrame(const FrameHeader& h);
  net::Task<std::optional<ReadFault>> HandleStreamFrame(const FrameHeader& h);
  net::Task<std::optional<ReadFault>> ReadPayload(StreamState* st, std::uint32_t length);
  std::optional<ReadFault> IncomingStream(std::uint32_t id);
  std::optional<ReadFault> ProcessFlags(StreamState& st, std::uint16_t flags, std::uint32_t credit);

  const Config config_;
  const std::unique_ptr<net::Stream> conn_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;  // housekeeping ticks, strand only
  const std::string remote_;
  base::Duration tick_;

  mutable std::mutex mu_;
  State state_ = State::kOpen;
  std::optional<base::Error> err_;           // why the session ended
  std::optional<base::Error> shutdown_err_;  // what stream operations fail with from then on
  bool local_goaway_ = false;
  bool remote_goaway_ = false;
  bool reader_done_ = false;
  bool writer_done_ = false;
  // After a protocol error: half-close and let the reader drain what the peer still sends, so
  // that the go-away reaches it instead of being lost to a connection reset.
  bool linger_ = false;
  WaitList reader_done_waiters_;
  std::uint64_t next_id_;
  int inflight_opens_ = 0;
  std::unordered_map<std::uint32_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> accept_queue_;
  TimeoutList<StreamState, &StreamState::open_link> open_timeouts_;
  TimeoutList<StreamState, &StreamState::close_link> close_timeouts_;
  std::uint32_t next_ping_id_ = 0;
  std::unordered_map<std::uint32_t, PingSlot> pings_;
  // Frames for the writer: control_ goes out first (pings, window updates, go-away, refusals);
  // pending_ keeps each stream's frames in order (SYN/ACK, data, FIN, RST) after kHeadroom.
  std::vector<char> control_;
  std::vector<char> pending_;
  std::size_t queued_data_ = 0;
  std::size_t reader_control_ = 0;
  WaitList accept_waiters_;
  WaitList open_waiters_;
  WaitList space_waiters_;
  WaitList writer_waiters_;
  WaitList end_waiters_;

  // Strand only.
  std::optional<Clock::time_point> write_started_;
  Clock::time_point next_keepalive_;
  bool keepalive_busy_ = false;
  PeerIDs peer_ids_;
  std::shared_ptr<std::atomic<int>> read_blocks_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<char[]> rbuf_;
  std::size_t rcap_;
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  bool rgrow_ = false;
  bool rshrink_ = false;
};

// ---- the stream handle

StreamImpl::~StreamImpl() { session_->StreamClose(*state_); }

net::Task<base::Result<std::size_t>> StreamImpl::ReadSome(std::span<char> buf) {
  return session_->StreamRead(state_, buf);
}

net::Task<base::Result<void>> StreamImpl::Write(std::span<const char> data) {
  return session_->StreamWrite(state_, data);
}

net::Task<base::Result<void>> StreamImpl::CloseWrite() {
  co_return session_->StreamCloseWrite(*state_);
}

void StreamImpl::Close() { session_->StreamClose(*state_); }

void StreamImpl::Reset() { session_->StreamReset(*state_); }

std::string StreamImpl::RemoteAddress() const { return session_->RemoteAddress(); }

// ---- ending

void SessionImpl::End(const base::Error& err, bool graceful, std::optional<std::uint32_t> goaway) {
  std::lock_guard lock(mu_);
  if (state_ == State::kClosed) return;
  if (state_ == State::kClosing && graceful) return;
  if (state_ == State::kOpen) {
    err_ = err;
    shutdown_err_ = err.Is(kSessionShutdown)
                        ? kSessionShutdown
                        : base::Error::Wrap("session shutdown: " + err.message(), kSessionShutdown);
  }
  state_ = graceful ? State::kClosing : State::kClosed;
  if (!graceful) {
    pending_.resize(kHeadroom);
    queued_data_ = 0;
  }
  if (goaway) {
    AppendHeader(control_, kTypeGoAway, 0, 0, *goaway);
    linger_ = !graceful;
  }
  for (auto& [id, st] : streams_) {
    st->in_map = false;
    open_timeouts_.Remove(st.get());
    close_timeouts_.Remove(st.get());
    st->write_waiters.WakeAll();
    std::lock_guard rlock(st->rmu);
    st->r_shutdown = true;
    st->read_waiters.WakeAll();
  }
  streams_.clear();
  accept_queue_.clear();
  inflight_opens_ = 0;
  accept_waiters_.WakeAll();
  open_waiters_.WakeAll();
  space_waiters_.WakeAll();
  for (auto& [id, slot] : pings_) slot.waiters.WakeAll();
  WakeWriterLocked();
}

void SessionImpl::TaskDone(bool reader) {
  std::lock_guard lock(mu_);
  (reader ? reader_done_ : writer_done_) = true;
  if (reader) reader_done_waiters_.WakeAll();
  if (reader_done_ && writer_done_) end_waiters_.WakeAll();
}

net::Task<base::Result<void>> SessionImpl::WaitReaderDone() {
  WaitNode node;
  auto [ec] = co_await WaitOn(mu_, reader_done_waiters_, node, [this] { return reader_done_; });
  if (ec) co_return base::Fail(kCanceled);
  co_return base::Result<void>();
}

net::Task<void> SessionImpl::Wait() {
  WaitNode node;
  try {
    co_await WaitOn(mu_, end_waiters_, node, [this] { return reader_done_ && writer_done_; });
  } catch (const std::exception& e) {
    // Wait has no result: a cancelled wait just returns, anything else is worth a line.
    if (!FromException("wait", e).Is(kCanceled)) base::Logf("mux: wait failed: {}", e.what());
  }
}

void SessionImpl::ForgetLocked(StreamState& st) {
  if (!st.in_map) return;
  st.in_map = false;
  open_timeouts_.Remove(&st);
  close_timeouts_.Remove(&st);
  if (st.awaiting_ack) {
    st.awaiting_ack = false;
    --inflight_opens_;
    open_waiters_.WakeAll();
  }
  streams_.erase(st.id);  // last: it may drop the final reference to st
}

// ---- opening and accepting

base::Result<std::shared_ptr<StreamState>> SessionImpl::TryOpen() {
  std::lock_guard lock(mu_);
  if (state_ != State::kOpen) return base::Fail(kSessionShutdown);
  if (remote_goaway_) return base::Fail(kRemoteGoAway);
  if (inflight_opens_ >= config_.accept_backlog) return std::shared_ptr<StreamState>();
  if (next_id_ >= kStreamIDLimit) return base::Fail(kStreamsExhausted);
  auto id = static_cast<std::uint32_t>(next_id_);
  next_id_ += 2;
  auto st = std::make_shared<StreamState>(id, true, config_.max_stream_window);
  st->awaiting_ack = true;
  ++inflight_opens_;
  streams_.emplace(id, st);
  AppendHeader(pending_, kTypeWindowUpdate, kFlagSYN, id,
               config_.max_stream_window - kInitialStreamWindow);
  if (config_.stream_open_timeout > base::Duration::zero()) {
    open_timeouts_.PushBack(st.get(), Clock::now() + config_.stream_open_timeout);
  }
  WakeWriterLocked();
  return st;
}

net::Task<base::Result<std::unique_ptr<Stream>>> SessionImpl::Open() {
  WaitNode node;
  try {
    for (;;) {
      auto st = TryOpen();
      if (!st) co_return base::Fail(st.error());
      if (*st) co_return std::make_unique<StreamImpl>(shared_from_this(), std::move(*st));
      auto [ec] = co_await WaitOn(mu_, open_waiters_, node, [this] {
        return state_ != State::kOpen || remote_goaway_ || inflight_opens_ < config_.accept_backlog;
      });
      if (ec || Cancelled(co_await asio::this_coro::cancellation_state)) break;
    }
  } catch (const std::exception& e) {
    co_return base::Fail(FromException("open", e));
  }
  co_return base::Fail(kCanceled);
}

net::Task<base::Result<std::unique_ptr<Stream>>> SessionImpl::Accept() {
  WaitNode node;
  try {
    for (;;) {
      std::shared_ptr<StreamState> st;
      std::optional<base::Error> err;
      {
        std::lock_guard lock(mu_);
        while (!accept_queue_.empty() && !st) {
          st = std::move(accept_queue_.front());
          accept_queue_.pop_front();
          if (st->reset) st.reset();  // refused by the peer before we got to it
        }
        if (st) {
          // The acknowledgement also offers the window beyond the initial one, and whatever
          // was read meanwhile (nothing, as the stream was not ours yet).
          std::uint32_t delta;
          {
            std::lock_guard rlock(st->rmu);
            delta = config_.max_stream_window - kInitialStreamWindow +
                    static_cast<std::uint32_t>(std::max<std::int64_t>(st->ungranted, 0));
            st->recv_window += delta;
            st->ungranted = 0;
          }
          AppendHeader(pending_, kTypeWindowUpdate, kFlagACK, st->id, delta);
          WakeWriterLocked();
        } else if (state_ != State::kOpen) {
          err = err_.value_or(kSessionShutdown);
        }
      }
      if (st) co_return std::make_unique<StreamImpl>(shared_from_this(), std::move(st));
      if (err) co_return base::Fail(*err);
      auto [ec] = co_await WaitOn(mu_, accept_waiters_, node, [this] {
        return state_ != State::kOpen || !accept_queue_.empty();
      });
      if (ec || Cancelled(co_await asio::this_coro::cancellation_state)) break;
    }
  } catch (const std::exception& e) {
    co_return base::Fail(FromException("accept", e));
  }
  co_return base::Fail(kCanceled);
}

void SessionImpl::GoAway() {
  std::lock_guard lock(mu_);
  if (state_ != State::kOpen) return;
  local_goaway_ = true;
  AppendHeader(control_, kTypeGoAway, 0, 0, kGoAwayNormal);
  WakeWriterLocked();
}

// ---- ping

net::Task<base::Result<void>> SessionImpl::WaitPong(std::uint32_t id) {
  WaitNode node;
  PingSlot* slot;
  {
    std::lock_guard lock(mu_);
    slot = &pings_[id];
  }
  try {
    auto [ec] = co_await WaitOn(mu_, slot->waiters, node,
                                [&] { return slot->acked || state_ != State::kOpen; });
    if (ec) co_return base::Fail(kCanceled);
  } catch (const std::exception& e) {
    co_return base::Fail(FromException("ping", e));
  }
  std::lock_guard lock(mu_);
  if (slot->acked) co_return base::Result<void>();
  co_return base::Fail(kSessionShutdown);
}

net::Task<base::Result<base::Duration>> SessionImpl::Ping() {
  std::uint32_t id;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kOpen) co_return base::Fail(kSessionShutdown);
    do {
      id = next_ping_id_++;
    } while (pings_.contains(id));
    pings_.try_emplace(id);
    AppendHeader(control_, kTypePing, kFlagSYN, 0, id);
    WakeWriterLocked();
  }
  auto start = Clock::now();
  base::Result<void> r = base::Fail(kCanceled);
  try {
    r = co_await net::WithTimeout(config_.connection_write_timeout, WaitPong(id));
  } catch (const std::exception& e) {
    r = base::Fail(FromException("ping", e));
  }
  {
    std::lock_guard lock(mu_);
    pings_.erase(id);
  }
  if (!r) co_return base::Fail(r.error());
  co_return std::chrono::duration_cast<base::Duration>(Clock::now() - start);
}

// ---- stream operations

std::optional<base::Error> SessionImpl::WriteErrorLocked(const StreamState& st) const {
  if (st.closed) return net::kClosed;
  if (st.reset) return kConnectionReset;
  if (state_ != State::kOpen) return shutdown_err_.value_or(kSessionShutdown);
  if (st.fin_sent) return kStreamClosed;
  if (!st.in_map) return shutdown_err_.value_or(kSessionShutdown);
  return std::nullopt;
}

SessionImpl::WriteStep SessionImpl::QueueDataLocked(StreamState& st, std::span<const char>& data) {
  WriteStep step = WriteStep::kDone;
  bool queued = false;
  while (!data.empty()) {
    if (st.send_window == 0) {
      step = WriteStep::kWaitCredit;
      break;
    }
    std::size_t want = std::min<std::size_t>({data.size(), st.send_window, kMaxFrame});
    std::size_t room = SendRoomLocked();
    if (room < kHeaderSize + std::min(want, kMinFrame)) {
      step = WriteStep::kWaitSpace;
      break;
    }
    std::size_t n = std::min(want, room - kHeaderSize);
    if (pending_.capacity() < pending_.size() + kHeaderSize + n) {
      pending_.reserve(std::max(pending_.capacity() * 2, kHeadroom + kSendQueueLimit + 4096));
    }
    AppendHeader(pending_, kTypeData, 0, st.id, static_cast<std::uint32_t>(n));
    pending_.insert(pending_.end(), data.data(), data.data() + n);
    queued_data_ += kHeaderSize + n;
    st.send_window -= static_cast<std::uint32_t>(n);
    data = data.subspan(n);
    queued = true;
  }
  if (queued) WakeWriterLocked();
  return step;
}

base::Result<SessionImpl::WriteStep> SessionImpl::TryWrite(StreamState& st,
                                                           std::span<const char>& data) {
  std::lock_guard lock(mu_);
  if (data.empty()) return WriteStep::kDone;
  if (auto err = WriteErrorLocked(st)) return base::Fail(*err);
  return QueueDataLocked(st, data);
}

void SessionImpl::FeedCreditLocked(StreamState& st) {
  while (!st.write_waiters.empty()) {
    auto* op = static_cast<WriteOp*>(st.write_waiters.front());
    if (WriteErrorLocked(st)) {
      WakeWritersLocked(st);
      return;
    }
    switch (QueueDataLocked(st, op->rest)) {
      case WriteStep::kDone:
        st.write_waiters.Complete(op, {});
        continue;
      case WriteStep::kWaitSpace:
        st.write_waiters.Remove(op);
        space_waiters_.Push(op);
        return;
      case WriteStep::kWaitCredit:
        return;
    }
  }
}

void SessionImpl::FeedSpaceLocked() {
  while (!space_waiters_.empty()) {
    auto* op = static_cast<WriteOp*>(space_waiters_.front());
    StreamState& st = *op->st;
    if (WriteErrorLocked(st)) {
      space_waiters_.Complete(op, {});
      continue;
    }
    switch (QueueDataLocked(st, op->rest)) {
      case WriteStep::kDone:
        space_waiters_.Complete(op, {});
        continue;
      case WriteStep::kWaitCredit:
        space_waiters_.Remove(op);
        st.write_waiters.Push(op);
        continue;
      case WriteStep::kWaitSpace:
        return;
    }
  }
}

void SessionImpl::WakeWritersLocked(StreamState& st) {
  st.write_waiters.WakeAll();
  space_waiters_.CompleteIf([&st](WaitNode* n) { return static_cast<WriteOp*>(n)->st == &st; });
}

net::Task<base::Result<void>> SessionImpl::StreamWrite(std::shared_ptr<StreamState> st,
                                                       std::span<const char> data) {
  WriteOp op;
  op.st = st.get();
  try {
    for (;;) {
      auto step = TryWrite(*st, data);
      if (!step) co_return base::Fail(step.error());
      if (*step == WriteStep::kDone) co_return base::Result<void>();
      bool credit = *step == WriteStep::kWaitCredit;
      op.rest = data;
      auto [ec] = co_await WaitOn(mu_, credit ? st->write_waiters : space_waiters_, op, [&] {
        if (WriteErrorLocked(*st)) return true;
        return credit ? st->send_window > 0 : SendRoomLocked() >= kHeaderSize + kMinFrame;
      });
      {
        // Whoever woke us may have queued some or all of the rest already.
        std::lock_guard lock(mu_);
        data = op.rest;
      }
      if (ec || Cancelled(co_await asio::this_coro::cancellation_state)) break;
    }
  } catch (const std::exception& e) {
    co_return base::Fail(FromException("write", e));
  }
  co_return base::Fail(kCanceled);
}

std::uint32_t SessionImpl::GrantLocked(StreamState& st, std::size_t n) {
  st.ungranted += static_cast<std::int64_t>(n);
  // Grant the peer what was read once it adds up to half the window, like the reference.
  if (st.r_eof || st.r_shutdown || st.ungranted < config_.max_stream_window / 2) return 0;
  auto delta = static_cast<std::uint32_t>(st.ungranted);
  st.recv_window += delta;
  st.ungranted = 0;
  return delta;
}

base::Result<std::size_t> SessionImpl::TryRead(StreamState& st, std::span<char> buf) {
  std::size_t n;
  std::uint32_t delta = 0;
  {
    std::lock_guard rlock(st.rmu);
    if (st.r_closed) return base::Fail(net::kClosed);
    if (st.buffered == 0) {
      if (st.r_reset) return base::Fail(kConnectionReset);
      if (st.r_eof) {
        st.r_eof_read = true;
        return base::Fail(base::kEOF);
      }
      // shutdown_err_ was set before r_shutdown, under the lock we hold now.
      if (st.r_shutdown) return base::Fail(shutdown_err_.value_or(kSessionShutdown));
      return 0;
    }
    n = st.buf.Read(buf.data(), buf.size());
    st.buffered -= static_cast<std::uint32_t>(n);
    delta = GrantLocked(st, n);
  }
  if (delta > 0) SendWindowUpdate(st, delta);
  return n;
}

void SessionImpl::SendWindowUpdate(StreamState& st, std::uint32_t delta) {
  std::lock_guard lock(mu_);
  if (state_ != State::kOpen || st.reset || st.closed || !st.in_map) return;
  AppendHeader(control_, kTypeWindowUpdate, 0, st.id, delta);
  WakeWriterLocked();
}

net::Task<base::Result<std::size_t>> SessionImpl::StreamRead(std::shared_ptr<StreamState> st,
                                                             std::span<char> buf) {
  if (buf.empty()) co_return 0;
  ReadOp op;
  try {
    for (;;) {
      auto n = TryRead(*st, buf);
      if (!n || *n > 0) co_return n;
      op.dest = buf;
      op.got = 0;
      auto [ec] = co_await WaitOn(st->rmu, st->read_waiters, op, [&] {
        return st->buffered > 0 || st->r_closed || st->r_reset || st->r_eof || st->r_shutdown;
      });
      bool cancelled = ec || Cancelled(co_await asio::this_coro::cancellation_state);
      std::size_t got;
      {
        std::lock_guard rlock(st->rmu);
        got = std::exchange(op.got, 0);
        if (got > 0 && cancelled && !st->r_closed && !st->r_reset) {
          // The reader put data straight into buf, but the caller gave up on this read: the
          // bytes go back in front, to be read by the next call.
          st->buf.Prepend(buf.data(), got);
          st->buffered += static_cast<std::uint32_t>(got);
          st->ungranted -= static_cast<std::int64_t>(got);
        }
      }
      if (cancelled) break;
      if (got > 0) co_return got;
    }
  } catch (const std::exception& e) {
    co_return base::Fail(FromException("read", e));
  }
  co_return base::Fail(kCanceled);
}

base::Result<void> SessionImpl::StreamCloseWrite(StreamState& st) {
  std::lock_guard lock(mu_);
  if (st.closed) return base::Fail(net::kClosed);
  if (st.reset) return base::Fail(kConnectionReset);
  if (st.fin_sent) return {};
  if (state_ != State::kOpen || !st.in_map) {
    return base::Fail(shutdown_err_.value_or(kSessionShutdown));
  }
  st.fin_sent = true;
  AppendHeader(pending_, kTypeWindowUpdate, kFlagFIN, st.id, 0);
  WakeWriterLocked();
  if (st.fin_received) ForgetLocked(st);
  return {};
}

void SessionImpl::StreamClose(StreamState& st) {
  {
    std::lock_guard lock(mu_);
    if (st.closed) return;
    st.closed = true;
    if (state_ == State::kOpen && st.in_map && !st.reset) {
      if (!st.fin_sent) {
        st.fin_sent = true;
        AppendHeader(pending_, kTypeWindowUpdate, kFlagFIN, st.id, 0);
        WakeWriterLocked();
      }
      if (st.fin_received) {
        ForgetLocked(st);
      } else if (config_.stream_close_timeout > base::Duration::zero()) {
        close_timeouts_.PushBack(&st, Clock::now() + config_.stream_close_timeout);
      }
    }
    WakeWritersLocked(st);
  }
  std::lock_guard rlock(st.rmu);
  st.r_closed = true;
  st.buf.Clear();
  st.buffered = 0;
  st.read_waiters.WakeAll();
}

void SessionImpl::StreamReset(StreamState& st) {
  {
    std::lock_guard lock(mu_);
    if (st.closed && (st.reset || !st.in_map)) return;
    st.closed = true;
    if (state_ == State::kOpen && st.in_map && !st.reset) {
      st.reset = true;
      AppendHeader(pending_, kTypeWindowUpdate, kFlagRST, st.id, 0);
      WakeWriterLocked();
      ForgetLocked(st);
    }
    WakeWritersLocked(st);
  }
  std::lock_guard rlock(st.rmu);
  st.r_closed = true;
  st.buf.Clear();
  st.buffered = 0;
  st.read_waiters.WakeAll();
}

// ---- the writer

net::Task<void> SessionImpl::WriterLoop(std::shared_ptr<SessionImpl> self) {
  SessionImpl& s = *self;
  std::vector<char> out(kHeadroom);
  WaitNode node;
  try {
    for (;;) {
      std::size_t begin = 0;
      bool have = false;
      bool done = false;
      {
        std::lock_guard lock(s.mu_);
        bool data = s.pending_.size() > kHeadroom;
        if (!s.control_.empty() || data) {
          have = true;
          std::size_t c = s.control_.size();
          if (!data) {
            out.resize(kHeadroom);
            out.insert(out.end(), s.control_.begin(), s.control_.end());
            begin = kHeadroom;
          } else if (c <= kHeadroom) {
            if (c > 0) std::memcpy(s.pending_.data() + kHeadroom - c, s.control_.data(), c);
            begin = kHeadroom - c;
            out.swap(s.pending_);
            s.pending_.resize(kHeadroom);
          } else {
            out.resize(kHeadroom);
            out.insert(out.end(), s.control_.begin(), s.control_.end());
            out.insert(out.end(), s.pending_.begin() + kHeadroom, s.pending_.end());
            begin = kHeadroom;
            s.pending_.resize(kHeadroom);
          }
          s.control_.clear();
          s.reader_control_ = 0;
          s.queued_data_ = 0;
          s.FeedSpaceLocked();
        } else if (s.state_ != State::kOpen) {
          done = true;
        }
      }
      if (done) break;
      if (!have) {
        co_await WaitOn(s.mu_, s.writer_waiters_, node, [&s] {
          return !s.control_.empty() || s.pending_.size() > kHeadroom || s.state_ != State::kOpen;
        });
        continue;
      }
      bool failed = false;
      for (std::size_t pos = begin; pos < out.size();) {
        std::size_t n = std::min(kWriteSlice, out.size() - pos);
        s.write_started_ = Clock::now();
        auto r = co_await s.conn_->Write(std::span<const char>(out.data() + pos, n));
        s.write_started_.reset();
        if (!r) {
          s.End(r.error(), false, std::nullopt);
          failed = true;
          break;
        }
        pos += n;
      }
      if (failed) break;
      std::size_t written = out.size() - begin;
      if (out.capacity() > 64 * 1024 && written < 16 * 1024) {
        out = std::vector<char>(kHeadroom);  // a quiet session keeps no large buffer
      } else {
        out.resize(kHeadroom);
      }
    }
    bool linger;
    {
      std::lock_guard lock(s.mu_);
      linger = s.linger_;
    }
    if (linger) {
      (void)co_await s.conn_->CloseWrite();
      (void)co_await net::WithTimeout(kLingerTime, s.WaitReaderDone());
    }
  } catch (const std::exception& e) {
    s.End(base::Error::New(std::string("mux writer: ") + e.what()), false, std::nullopt);
  }
  s.conn_->Close();
  s.timer_.cancel();
  s.TaskDone(/*reader=*/false);
}

// ---- housekeeping: keep-alive, the write watchdog and stream timeouts

net::Task<void> SessionImpl::KeepAlive(std::shared_ptr<SessionImpl> self) {
  auto r = co_await self->Ping();
  if (!r && r.error().Is(net::kTimeout)) self->End(kKeepAliveTimeout, false, std::nullopt);
  self->keepalive_busy_ = false;
  self->next_keepalive_ = Clock::now() + self->config_.keepalive_interval;
}

net::Task<void> SessionImpl::Housekeeping(std::shared_ptr<SessionImpl> self) {
  SessionImpl& s = *self;
  for (;;) {
    {
      // The writer cancels the timer when it is done, but that only reaches a wait already
      // started; on the strand, this check and the wait below cannot miss it.
      std::lock_guard lock(s.mu_);
      if (s.writer_done_) co_return;
    }
    s.timer_.expires_after(s.tick_);
    co_await s.timer_.async_wait(kNoThrow);
    bool ended;
    {
      std::lock_guard lock(s.mu_);
      if (s.writer_done_) co_return;
      ended = s.state_ != State::kOpen;
    }
    auto now = Clock::now();
    if (s.write_started_ && now - *s.write_started_ > s.config_.connection_write_timeout) {
      s.End(kConnectionWriteTimeout, false, std::nullopt);
      s.conn_->Close();
      continue;
    }
    if (ended) continue;
    if (s.config_.enable_keepalive && !s.keepalive_busy_ && now >= s.next_keepalive_) {
      s.keepalive_busy_ = true;
      asio::co_spawn(s.strand_, KeepAlive(self), LogEscaped("keep-alive"));
    }
    bool open_expired = false;
    {
      std::lock_guard lock(s.mu_);
      open_expired = s.open_timeouts_.Expired(now) != nullptr;
      while (StreamState* st = s.close_timeouts_.Expired(now)) {
        // The peer never finished its side of a stream we closed: reset it.
        st->reset = true;
        AppendHeader(s.pending_, kTypeWindowUpdate, kFlagRST, st->id, 0);
        s.WakeWriterLocked();
        s.ForgetLocked(*st);
      }
    }
    if (open_expired) s.End(kStreamOpenTimeout, false, std::nullopt);
  }
}

// ---- the reader

net::Task<base::Result<void>> SessionImpl::Refill() {
  std::size_t left = rend_ - rpos_;
  std::size_t cap = rcap_;
  if (rgrow_ && rcap_ < kReadBufferMax) {
    cap = rcap_ * 2;
  } else if (rshrink_ && left == 0 && rcap_ > kReadBufferMin) {
    cap = kReadBufferMin;
  }
  rgrow_ = rshrink_ = false;
  // Streams may hold slices of the bytes before rpos_: then those are never overwritten, and
  // the reader moves on to a new buffer instead of compacting this one.
  bool shared = rbuf_.use_count() > 1;
  bool low = rcap_ - rend_ < rcap_ / 2;
  if (cap != rcap_ || (shared && low)) {
    auto next = NewReadBlock(cap);
    std::memcpy(next.get(), rbuf_.get() + rpos_, left);
    rbuf_ = std::move(next);
    rcap_ = cap;
    rpos_ = 0;
    rend_ = left;
  } else if (!shared && rpos_ > 0 && (left == 0 || low)) {
    std::memmove(rbuf_.get(), rbuf_.get() + rpos_, left);
    rpos_ = 0;
    rend_ = left;
  }
  std::size_t room = rcap_ - rend_;
  auto n = co_await conn_->ReadSome(std::span<char>(rbuf_.get() + rend_, room));
  if (!n) co_return base::Fail(n.error());
  rend_ += *n;
  rgrow_ = *n == room;
  rshrink_ = *n < kReadBufferMin / 4;
  co_return base::Result<void>();
}

net::Task<base::Result<void>> SessionImpl::Fill(std::size_t n) {
  while (rend_ - rpos_ < n) {
    auto r = co_await Refill();
    if (!r) co_return r;
  }
  co_return base::Result<void>();
}

net::Task<void> SessionImpl::ReaderLoop(std::shared_ptr<SessionImpl> self) {
  SessionImpl& s = *self;
  try {
    for (;;) {
      auto r = co_await s.Fill(kHeaderSize);
      if (!r) {
        s.End(r.error(), false, std::nullopt);
        break;
      }
      FrameHeader h = DecodeHeader(s.rbuf_.get() + s.rpos_);
      s.rpos_ += kHeaderSize;
      if (auto fault = co_await s.HandleFrame(h)) {
        s.End(fault->err, false,
              fault->protocol ? std::optional<std::uint32_t>(kGoAwayProtocolError) : std::nullopt);
        if (fault->protocol) {
          // Drain (a bounded amount) until the peer sees our go-away and hangs up.
          std::vector<char> sink(16 * 1024);
          for (std::size_t drained = 0; drained < kLingerBytes;) {
            auto n = co_await s.conn_->ReadSome(sink);
            if (!n) break;
            drained += *n;
          }
        }
        break;
      }
    }
  } catch (const std::exception& e) {
    s.End(base::Error::New(std::string("mux reader: ") + e.what()), false, std::nullopt);
  }
  s.TaskDone(/*reader=*/true);
}

net::Task<std::optional<ReadFault>> SessionImpl::HandleFrame(const FrameHeader& h) {
  if (h.version != kProtoVersion) co_return ReadFault{kInvalidVersion, true};
  switch (h.type) {
    case kTypeData:
    case kTypeWindowUpdate:
      co_return co_await HandleStreamFrame(h);
    case kTypePing: {
      if (h.flags & kFlagSYN) {
        std::lock_guard lock(mu_);
        if (state_ != State::kOpen) co_return std::nullopt;
        auto r = AppendReaderControlLocked(kTypePing, kFlagACK, 0, h.length);
        if (!r) co_return ReadFault{r.error(), true};
        co_return std::nullopt;
      }
      std::lock_guard lock(mu_);
      if (auto it = pings_.find(h.length); it != pings_.end()) {
        it->second.acked = true;
        it->second.waiters.WakeAll();
      }
      co_return std::nullopt;
    }
    case kTypeGoAway:
      switch (h.length) {
        case kGoAwayNormal: {
          std::lock_guard lock(mu_);
          remote_goaway_ = true;
          open_waiters_.WakeAll();
          co_return std::nullopt;
        }
        case kGoAwayProtocolError:
          co_return ReadFault{kRemoteProtocolError, false};
        case kGoAwayInternalError:
          co_return ReadFault{kRemoteInternalError, false};
        default:
          co_return ReadFault{kUnexpectedGoAway, false};
      }
    default:
      co_return ReadFault{kInvalidMsgType, true};
  }
}

base::Result<void> SessionImpl::AppendReaderControlLocked(std::uint8_t type, std::uint16_t flags,
                                                          std::uint32_t id, std::uint32_t length) {
  if (reader_control_ >= kMaxReaderControl) return base::Fail(kControlOverrun);
  ++reader_control_;
  AppendHeader(control_, type, flags, id, length);
  WakeWriterLocked();
  return {};
}

std::optional<ReadFault> SessionImpl::IncomingStream(std::uint32_t id) {
  switch (peer_ids_.Take(id)) {
    case PeerIDs::Claim::kWrongSide:
      return ReadFault{kInvalidStreamID, true};
    case PeerIDs::Claim::kReused:
      return ReadFault{kDuplicateStream, true};
    case PeerIDs::Claim::kNew:
      break;
  }
  std::lock_guard lock(mu_);
  if (state_ != State::kOpen) return std::nullopt;
  if (local_goaway_ || accept_queue_.size() >= static_cast<std::size_t>(config_.accept_backlog)) {
    auto r = AppendReaderControlLocked(kTypeWindowUpdate, kFlagRST, id, 0);
    if (!r) return ReadFault{r.error(), true};
    return std::nullopt;
  }
  auto st = std::make_shared<StreamState>(id, false, kInitialStreamWindow);
  streams_.emplace(id, st);
  accept_queue_.push_back(std::move(st));
  accept_waiters_.WakeAll();
  return std::nullopt;
}

std::optional<ReadFault> SessionImpl::ProcessFlags(StreamState& st, std::uint16_t flags,
                                                   std::uint32_t credit) {
  bool fin = false;
  bool rst = false;
  {
    std::lock_guard lock(mu_);
    if (flags & kFlagACK) {
      if (st.awaiting_ack) {
        st.awaiting_ack = false;
        --inflight_opens_;
        open_timeouts_.Remove(&st);
        open_waiters_.WakeAll();
      }
    }
    if (flags & kFlagFIN) {
      if (st.fin_received) return ReadFault{kUnexpectedFlag, true};
      st.fin_received = true;
      fin = true;
      if (st.fin_sent) ForgetLocked(st);
    }
    if (flags & kFlagRST) {
      st.reset = true;
      rst = true;
      ForgetLocked(st);
    }
    if (credit > 0) {
      std::uint64_t w = std::uint64_t{st.send_window} + credit;
      st.send_window = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(w, std::numeric_limits<std::uint32_t>::max()));
    }
    if (rst) {
      WakeWritersLocked(st);
    } else if (credit > 0) {
      FeedCreditLocked(st);
    }
  }
  if (fin || rst) {
    std::lock_guard rlock(st.rmu);
    if (fin) st.r_eof = true;
    if (rst) {
      st.r_reset = true;
      st.buf.Clear();
      st.buffered = 0;
    }
    st.read_waiters.WakeAll();
  }
  return std::nullopt;
}

net::Task<std::optional<ReadFault>> SessionImpl::HandleStreamFrame(const FrameHeader& h) {
  // No window we grant is ever larger than this, whatever the stream.
  if (h.type == kTypeData && h.length > config_.max_stream_window) {
    co_return ReadFault{kRecvWindowExceeded, true};
  }
  if (h.flags & kFlagSYN) {
    if (auto fault = IncomingStream(h.stream_id)) co_return fault;
  }
  std::shared_ptr<StreamState> st;
  {
    std::lock_guard lock(mu_);
    if (auto it = streams_.find(h.stream_id); it != streams_.end()) st = it->second;
  }
  if (!st) {
    // Most likely a stream we reset or refused: frames still in flight are dropped.
    if (h.type == kTypeData) co_return co_await ReadPayload(nullptr, h.length);
    co_return std::nullopt;
  }
  if (h.type == kTypeWindowUpdate) co_return ProcessFlags(*st, h.flags, h.length);
  if (auto fault = ProcessFlags(*st, h.flags, 0)) co_return fault;
  if (h.length == 0) co_return std::nullopt;
  {
    std::lock_guard rlock(st->rmu);
    if (h.length > st->recv_window) co_return ReadFault{kRecvWindowExceeded, true};
    st->recv_window -= h.length;
  }
  co_return co_await ReadPayload(st.get(), h.length);
}

net::Task<std::optional<ReadFault>> SessionImpl::ReadPayload(StreamState* st,
                                                             std::uint32_t length) {
  std::size_t left = length;
  while (left > 0) {
    if (rpos_ == rend_) {
      auto r = co_await Refill();
      if (!r) co_return ReadFault{r.error(), false};
    }
    std::size_t take = std::min(left, rend_ - rpos_);
    if (st != nullptr) {
      std::uint32_t delta = 0;
      {
        std::lock_guard rlock(st->rmu);
        if (!st->r_closed && !st->r_reset && !st->r_shutdown && !st->r_eof_read) {
          const char* p = rbuf_.get() + rpos_;
          std::size_t k = take;
          if (st->buffered == 0 && !st->read_waiters.empty()) {
            // A read is waiting: fill its buffer directly, and count it as read at once, so
            // that the window update need not wait for the reading coroutine to run.
            auto* op = static_cast<ReadOp*>(st->read_waiters.front());
            std::size_t d = std::min(k, op->dest.size());
            std::memcpy(op->dest.data(), p, d);
            op->got = d;
            st->read_waiters.Complete(op, {});
            delta = GrantLocked(*st, d);
            p += d;
            k -= d;
          }
          if (k >= kSliceMin && read_blocks_->load(std::memory_order_relaxed) < kMaxReadBlocks) {
            st->buf.AppendSlice(rbuf_, p, k);
          } else if (k > 0) {
            st->buf.Append(p, k, left - (take - k));
          }
          if (k > 0) {
            st->buffered += static_cast<std::uint32_t>(k);
            st->read_waiters.WakeAll();
          }
        }
      }
      if (delta > 0) SendWindowUpdate(*st, delta);
    }
    rpos_ += take;
    left -= take;
  }
  co_return std::nullopt;
}

base::Result<std::shared_ptr<Session>> NewSession(const asio::any_io_executor& executor,
                                                  std::unique_ptr<net::Stream> conn,
                                                  const Config& config, bool client) {
  if (auto ok = ValidateConfig(config); !ok) return base::Fail(ok.error());
  if (!conn) return base::Fail("mux: no connection");
  auto s = std::make_shared<SessionImpl>(executor, std::move(conn), config, client);
  s->Start();
  // The caller's references are separate from those of the session's own tasks and streams:
  // when the last of them goes, the session closes rather than run on unowned.
  Session* handle = s.get();
  return std::shared_ptr<Session>(handle, [s = std::move(s)](Session*) { s->Close(); });
}

}  // namespace

base::Result<std::shared_ptr<Session>> Session::Client(const asio::any_io_executor& executor,
                                                       std::unique_ptr<net::Stream> conn,
                                                       Config config) {
  return NewSession(executor, std::move(conn), config, true);
}

base::Result<std::shared_ptr<Session>> Session::Server(const asio::any_io_executor& executor,
                                                       std::unique_ptr<net::Stream> conn,
                                                       Config config) {
  return NewSession(executor, std::move(conn), config, false);
}

}  // namespace zolmer::mux
