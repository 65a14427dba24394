#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "net/stream.h"

namespace zolmer::net {
class TlsContext;
}

namespace zolmer::mailedge::smtp {

// Reply is a negative SMTP answer: the three-digit code, the enhanced status code (class,
// subject, detail) and the text. Session operations return one to refuse a command.
struct Reply {
  int code = 0;
  int enhanced_class = 0;
  int subject = 0;
  int detail = 0;
  std::string text;

  // "451 4.3.0 text", without the line end.
  std::string Line() const;
  friend bool operator==(const Reply&, const Reply&) = default;
};

// A reply of class 4 or 5 with the enhanced class taken from the code.
Reply Temporary(int code, int subject, int detail, std::string text);
Reply Permanent(int code, int subject, int detail, std::string text);

// Session receives one connection's transactions. The server has checked the syntax and the
// parameters of each command before it calls an operation; an operation refuses by returning a
// Reply, which the server sends as it is.
class Session {
 public:
  virtual ~Session() = default;
  // MAIL FROM: the sender path ("" for the null sender) and the declared SIZE (0 when none).
  virtual net::Task<std::optional<Reply>> Mail(std::string sender, std::int64_t declared_size) = 0;
  // RCPT TO: the recipient path as the client wrote it.
  virtual net::Task<std::optional<Reply>> Rcpt(std::string recipient) = 0;
  // The message content after DATA or the last BDAT chunk: transparency dots removed, line ends as
  // received, at most the server's maximum plus one byte (the rest of a longer message has been
  // read and dropped). A failure to read the message arrives as the error.
  virtual net::Task<std::optional<Reply>> Data(base::Result<std::string> content) = 0;
  // The transaction ended or was abandoned (after DATA, on RSET, a new greeting, STARTTLS).
  virtual void Reset() = 0;
  // The connection ends.
  virtual void Logout() = 0;
};

// Backend makes the session of each connection.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::unique_ptr<Session> NewSession() = 0;
};

struct ServerConfig {
  // The server's own name, in the greeting and the EHLO answer.
  std::string domain;
  // The largest message content, advertised with SIZE.
  std::int64_t max_message_bytes = 10485760;
  // Recipients per transaction.
  int max_recipients = 1;
  // The longest command or message line, its line end included.
  std::size_t max_line_bytes = 2000;
  // Limit of each read and each write.
  base::Duration io_timeout = std::chrono::minutes(2);
  // Refused commands after which the session is closed.
  int max_refused_commands = 20;
  // STARTTLS is offered when set.
  std::shared_ptr<net::TlsContext> tls;
  // Receives the server's lines about unexpected protocol events.
  std::function<void(std::string_view)> error_log;
};

// A command line split into its verb (upper case) and its argument (trimmed).
struct Command {
  std::string verb;
  std::string argument;
};
Command ParseCommand(std::string_view line);

// The path and the ESMTP parameters of a MAIL FROM or RCPT TO argument.
struct PathArgument {
  std::string path;  // without the angle brackets; "" for "<>"
  // Parameters in order, keys upper case; a parameter without "=" has an empty value.
  std::vector<std::pair<std::string, std::string>> params;
};
// Parses "FROM:<path> params" (keyword "FROM" or "TO"); nothing when the syntax is wrong.
std::optional<PathArgument> ParsePathArgument(std::string_view keyword, std::string_view arg);

// Whether a path holds only printable US-ASCII: a control byte, DEL or a byte above 0x7F would
// reach the places the path is copied to (such as HTTP headers) unchanged.
bool PrintableASCIIPath(std::string_view path);

// Parses the size of a BDAT command: "n" or "n LAST".
struct BdatArgument {
  std::uint64_t size = 0;
  bool last = false;
};
std::optional<BdatArgument> ParseBdatArgument(std::string_view arg);

// Server speaks ESMTP (PIPELINING, SIZE, 8BITMIME, ENHANCEDSTATUSCODES, CHUNKING and, with a
// certificate, STARTTLS) on the connections handed to it. It holds no connection state of its
// own, so one value serves every connection, from any thread.
class Server {
 public:
  Server(ServerConfig config, Backend& backend);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the dialogue on the connection until the client quits, the connection fails or the
  // server closes it; the connection is closed on return. Call it on a single-threaded executor
  // (one io_context thread, or a strand).
  net::Task<void> ServeConn(std::unique_ptr<net::Stream> conn);

  // Ends every open session once its current command is done (an exchange with the backend is
  // awaited, a read or write in progress is broken off): the client reads
  // "421 4.3.2 Service shutting down" and the end of the stream. A connection handed to
  // ServeConn afterwards gets the same line in place of the greeting. Any thread.
  void CloseSessions();

  // The connections being served.
  std::size_t open() const;

  const ServerConfig& config() const { return config_; }

 private:
  class Conn;
  struct Sessions;
  ServerConfig config_;
  Backend& backend_;
  std::unique_ptr<Sessions> sessions_;
};

}  // namespace zolmer::mailedge::smtp
