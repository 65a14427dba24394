#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/duration.h"
#include "base/error.h"
#include "net/stream.h"

namespace zolmer::mux {

// Settings of one session. The defaults are those of the reference implementation, so two
// sessions that both keep them agree on backlog and windows.
struct Config {
  // Streams the peer opened that may wait for Accept; more are refused with a reset. The same
  // number bounds our own opened streams that the peer has not acknowledged yet.
  int accept_backlog = 256;
  // Ping the peer every keepalive_interval; a ping not answered within the write timeout ends
  // the session.
  bool enable_keepalive = true;
  base::Duration keepalive_interval = std::chrono::seconds(30);
  // A write to the connection that makes no progress for this long ends the session; it also
  // bounds how long Ping waits for its answer.
  base::Duration connection_write_timeout = std::chrono::seconds(10);
  // What each stream lets the peer send ahead of what was read; at least 256 KiB. A stream
  // whose reader keeps up widens its window beyond this (up to 4 MiB, and 16 MiB in all for
  // one session) through ordinary window updates.
  std::uint32_t max_stream_window = 256 * 1024;
  // A stream we opened that the peer has not acknowledged within this time ends the session
  // (0: no limit).
  base::Duration stream_open_timeout = std::chrono::seconds(75);
  // A stream closed with Close whose peer has not closed its side within this time is reset
  // (0: no limit).
  base::Duration stream_close_timeout = std::chrono::minutes(5);
};

// Checks the settings: a positive backlog, positive intervals, a window of at least 256 KiB.
base::Result<void> ValidateConfig(const Config& config);

// One multiplexed stream. Besides the byte-stream operations (CloseWrite sends the half close,
// Close also stops reading and discards what the peer still sends) it can be aborted.
class Stream : public net::Stream {
 public:
  // Aborts the stream in both directions: the peer's operations fail with kConnectionReset,
  // ours with net::kClosed. Data not yet read is discarded.
  virtual void Reset() = 0;
  // The stream's id on the wire: odd for streams the client opened, even for the server's.
  virtual std::uint32_t ID() const = 0;
};

// Session runs the yamux protocol (version 0) over one byte stream: a reader, a writer and a
// housekeeping task that run one at a time on Executor(), a strand of its own over the given
// executor's io_context, or that io_context's executor itself when the context is run by one
// thread only (net::MarkOneThread, as IoPool's are). The session runs until Close
// (or until the last reference the factory returned is dropped), a protocol error, a failed
// keep-alive or the end of the connection; then every stream operation in progress or to come
// fails (reads still return what had arrived, followed by the end of the stream if the peer had
// closed it).
//
// Threads. Streams may be used from any thread, and one reader and one writer may use a stream
// at the same time. The session's own work and its completions are cheapest for a stream user
// that runs on Executor() (or on the io_context behind it, from the thread that runs it):
//  - the reader takes all it can in one read, handles every frame in it, and then resumes the
//    reads those frames completed inline, in its own thread, instead of posting each one;
//  - the writer resumes the Writes whose bytes it has handed to the connection the same way.
// A user on any other executor is resumed through a post to that executor. So a relay or an
// agent that serves a stream (the public connection on the relay, the local connection on the
// agent) should make that connection on the session's io_context and co_spawn the coroutine
// that serves the stream on Executor(): then a frame's arrival completes its read with no hand-off
// between threads.
//
// Writes. A Write hands the stream's data to the writer without copying it, and completes once
// every byte was given to the connection (or failed), so the caller's buffer must stay as it is
// until then; a cancelled Write also waits for the part the writer already took. The exception
// is a small Write (up to 4 KiB) by a user that does not run on Executor(): when the stream's
// window covers it and the session's send queue has room, its bytes are copied into the queue and
// it completes at once, as a socket's write does once the kernel holds the bytes. A failure to
// send them then shows as a socket's would: the session ends, and later operations fail.
class Session {
 public:
  virtual ~Session() = default;

  // Starts a session in the client role (odd stream ids) or the server role (even ids).
  static base::Result<std::shared_ptr<Session>> Client(const boost::asio::any_io_executor& executor,
                                                       std::unique_ptr<net::Stream> conn,
                                                       Config config = {});
  static base::Result<std::shared_ptr<Session>> Server(const boost::asio::any_io_executor& executor,
                                                       std::unique_ptr<net::Stream> conn,
                                                       Config config = {});

  // Opens a stream. Waits while accept_backlog of our streams are not acknowledged yet; fails
  // with kRemoteGoAway once the peer refuses new streams.
  virtual net::Task<base::Result<std::unique_ptr<Stream>>> Open() = 0;
  // The next stream the peer opened; once the session has ended, the error that ended it.
  virtual net::Task<base::Result<std::unique_ptr<Stream>>> Accept() = 0;
  // The round-trip time of one ping; net::kTimeout when unanswered within the write timeout.
  virtual net::Task<base::Result<base::Duration>> Ping() = 0;

  // Tells the peer that we accept no more streams; streams it opens from now on are reset.
  virtual void GoAway() = 0;
  // Ends the session: what was already written is still sent (within the write timeout), then
  // the connection is closed. Safe to call more than once and from any thread.
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
  // Streams the session still tracks: open, half closed, or waiting for Accept.
  virtual std::size_t NumStreams() const = 0;
  // Completes when the session has ended and its connection is closed.
  virtual net::Task<void> Wait() = 0;
  // Why the session ended (kSessionShutdown after Close, base::kEOF when the peer hung up, a
  // protocol error...); kSessionShutdown while it still runs.
  virtual base::Error Err() const = 0;
  virtual std::string RemoteAddress() const = 0;
  // The serial executor the session's tasks run on, for users that want their completions inline
  // (see above). Empty for sessions that run on nothing of their own, like test doubles.
  virtual boost::asio::any_io_executor Executor() const { return {}; }
};

extern const base::Error kSessionShutdown;         // the session has ended
extern const base::Error kRemoteGoAway;            // the peer accepts no more streams
extern const base::Error kConnectionReset;         // the peer reset the stream
extern const base::Error kStreamClosed;            // write after CloseWrite
extern const base::Error kStreamsExhausted;        // no stream ids left
extern const base::Error kCanceled;                // the operation was cancelled
extern const base::Error kInvalidVersion;          // a frame of another protocol version
extern const base::Error kInvalidMsgType;          // a frame of an unknown type
extern const base::Error kInvalidStreamID;         // a stream opened with an id of the wrong side
extern const base::Error kDuplicateStream;         // a stream opened with an id already used
extern const base::Error kRecvWindowExceeded;      // data beyond the window we granted
extern const base::Error kUnexpectedFlag;          // a second FIN
extern const base::Error kControlOverrun;          // the peer asks for answers faster than it reads
extern const base::Error kRemoteProtocolError;     // the peer went away over a protocol error
extern const base::Error kRemoteInternalError;     // the peer went away over an internal error
extern const base::Error kUnexpectedGoAway;        // a go-away with an unknown code
extern const base::Error kKeepAliveTimeout;        // a keep-alive ping went unanswered
extern const base::Error kConnectionWriteTimeout;  // the connection stopped taking data
extern const base::Error kStreamOpenTimeout;       // the peer never acknowledged our stream

}  // namespace zolmer::mux
