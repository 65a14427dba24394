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
#include "net/scatter_read.h"
#include "net/serial_executor.h"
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

// Data bytes (with their headers) waiting for the writer; a Write beyond it waits.
constexpr std::size_t kSendQueueLimit = 256 * 1024;
// Largest data frame we send, so that streams sharing the connection interleave.
constexpr std::size_t kMaxFrame = 64 * 1024;
// A Write waits for this much room rather than queue a smaller frame.
constexpr std::size_t kMinFrame = 4096;
// A Write of at most this much, by a user that does not run on the session's executor, is copied
// into the send queue and completes at once, as a socket's write completes once the kernel holds
// the bytes: waiting for the writer would cost that user a completion posted back to its own
// thread. Only when the stream's credit covers it and the queue has room for it (the copies
// count against kSendQueueLimit like any queued data); else the Write waits as any other.
constexpr std::size_t kCopyMax = 4096;
// The writer hands the connection at most this much, in at most kWriteBuffers pieces, at a
// time, so that a slow but moving connection is not mistaken for a dead one.
constexpr std::size_t kWriteSlice = 128 * 1024;
constexpr std::size_t kWriteBuffers = 256;
// The reader's buffer grows (fourfold) while reads fill it and shrinks back once a few reads in a
// row were small: a lone small read (a window update between data frames) is no sign of a quiet
// session, and growing back step by step costs a read per step.
constexpr std::size_t kReadBufferMin = 4096;
constexpr std::size_t kReadBufferMax = 256 * 1024;
constexpr int kSmallReadsToShrink = 4;
// The rest of a data frame, when at least this much of its payload is still to come and its
// stream's reader waits with room for all of it, is read from the connection straight into the
// reader's buffer (what follows it into ours, in the same read) instead of through ours.
constexpr std::size_t kDirectMin = 16 * 1024;
// Payload pieces at least this large stay in the reader's buffer, referenced by the stream,
// while the session has fewer than kMaxReadBlocks buffers alive; smaller ones are copied. The
// limit bounds what slow readers can pin.
constexpr std::size_t kSliceMin = 16 * 1024;
constexpr int kMaxReadBlocks = 16;
// A stream whose reader keeps up with the peer gets a larger window, through ordinary window
// updates: up to kGrownWindowMax each, and up to kGrowthBudget beyond the configured windows for
// all streams of a session, which bounds what readers that stop later can leave buffered.
constexpr std::uint32_t kGrownWindowMax = 4 << 20;
constexpr std::int64_t kGrowthBudget = 16 << 20;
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
  std::uint32_t recv_window;           // what the peer may still send
  std::uint32_t window = recv_window;  // the window we grant: what recv_window is refilled to
  std::uint32_t grown = 0;     // how much of window was taken from the session's growth budget
  std::int64_t ungranted = 0;  // read since the last window update
  bool r_eof = false;          // the peer's FIN arrived
  bool r_eof_read = false;     // ...and a read returned the end: later data is dropped
  bool r_closed = false;       // closed here: reads fail, arriving data is dropped
  bool r_reset = false;        // the peer reset the stream
  bool r_shutdown = false;     // the session ended
  WaitList read_waiters;
};

class SessionImpl;

// A Write in progress. Its frames point into the caller's data, which stays put until the Write
// completes: that is once all of it was queued and the writer has handed every queued frame to
// the connection, or once it failed and the writer let go of what it had taken. While the Write
// waits for credit or for room in the send queue, it sits in the stream's write_waiters or the
// session's space_waiters_, and whoever provides either (the reader on a window update, the
// writer when it takes the queue) queues the rest at once, so that data does not wait for the
// writing coroutine to be scheduled. Every field is guarded by the session's mutex.
struct WriteOp : WaitNode {
  SessionImpl* session = nullptr;
  StreamState* st = nullptr;
  std::span<const char> rest;      // not queued yet
  std::uint32_t unsent = 0;        // frames queued or being written
  bool waiting = false;            // the handler is stored: resume once finished and unsent is 0
  bool dropped = false;            // a queued frame was never sent
  std::optional<base::Error> err;  // why it ended early
  bool finished() const { return rest.empty() || err.has_value(); }
};

// One frame for the writer: its header and, for data, the payload: in the caller's buffer, or
// for a copied Write (no op) in the session's copy buffer.
struct OutFrame {
  char header[kHeaderSize];
  const char* payload = nullptr;  // null for a copied payload
  std::uint32_t size = 0;
  std::uint32_t copied_at = 0;  // where a copied payload starts in the copy buffer
  WriteOp* op = nullptr;        // the Write the payload belongs to
};

// A ReadSome waiting for data: the reader copies what arrives straight into dest, or reads the
// connection into it. Fields guarded by the stream's rmu.
struct ReadOp : WaitNode {
  std::span<char> dest;
  std::size_t got = 0;
  // The session's reader is reading the connection into dest: the op is in no list and must
  // not resume before that read is over, so a cancellation only marks it.
  bool filling = false;
  bool cancel_pending = false;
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
        scatter_(dynamic_cast<net::ScatterReader*>(conn_.get())),
        serial_(net::OwnSerialExecutor(executor)),
        timer_(serial_),
        remote_(conn_->RemoteAddress()),
        next_id_(client ? 1 : 2),
        peer_ids_(!client),
        rbuf_(NewReadBlock(kReadBufferMin)),
        rcap_(kReadBufferMin) {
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
    asio::co_spawn(serial_, ReaderLoop(self), LogEscaped("reader"));
    asio::co_spawn(serial_, WriterLoop(self), LogEscaped("writer"));
    asio::co_spawn(serial_, Housekeeping(self), LogEscaped("housekeeping"));
  }

  // Session.
  net::Task<base::Result<std::unique_ptr<Stream>>> Open() override;
  net::Task<base::Result<std::unique_ptr<Stream>>> Accept() override;
  net::Task<base::Result<base::Duration>> Ping() override;
  void GoAway() override;
  void Close() override { End(kSessionShutdown, /*graceful=*/true, std::nullopt); }
  // Without the session's lock: every request the relay proxies asks, from whichever thread
  // serves it, and the answer is stale the moment it is given anyway.
  bool IsClosed() const override { return closed_.load(std::memory_order_acquire); }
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
  asio::any_io_executor Executor() const override { return serial_; }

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
  // Under mu_: queues as much of op's data as credit and room allow, and says what stops it.
  WriteStep QueueDataLocked(WriteOp& op);
  void PushFrameLocked(std::uint8_t type, std::uint16_t flags, std::uint32_t id,
                       std::uint32_t length, const char* payload = nullptr, WriteOp* op = nullptr);
  // Under mu_: hands new credit of st, or new room, to the writes waiting for it.
  void FeedCreditLocked(StreamState& st);
  void FeedSpaceLocked();
  // Under mu_: ends every write of st, wherever it waits, with st's write error.
  void WakeWritersLocked(StreamState& st);
  // Under mu_: resumes op if it waits, is finished, and the writer holds none of its frames;
  // through `batch` when given, else by a post.
  void ResumeWriteLocked(WriteOp* op, Completions* batch);
  // Under mu_: ends op early with err (it resumes once the writer lets go of it).
  void FinishWriteLocked(WriteOp* op, const base::Error& err);
  // Under mu_: takes the queued frames for which drop holds out of the queue.
  template <typename Pred>
  void DropFramesLocked(Pred drop);
  // The cancellation of a waiting Write, under mu_.
  static void CancelWrite(WaitNode* node);
  // Queues op's data and waits until the Write is over (see WriteOp).
  auto WaitWrite(WriteOp& op);
  // Queues a copy of data as one frame when credit and room allow (see kCopyMax), or fails with
  // the stream's write error; nullopt when the Write must wait.
  std::optional<base::Result<void>> TryCopyWrite(StreamState& st, std::span<const char> data);
  // Under st.rmu: counts n bytes as read; returns the window update to send, or 0.
  std::uint32_t GrantLocked(StreamState& st, std::size_t n);
  // Up to `want` bytes of window growth from the session's budget; returns what it got.
  std::uint32_t TakeGrowth(std::uint32_t want) {
    std::int64_t left = growth_left_.load(std::memory_order_relaxed);
    std::int64_t take;
    do {
      take = std::min<std::int64_t>(want, left);
      if (take <= 0) return 0;
    } while (!growth_left_.compare_exchange_weak(left, left - take, std::memory_order_relaxed));
    return static_cast<std::uint32_t>(take);
  }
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

  // Reader helpers (on serial_ only).
  SharedBlock NewReadBlock(std::size_t cap) { return SharedBlock::New(cap, read_blocks_); }
  // Makes room for the next read.
  void PrepareReadBuffer();
  // Handles every frame, and every piece of a payload, that the buffer holds.
  std::optional<ReadFault> ConsumeBuffer();
  std::optional<ReadFault> HandleFrame(const FrameHeader& h);
  std::optional<ReadFault> HandleStreamFrame(const FrameHeader& h);
  // Hands the next `take` payload bytes of the buffer to st.
  void Deliver(StreamState& st, std::size_t take);
  // The read that the rest of the current payload can go straight into (see kDirectMin), taken
  // out of its stream's waiters and marked filling; null when there is none.
  ReadOp* ClaimDirectRead();
  // Ends a fill of op: n bytes landed in its buffer. Queues its completion.
  void FinishDirectRead(StreamState& st, ReadOp& op, std::size_t n);
  // The cancellation of a waiting read, under its stream's rmu.
  static void CancelRead(WaitNode* node);
  std::optional<ReadFault> IncomingStream(std::uint32_t id);
  std::optional<ReadFault> ProcessFlags(StreamState& st, std::uint16_t flags, std::uint32_t credit);

  const Config config_;
  const std::unique_ptr<net::Stream> conn_;
  net::ScatterReader* const scatter_;  // conn_, when it reads into several buffers at once
  // Where the session's tasks run, one at a time: a strand of its own over the io_context, or the
  // io_context itself when one thread runs it. Not a strand over a type-erased executor: every
  // completion handed to a waiter copies its executor, and copying that one allocates.
  asio::any_io_executor serial_;
  asio::steady_timer timer_;  // housekeeping ticks, on serial_ only
  const std::string remote_;
  base::Duration tick_;

  mutable std::mutex mu_;
  std::atomic<std::int64_t> growth_left_{kGrowthBudget};  // see kGrowthBudget
  // The widest window any stream of the session was granted; larger frames are never allowed.
  std::atomic<std::uint32_t> widest_window_{config_.max_stream_window};
  State state_ = State::kOpen;
  std::atomic<bool> closed_{false};  // state_ != kOpen, for readers without the lock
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
  // frames_ keeps each stream's frames in order (SYN/ACK, data, FIN, RST).
  std::vector<char> control_;
  std::vector<OutFrame> frames_;
  std::vector<char> copied_;  // the payloads of copied Writes in frames_, one after the other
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
  SharedBlock rbuf_;
  std::size_t rcap_;
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  bool rgrow_ = false;
  bool rshrink_ = false;
  int small_reads_ = 0;  // reads in a row that were small (see kSmallReadsToShrink)
  // The rest of the data frame being read: its payload bytes still to come, and the stream they
  // go to (null: they are dropped).
  std::uint32_t payload_left_ = 0;
  std::shared_ptr<StreamState> payload_st_;
  bool payload_fin_ = false;  // the frame carries a FIN, processed after its payload
  // Reads (and other waits) the reader completed, resumed after each pass over the buffer.
  Completions reader_ready_;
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
  closed_.store(true, std::memory_order_release);
  if (!graceful) DropFramesLocked([](const OutFrame&) { return true; });
  if (goaway) {
    AppendHeader(control_, kTypeGoAway, 0, 0, *goaway);
    linger_ = !graceful;
  }
  for (auto& [id, st] : streams_) {
    st->in_map = false;
    open_timeouts_.Remove(st.get());
    close_timeouts_.Remove(st.get());
    while (!st->write_waiters.empty()) {
      FinishWriteLocked(static_cast<WriteOp*>(st->write_waiters.front()), *shutdown_err_);
    }
    std::lock_guard rlock(st->rmu);
    st->r_shutdown = true;
    st->read_waiters.WakeAll();
  }
  streams_.clear();
  accept_queue_.clear();
  inflight_opens_ = 0;
  accept_waiters_.WakeAll();
  open_waiters_.WakeAll();
  while (!space_waiters_.empty()) {
    FinishWriteLocked(static_cast<WriteOp*>(space_waiters_.front()), *shutdown_err_);
  }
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
    open_waiters_.WakeOne();
  }
  {
    // A stream that is forgotten has read its last byte that counts: its growth goes back.
    std::lock_guard rlock(st.rmu);
    growth_left_.fetch_add(std::exchange(st.grown, 0), std::memory_order_relaxed);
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
  PushFrameLocked(kTypeWindowUpdate, kFlagSYN, id,
                  config_.max_stream_window - kInitialStreamWindow);
  if (config_.stream_open_timeout > base::Duration::zero()) {
    open_timeouts_.PushBack(st.get(), Clock::now() + config_.stream_open_timeout);
  }
  WakeWriterLocked();
  // A freed place wakes one waiting opener, not all of them (hundreds may wait behind a full
  // backlog); each one that gets in passes the wake-up on while there is room.
  if (inflight_opens_ < config_.accept_backlog) open_waiters_.WakeOne();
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
      if (ec || Cancelled(co_await asio::this_coro::cancellation_state)) {
        // The wake-up this opener may have been given goes to the next one.
        std::lock_guard lock(mu_);
        if (inflight_opens_ < config_.accept_backlog) open_waiters_.WakeOne();
        break;
      }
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
            st->window += config_.max_stream_window - kInitialStreamWindow;
            st->ungranted = 0;
          }
          PushFrameLocked(kTypeWindowUpdate, kFlagACK, st->id, delta);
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

void SessionImpl::PushFrameLocked(std::uint8_t type, std::uint16_t flags, std::uint32_t id,
                                  std::uint32_t length, const char* payload, WriteOp* op) {
  OutFrame& f = frames_.emplace_back();
  EncodeHeader(FrameHeader{kProtoVersion, type, flags, id, length}, f.header);
  if (payload != nullptr) {
    f.payload = payload;
    f.size = length;
    f.op = op;
  }
}

SessionImpl::WriteStep SessionImpl::QueueDataLocked(WriteOp& op) {
  StreamState& st = *op.st;
  WriteStep step = WriteStep::kDone;
  bool queued = false;
  while (!op.rest.empty()) {
    if (st.send_window == 0) {
      step = WriteStep::kWaitCredit;
      break;
    }
    std::size_t want = std::min<std::size_t>({op.rest.size(), st.send_window, kMaxFrame});
    std::size_t room = SendRoomLocked();
    if (room < kHeaderSize + std::min(want, kMinFrame)) {
      step = WriteStep::kWaitSpace;
      break;
    }
    auto n = static_cast<std::uint32_t>(std::min(want, room - kHeaderSize));
    PushFrameLocked(kTypeData, 0, st.id, n, op.rest.data(), &op);
    ++op.unsent;
    queued_data_ += kHeaderSize + n;
    st.send_window -= n;
    op.rest = op.rest.subspan(n);
    queued = true;
  }
  if (queued) WakeWriterLocked();
  return step;
}

void SessionImpl::ResumeWriteLocked(WriteOp* op, Completions* batch) {
  if (!op->waiting || !op->finished() || op->unsent > 0) return;
  op->waiting = false;
  if (op->list) op->list->Remove(op);
  if (batch) {
    batch->Add(op, {});
  } else {
    WaitList::Post(op, {});
  }
}

void SessionImpl::FinishWriteLocked(WriteOp* op, const base::Error& err) {
  if (op->list) op->list->Remove(op);
  if (!op->err) op->err = err;
  ResumeWriteLocked(op, nullptr);
}

void SessionImpl::FeedCreditLocked(StreamState& st) {
  while (!st.write_waiters.empty()) {
    auto* op = static_cast<WriteOp*>(st.write_waiters.front());
    if (auto err = WriteErrorLocked(st)) {
      FinishWriteLocked(op, *err);
      continue;
    }
    switch (QueueDataLocked(*op)) {
      case WriteStep::kDone:
        st.write_waiters.Remove(op);  // now waits for the writer
        ResumeWriteLocked(op, nullptr);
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
    if (auto err = WriteErrorLocked(*op->st)) {
      FinishWriteLocked(op, *err);
      continue;
    }
    switch (QueueDataLocked(*op)) {
      case WriteStep::kDone:
        space_waiters_.Remove(op);  // now waits for the writer
        ResumeWriteLocked(op, nullptr);
        continue;
      case WriteStep::kWaitCredit:
        space_waiters_.Remove(op);
        op->st->write_waiters.Push(op);
        continue;
      case WriteStep::kWaitSpace:
        return;
    }
  }
}

void SessionImpl::WakeWritersLocked(StreamState& st) {
  auto err = WriteErrorLocked(st);
  if (!err) return;
  while (!st.write_waiters.empty()) {
    FinishWriteLocked(static_cast<WriteOp*>(st.write_waiters.front()), *err);
  }
  for (WaitNode* n = space_waiters_.front(); n != nullptr;) {
    WaitNode* next = n->next;
    if (static_cast<WriteOp*>(n)->st == &st) FinishWriteLocked(static_cast<WriteOp*>(n), *err);
    n = next;
  }
}

template <typename Pred>
void SessionImpl::DropFramesLocked(Pred drop) {
  std::erase_if(frames_, [&](const OutFrame& f) {
    if (!drop(f)) return false;
    // A copied payload stays in copied_ (the offsets of those after it must hold) until the
    // writer takes the buffer.
    if (f.size > 0) queued_data_ -= kHeaderSize + f.size;
    if (f.op != nullptr) {
      f.op->dropped = true;
      --f.op->unsent;
      ResumeWriteLocked(f.op, nullptr);
    }
    return true;
  });
}

void SessionImpl::CancelWrite(WaitNode* node) {
  auto* op = static_cast<WriteOp*>(node);
  SessionImpl& s = *op->session;
  if (!op->waiting) return;
  // Frames the writer has not taken yet are never sent: their credit goes back to the stream.
  // Those it has taken keep the Write until the writer lets go of them.
  s.DropFramesLocked([op](const OutFrame& f) {
    if (f.op != op) return false;
    op->st->send_window += f.size;
    return true;
  });
  s.FinishWriteLocked(op, kCanceled);
  s.FeedSpaceLocked();
}

auto SessionImpl::WaitWrite(WriteOp& op) {
  auto initiate = [this, &op](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor executor = asio::prefer(asio::get_associated_executor(handler),
                                                  asio::execution::outstanding_work.tracked);
    std::lock_guard lock(mu_);
    op.mu = &mu_;
    op.executor = std::move(executor);
    asio::any_completion_handler<void(boost::system::error_code)>(std::move(handler))
        .swap(op.handler);
    op.waiting = true;
    if (auto err = WriteErrorLocked(*op.st)) {
      FinishWriteLocked(&op, *err);
      return;
    }
    switch (QueueDataLocked(op)) {
      case WriteStep::kDone:
        break;  // waits for the writer
      case WriteStep::kWaitCredit:
        op.st->write_waiters.Push(&op);
        break;
      case WriteStep::kWaitSpace:
        space_waiters_.Push(&op);
        break;
    }
    if (slot.is_connected()) slot.template emplace<detail::CancelWait>(detail::CancelWait{&op});
  };
  return asio::async_initiate<const decltype(kNoThrow), void(boost::system::error_code)>(
      std::move(initiate), kNoThrow);
}

std::optional<base::Result<void>> SessionImpl::TryCopyWrite(StreamState& st,
                                                            std::span<const char> data) {
  WaitNode* writer = nullptr;
  {
    std::lock_guard lock(mu_);
    if (auto err = WriteErrorLocked(st)) return base::Fail(*err);
    if (data.size() > st.send_window || SendRoomLocked() < kHeaderSize + data.size()) {
      return std::nullopt;
    }
    auto n = static_cast<std::uint32_t>(data.size());
    OutFrame& f = frames_.emplace_back();
    EncodeHeader(FrameHeader{kProtoVersion, kTypeData, 0, st.id, n}, f.header);
    f.size = n;
    f.copied_at = static_cast<std::uint32_t>(copied_.size());
    copied_.insert(copied_.end(), data.begin(), data.end());
    queued_data_ += kHeaderSize + n;
    st.send_window -= n;
    // The writer is taken off its list here and resumed once the lock is released: waking the
    // session's thread may cost a system call, and every thread that writes to the session
    // waits for this lock meanwhile. Off the list, nothing else can complete it.
    writer = writer_waiters_.TakeFront();
    WakeWriterLocked();  // anything else that waits on the writer's list, as before
  }
  if (writer != nullptr) WaitList::Post(writer, {});
  return base::Result<void>();
}

net::Task<base::Result<void>> SessionImpl::StreamWrite(std::shared_ptr<StreamState> st,
                                                       std::span<const char> data) {
  if (data.empty()) co_return base::Result<void>();
  if (data.size() <= kCopyMax) {
    // A user on the session's executor is resumed inline by the writer: it keeps the zero-copy
    // path.
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    if (ex != serial_) {
      std::optional<base::Result<void>> r = TryCopyWrite(*st, data);
      if (r) co_return std::move(*r);
    }
  }
  WriteOp op;
  op.session = this;
  op.st = st.get();
  op.rest = data;
  op.on_cancel = &SessionImpl::CancelWrite;
  try {
    co_await WaitWrite(op);
  } catch (const std::exception& e) {
    // The initiation itself failed (no memory): nothing was queued.
    co_return base::Fail(FromException("write", e));
  }
  // op goes with this frame: a cancellation from now on must not reach it.
  (co_await asio::this_coro::cancellation_state).slot().clear();
  std::lock_guard lock(mu_);
  if (op.err) co_return base::Fail(*op.err);
  if (op.dropped) co_return base::Fail(shutdown_err_.value_or(kSessionShutdown));
  co_return base::Result<void>();
}

std::uint32_t SessionImpl::GrantLocked(StreamState& st, std::size_t n) {
  st.ungranted += static_cast<std::int64_t>(n);
  // Grant the peer what was read once it adds up to half the window, like the reference.
  if (st.r_eof || st.r_shutdown || st.ungranted < st.window / 2) return 0;
  auto delta = static_cast<std::uint32_t>(st.ungranted);
  if (st.buffered == 0 && st.window < kGrownWindowMax) {
    // Half a window read, and nothing left unread: the reader keeps up, and the window is what
    // holds the sender back. The same update offers it twice as much.
    std::uint32_t grow = TakeGrowth(std::min(st.window, kGrownWindowMax - st.window));
    st.window += grow;
    st.grown += grow;
    delta += grow;
    std::uint32_t widest = widest_window_.load(std::memory_order_relaxed);
    while (st.window > widest &&
           !widest_window_.compare_exchange_weak(widest, st.window, std::memory_order_release)) {
    }
  }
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
  op.on_cancel = &SessionImpl::CancelRead;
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
  PushFrameLocked(kTypeWindowUpdate, kFlagFIN, st.id, 0);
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
        PushFrameLocked(kTypeWindowUpdate, kFlagFIN, st.id, 0);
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
      PushFrameLocked(kTypeWindowUpdate, kFlagRST, st.id, 0);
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
  // What one pass sends, taken from the queues in one go: the control frames first, then every
  // stream's frames in order. Reused from pass to pass.
  std::vector<char> control;
  std::vector<OutFrame> frames;
  std::vector<char> copied;
  std::vector<std::span<const char>> buffers;
  Completions done_writes;
  WaitNode node;
  try {
    for (;;) {
      bool done = false;
      {
        std::lock_guard lock(s.mu_);
        if (!s.control_.empty() || !s.frames_.empty()) {
          control.swap(s.control_);
          frames.swap(s.frames_);
          copied.swap(s.copied_);
          s.reader_control_ = 0;
          s.queued_data_ = 0;
          s.FeedSpaceLocked();
        } else if (s.state_ != State::kOpen) {
          done = true;
        }
      }
      if (done) break;
      if (control.empty() && frames.empty()) {
        co_await WaitOn(s.mu_, s.writer_waiters_, node, [&s] {
          return !s.control_.empty() || !s.frames_.empty() || s.state_ != State::kOpen;
        });
        continue;
      }
      // One gather write per slice of the pass.
      bool failed = false;
      std::size_t next = 0;  // the first frame not written yet
      std::size_t header_done = 0;
      if (!control.empty()) buffers.emplace_back(control.data(), control.size());
      std::size_t bytes = control.size();
      while (!failed && (!buffers.empty() || next < frames.size())) {
        for (; next < frames.size(); ++next) {
          const OutFrame& f = frames[next];
          if (bytes + kHeaderSize + f.size > kWriteSlice && !buffers.empty()) break;
          if (buffers.size() + 2 > kWriteBuffers) break;
          buffers.emplace_back(f.header, kHeaderSize);
          if (f.size > 0) {
            buffers.emplace_back(f.payload ? f.payload : copied.data() + f.copied_at, f.size);
          }
          bytes += kHeaderSize + f.size;
        }
        s.write_started_ = Clock::now();
        auto r = co_await s.conn_->WriteV(buffers);
        s.write_started_.reset();
        buffers.clear();
        bytes = 0;
        if (!r) {
          s.End(r.error(), false, std::nullopt);
          failed = true;
        }
        // The Writes whose last frame just went out resume, inline where they run on this
        // strand, before the next slice is written.
        std::lock_guard lock(s.mu_);
        for (; header_done < next; ++header_done) {
          WriteOp* op = frames[header_done].op;
          if (op == nullptr) continue;
          --op->unsent;
          s.ResumeWriteLocked(op, &done_writes);
        }
      }
      if (failed) {
        std::lock_guard lock(s.mu_);
        for (; header_done < frames.size(); ++header_done) {
          WriteOp* op = frames[header_done].op;
          if (op == nullptr) continue;
          op->dropped = true;
          --op->unsent;
          s.ResumeWriteLocked(op, &done_writes);
        }
      }
      done_writes.Run();
      if (failed) break;
      // A quiet session keeps no large buffers.
      if (control.capacity() > 64 * 1024 && control.size() < 4096) {
        std::vector<char>().swap(control);
      }
      if (frames.capacity() > 4096 && frames.size() < 64) std::vector<OutFrame>().swap(frames);
      if (copied.capacity() > 64 * 1024 && copied.size() < 4096) std::vector<char>().swap(copied);
      control.clear();
      frames.clear();
      copied.clear();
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
      asio::co_spawn(s.serial_, KeepAlive(self), LogEscaped("keep-alive"));
    }
    bool open_expired = false;
    {
      std::lock_guard lock(s.mu_);
      open_expired = s.open_timeouts_.Expired(now) != nullptr;
      while (StreamState* st = s.close_timeouts_.Expired(now)) {
        // The peer never finished its side of a stream we closed: reset it.
        st->reset = true;
        s.PushFrameLocked(kTypeWindowUpdate, kFlagRST, st->id, 0);
        s.WakeWriterLocked();
        s.ForgetLocked(*st);
      }
    }
    if (open_expired) s.End(kStreamOpenTimeout, false, std::nullopt);
  }
}

// ---- the reader

void SessionImpl::PrepareReadBuffer() {
  std::size_t left = rend_ - rpos_;  // part of a header
  std::size_t cap = rcap_;
  if (rgrow_ && rcap_ < kReadBufferMax) {
    cap = std::min(rcap_ * 4, kReadBufferMax);
  } else if (rshrink_ && left == 0 && rcap_ > kReadBufferMin) {
    cap = kReadBufferMin;
  }
  rgrow_ = rshrink_ = false;
  // Streams may hold slices of the bytes before rpos_: then those are never overwritten, and
  // the reader moves on to a new buffer instead of compacting this one.
  bool shared = !rbuf_.Unique();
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
}

std::optional<ReadFault> SessionImpl::ConsumeBuffer() {
  for (;;) {
    if (payload_left_ == 0 && payload_st_) {
      // The payload is complete, whether it came through the buffer or straight into a read.
      std::shared_ptr<StreamState> st = std::move(payload_st_);
      if (std::exchange(payload_fin_, false)) {
        if (auto fault = ProcessFlags(*st, kFlagFIN, 0)) return fault;
      }
    }
    std::size_t avail = rend_ - rpos_;
    if (payload_left_ > 0) {
      if (avail == 0) return std::nullopt;
      std::size_t take = std::min<std::size_t>(payload_left_, avail);
      if (payload_st_) Deliver(*payload_st_, take);
      rpos_ += take;
      payload_left_ -= static_cast<std::uint32_t>(take);
      continue;
    }
    if (avail < kHeaderSize) return std::nullopt;
    FrameHeader h = DecodeHeader(rbuf_.get() + rpos_);
    rpos_ += kHeaderSize;
    if (auto fault = HandleFrame(h)) return fault;
  }
}

net::Task<void> SessionImpl::ReaderLoop(std::shared_ptr<SessionImpl> self) {
  SessionImpl& s = *self;
  try {
    for (;;) {
      // Every complete frame in the buffer is handled before the next read, and the reads it
      // completes resume together afterwards.
      std::optional<ReadFault> fault = s.ConsumeBuffer();
      s.reader_ready_.Run();
      if (fault) {
        s.End(fault->err, false,
              fault->protocol ? std::optional<std::uint32_t>(kGoAwayProtocolError) : std::nullopt);
        if (fault->protocol) {
          // Drain (a bounded amount) until the peer sees our go-away and hangs up, into a
          // buffer of its own if streams still hold slices of this one.
          if (!s.rbuf_.Unique()) s.rbuf_ = s.NewReadBlock(s.rcap_);
          for (std::size_t drained = 0; drained < kLingerBytes;) {
            auto n = co_await s.conn_->ReadSome(std::span<char>(s.rbuf_.get(), s.rcap_));
            if (!n) break;
            drained += *n;
          }
        }
        break;
      }
      s.PrepareReadBuffer();
      std::size_t room = s.rcap_ - s.rend_;
      std::span<char> ours(s.rbuf_.get() + s.rend_, room);
      if (ReadOp* op = s.ClaimDirectRead()) {
        // Fast path for bulk data: the rest of the payload goes from the connection into the
        // waiting reader's buffer with no copy of ours, and what follows the frame into our
        // buffer, in the same read.
        std::size_t direct = s.payload_left_;
        std::span<char> parts[2] = {op->dest.first(direct), ours};
        base::Result<std::size_t> n = 0;
        if (s.scatter_) {
          n = co_await s.scatter_->ReadSomeV(parts);
        } else {
          n = co_await s.conn_->ReadSome(parts[0]);
        }
        std::size_t got = n ? std::min(*n, direct) : 0;
        s.FinishDirectRead(*s.payload_st_, *op, got);
        if (!n) {
          s.End(n.error(), false, std::nullopt);
          break;
        }
        s.payload_left_ -= static_cast<std::uint32_t>(got);
        s.rend_ += *n - got;
        s.small_reads_ = 0;
        continue;
      }
      auto n = co_await s.conn_->ReadSome(ours);
      if (!n) {
        s.End(n.error(), false, std::nullopt);
        break;
      }
      s.rend_ += *n;
      s.rgrow_ = *n == room;
      s.small_reads_ = *n < kReadBufferMin / 4 ? s.small_reads_ + 1 : 0;
      s.rshrink_ = s.small_reads_ >= kSmallReadsToShrink;
    }
  } catch (const std::exception& e) {
    s.End(base::Error::New(std::string("mux reader: ") + e.what()), false, std::nullopt);
  }
  s.reader_ready_.Run();
  s.payload_st_.reset();
  s.TaskDone(/*reader=*/true);
}

std::optional<ReadFault> SessionImpl::HandleFrame(const FrameHeader& h) {
  if (h.version != kProtoVersion) return ReadFault{kInvalidVersion, true};
  switch (h.type) {
    case kTypeData:
    case kTypeWindowUpdate:
      return HandleStreamFrame(h);
    case kTypePing: {
      std::lock_guard lock(mu_);
      if (h.flags & kFlagSYN) {
        if (state_ != State::kOpen) return std::nullopt;
        auto r = AppendReaderControlLocked(kTypePing, kFlagACK, 0, h.length);
        if (!r) return ReadFault{r.error(), true};
        return std::nullopt;
      }
      if (auto it = pings_.find(h.length); it != pings_.end()) {
        it->second.acked = true;
        it->second.waiters.WakeAll();
      }
      return std::nullopt;
    }
    case kTypeGoAway:
      switch (h.length) {
        case kGoAwayNormal: {
          std::lock_guard lock(mu_);
          remote_goaway_ = true;
          open_waiters_.WakeAll();
          return std::nullopt;
        }
        case kGoAwayProtocolError:
          return ReadFault{kRemoteProtocolError, false};
        case kGoAwayInternalError:
          return ReadFault{kRemoteInternalError, false};
        default:
          return ReadFault{kUnexpectedGoAway, false};
      }
    default:
      return ReadFault{kInvalidMsgType, true};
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
        open_waiters_.WakeOne();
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
    st.read_waiters.TakeAll(reader_ready_);
  }
  return std::nullopt;
}

std::optional<ReadFault> SessionImpl::HandleStreamFrame(const FrameHeader& h) {
  // No window we granted was ever larger than this, whatever the stream.
  if (h.type == kTypeData && h.length > widest_window_.load(std::memory_order_acquire)) {
    return ReadFault{kRecvWindowExceeded, true};
  }
  if (h.flags & kFlagSYN) {
    if (auto fault = IncomingStream(h.stream_id)) return fault;
  }
  std::shared_ptr<StreamState> st;
  {
    std::lock_guard lock(mu_);
    if (auto it = streams_.find(h.stream_id); it != streams_.end()) st = it->second;
  }
  if (!st) {
    // Most likely a stream we reset or refused: frames still in flight are dropped.
    if (h.type == kTypeData) payload_left_ = h.length;
    return std::nullopt;
  }
  if (h.type == kTypeWindowUpdate || h.length == 0) {
    return ProcessFlags(*st, h.flags, h.type == kTypeWindowUpdate ? h.length : 0);
  }
  // A FIN takes effect after the frame's payload: a reader must not see the end of the stream
  // while part of the payload is still on its way.
  if (auto fault = ProcessFlags(*st, h.flags & ~kFlagFIN, 0)) return fault;
  payload_fin_ = (h.flags & kFlagFIN) != 0;
  {
    std::lock_guard rlock(st->rmu);
    if (h.length > st->recv_window) return ReadFault{kRecvWindowExceeded, true};
    st->recv_window -= h.length;
  }
  payload_left_ = h.length;
  payload_st_ = std::move(st);
  return std::nullopt;
}

void SessionImpl::Deliver(StreamState& st, std::size_t take) {
  std::uint32_t delta = 0;
  {
    std::lock_guard rlock(st.rmu);
    if (st.r_closed || st.r_reset || st.r_shutdown || st.r_eof_read) return;
    const char* p = rbuf_.get() + rpos_;
    std::size_t k = take;
    if (st.buffered == 0 && !st.read_waiters.empty()) {
      // A read is waiting: fill its buffer directly, and count it as read at once, so that the
      // window update need not wait for the reading coroutine to run.
      auto* op = static_cast<ReadOp*>(st.read_waiters.front());
      std::size_t d = std::min(k, op->dest.size());
      std::memcpy(op->dest.data(), p, d);
      op->got = d;
      st.read_waiters.Remove(op);
      reader_ready_.Add(op, {});
      delta = GrantLocked(st, d);
      p += d;
      k -= d;
    }
    if (k >= kSliceMin && read_blocks_->load(std::memory_order_relaxed) < kMaxReadBlocks) {
      st.buf.AppendSlice(rbuf_, p, k);
    } else if (k > 0) {
      st.buf.Append(p, k, payload_left_ - (take - k));
    }
    if (k > 0) {
      st.buffered += static_cast<std::uint32_t>(k);
      st.read_waiters.TakeAll(reader_ready_);
    }
  }
  if (delta > 0) SendWindowUpdate(st, delta);
}

ReadOp* SessionImpl::ClaimDirectRead() {
  if (payload_left_ < kDirectMin || !payload_st_ || rpos_ != rend_) return nullptr;
  StreamState& st = *payload_st_;
  std::lock_guard rlock(st.rmu);
  if (st.r_closed || st.r_reset || st.r_shutdown || st.r_eof_read) return nullptr;
  if (st.buffered != 0 || st.read_waiters.empty()) return nullptr;
  auto* op = static_cast<ReadOp*>(st.read_waiters.front());
  // Only a read that can take the whole rest: one that takes a part of it while more waits in
  // the connection would look, to the window's growth, like a reader that keeps up.
  if (op->dest.size() < payload_left_) return nullptr;
  st.read_waiters.Remove(op);
  op->filling = true;
  return op;
}

void SessionImpl::FinishDirectRead(StreamState& st, ReadOp& op, std::size_t n) {
  std::uint32_t delta = 0;
  {
    std::lock_guard rlock(st.rmu);
    op.filling = false;
    // Data for a stream closed meanwhile is dropped, as it would be from our buffer.
    if (st.r_closed || st.r_reset || st.r_shutdown) n = 0;
    op.got = n;
    if (n > 0) delta = GrantLocked(st, n);
    boost::system::error_code ec;
    if (std::exchange(op.cancel_pending, false)) ec = asio::error::operation_aborted;
    reader_ready_.Add(&op, ec);
  }
  if (delta > 0) SendWindowUpdate(st, delta);
}

void SessionImpl::CancelRead(WaitNode* node) {
  auto* op = static_cast<ReadOp*>(node);
  if (op->filling) {
    op->cancel_pending = true;
  } else if (op->list) {
    op->list->Complete(op, asio::error::operation_aborted);
  }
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
