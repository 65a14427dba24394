/*
 * Serves SMTP connections, each in a coroutine that reads command lines, checks their syntax and
 * order, and passes sender, recipient and content to a Session whose refusals it sends on. Input
 * collects in in_ and replies in out_, which is written when more input is needed, before a TLS
 * handshake and at the end. A transaction runs from MAIL through RCPT to DATA or BDAT, and a reset
 * drops it. Open connections are kept in a locked set, through which CloseSessions asks each to
 * stop on its own executor.
 */
#include "mailedge/smtp.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <mutex>
#include <unordered_set>

#include "base/strings.h"
#include "net/timeout.h"
#include "net/tls.h"

namespace zolmer::mailedge::smtp {
namespace {

namespace asio = boost::asio;

// Kept apart from timeouts and lost connections so that the client can still be told why its
// session ends.
const base::Error kLineTooLong = base::Error::New("smtp: line too long");
// An I/O operation broken off because the server closes its sessions.
const base::Error kShuttingDown = base::Error::New("smtp: server shutting down");
constexpr std::string_view kShutdownLine = "421 4.3.2 Service shutting down";
// The time the last lines of a closed session get to reach the client.
constexpr auto kFarewellTimeout = std::chrono::seconds(1);

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Changes only a to z, whatever the locale; other bytes stay as they are.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return Upper(a) == Upper(b); }

// A decimal number of at most 19 digits (so it fits a signed 64-bit value).
std::optional<std::uint64_t> ParseDecimal(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    // Signs and blanks count as errors too, so "+5" gives no number.
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

// Permanent(550, 1, 1, "no") becomes "550 5.1.1 no". The line end is left to Conn::Send.
std::string Reply::Line() const {
  return fmt::format("{} {}.{}.{} {}", code, enhanced_class, subject, detail, text);
}

// The class is fixed at 4 and the code is not checked against it, so callers have to pass a 4xx
// code; Permanent likewise expects 5xx.
Reply Temporary(int code, int subject, int detail, std::string text) {
  return Reply{code, 4, subject, detail, std::move(text)};
}

Reply Permanent(int code, int subject, int detail, std::string text) {
  return Reply{code, 5, subject, detail, std::move(text)};
}

Command ParseCommand(std::string_view line) {
  line = TrimBlanks(line);
  std::size_t i = 0;
  while (i < line.size() && !IsBlank(line[i])) ++i;
  return Command{Upper(line.substr(0, i)), std::string(TrimBlanks(line.substr(i)))};
}

std::optional<PathArgument> ParsePathArgument(std::string_view keyword, std::string_view arg) {
  // "FROM:" in any case, blanks allowed before the path as many clients send them.
  if (arg.size() < keyword.size() + 1 || !EqualFold(arg.substr(0, keyword.size()), keyword) ||
      arg[keyword.size()] != ':') {
    return std::nullopt;
  }
  arg = TrimBlanks(arg.substr(keyword.size() + 1));
  if (arg.empty() || arg.front() != '<') return std::nullopt;
  std::size_t close = arg.find('>');
  if (close == std::string_view::npos) return std::nullopt;
  PathArgument out;
  // For "<>" close is 1 and the path is empty. Mail takes that as the null sender; Rcpt refuses
  // it.
  out.path = std::string(arg.substr(1, close - 1));
  if (out.path.find('<') != std::string::npos) return std::nullopt;
  std::string_view rest = arg.substr(close + 1);
  if (!rest.empty() && !IsBlank(rest.front())) return std::nullopt;
  rest = TrimBlanks(rest);
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !IsBlank(rest[end])) ++end;
    std::string_view param = rest.substr(0, end);
    rest = TrimBlanks(rest.substr(end));
    std::size_t eq = param.find('=');
    // Without an equals sign eq is npos and the whole parameter becomes the key. A parameter such
    // as "=10" has no key and fails the whole argument.
    std::string key = Upper(param.substr(0, eq));
    if (key.empty()) return std::nullopt;
    std::string value = eq == std::string_view::npos ? "" : std::string(param.substr(eq + 1));
    out.params.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// Keeps control bytes and non-ASCII out of the addresses given to the session. An empty path
// passes, so Rcpt tests for that itself.
bool PrintableASCIIPath(std::string_view path) {
  return std::all_of(path.begin(), path.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7F;
  });
}

// "512" gives a chunk with more to follow, "512 last" the final one, and "0 LAST" ends a message
// without adding bytes. Any other word after the size is an error.
std::optional<BdatArgument> ParseBdatArgument(std::string_view arg) {
  arg = TrimBlanks(arg);
  std::size_t end = 0;
  while (end < arg.size() && !IsBlank(arg[end])) ++end;
  auto size = ParseDecimal(arg.substr(0, end));
  if (!size) return std::nullopt;
  std::string_view rest = TrimBlanks(arg.substr(end));
  BdatArgument out{*size, false};
  if (rest.empty()) return out;
  if (!EqualFold(rest, "LAST")) return std::nullopt;
  out.last = true;
  return out;
}

// The open connections, so that they can be told to end.
struct Server::Sessions {
  // Guards both members below, as CloseSessions may run on another thread than the connections.
  mutable std::mutex mu;
  // Connections enter in their constructor and leave in their destructor, so a pointer found here
  // while mu is held is still alive.
  std::unordered_set<Conn*> open;
  bool closed = false;
};

// Conn is the state of one connection: its buffers, the greeting and the transaction.
class Server::Conn {
 public:
  Conn(Server& server, std::unique_ptr<net::Stream> stream, asio::any_io_executor executor)
      : config_(server.config_),
        sessions_(*server.sessions_),
        executor_(executor),
        timer_(executor),
        stream_(std::move(stream)),
        session_(server.backend_.NewSession()) {
    // Joining the set and reading closed happen under one lock. CloseSessions therefore either
    // finds this connection in the set or has already set closed, and no connection slips between
    // the two.
    std::lock_guard lock(sessions_.mu);
    sessions_.open.insert(this);
    stopping_ = sessions_.closed;
  }
  ~Conn() {
    std::lock_guard lock(sessions_.mu);
    sessions_.open.erase(this);
  }

  // Posted to the connection's executor: the next I/O operation, or the one in progress, ends
  // the session.
  static void StopOnExecutor(Sessions& sessions, Conn* conn) {
    // stopping_ and timer_ are used by the connection's coroutine, so they are changed on its
    // executor and not on the caller's thread. The connection may be gone when the handler runs,
    // hence the second look in the set. The handler refers to sessions, so the server has to live
    // until posted handlers have run.
    asio::post(conn->executor_, [&sessions, conn] {
      std::lock_guard lock(sessions.mu);
      if (!sessions.open.contains(conn)) return;
      conn->stopping_ = true;
      // Ends the wait in Limited early; otherwise an idle connection would notice the stop only at
      // its next input or at the timeout.
      conn->timer_.cancel();
    });
  }

  // Greets the client and then handles one command at a time until closing_ is set or no line can
  // be read. These exits all lead to Logout and, if there still is a stream, to a last flush, so a
  // reply queued just before the end still gets its chance.
  net::Task<void> Run() {
    if (stopping_) {
      Send(kShutdownLine);
      closing_ = true;
    } else {
      Send(fmt::format("220 {} ESMTP ready", config_.domain));
    }
    while (!closing_) {
      // Commands already buffered are not run once the server closes its sessions.
      if (stopping_) {
        ShutDown();
        break;
      }
      auto line = co_await ReadLine();
      if (!line) {
        // Errors not named here, such as a client that hung up, end the session without a last
        // line.
        if (line.error().Is(kLineTooLong)) {
          Send(Permanent(500, 5, 2, "Line too long"));
        } else if (line.error().Is(kShuttingDown)) {
          ShutDown();
        } else if (line.error().Is(net::kTimeout)) {
          Send("421 4.4.2 Idle timeout, closing connection");
        }
        break;
      }
      co_await Handle(ParseCommand(StripLineEnd(*line)));
      // The count covers the whole connection: successful commands, RSET and a new greeting do not
      // lower it. With a limit of 10, the command that brings the tenth 4xx or 5xx reply is
      // answered first and then followed by this line.
      if (!closing_ && refused_ >= config_.max_refused_commands) {
        Send("421 4.7.0 Too many errors, closing connection");
        closing_ = true;
      }
    }
    session_->Logout();
    // A failed TLS handshake leaves no stream to write to or close.
    if (stream_) {
      co_await Flush(/*farewell=*/true);
      stream_->Close();
    }
  }

 private:
  // Takes off one LF and then one CR, so "NOOP\r\n" and "NOOP\n" give the same command. The result
  // is a view into the caller's line.
  static std::string_view StripLineEnd(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  // Only queues the line; Flush writes it. Refusals are recognized by their first digit, so
  // replies built as plain strings count as well as Reply objects.
  void Send(std::string_view line) {
    if (line.size() >= 1 && (line[0] == '4' || line[0] == '5')) ++refused_;
    out_.append(line);
    out_.append("\r\n");
  }
  void Send(const Reply& reply) { Send(reply.Line()); }

  // The server closes its sessions: the transaction is dropped and the client told.
  void ShutDown() {
    ResetTransaction();
    Send(kShutdownLine);
    closing_ = true;
  }

  // Runs an I/O operation of the dialogue with the I/O timeout; it is broken off with
  // kShuttingDown when the server closes its sessions.
  template <typename T>
  net::Task<base::Result<T>> Limited(net::Task<base::Result<T>> op) {
    using namespace boost::asio::experimental::awaitable_operators;
    // The operation is a coroutine that has not started yet, so giving up here does no I/O at all.
    if (stopping_) co_return base::Fail(kShuttingDown);
    timer_.expires_after(config_.io_timeout);
    // The first side to succeed wins and the other is cancelled. as_tuple turns the timer's
    // cancellation into an ordinary result: as an exception it would not count as success, and
    // cancelling the timer would leave the race waiting for the I/O.
    auto winner =
        co_await (std::move(op) || timer_.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (winner.index() == 0) co_return std::move(std::get<0>(winner));
    // Expiry and cancellation both end the timer's side, so stopping_ tells them apart.
    co_return base::Fail(stopping_ ? kShuttingDown : net::kTimeout);
  }
  void SendOK(std::string_view enhanced, std::string_view text) {
    Send(fmt::format("250 {} {}", enhanced, text));
  }

  // Sends the replies waiting; the farewell at the end of a session is bounded by the I/O
  // timeout, or by a short one when the server closes its sessions.
  net::Task<base::Result<void>> Flush(bool farewell = false) {
    if (out_.empty() || !stream_) co_return base::Result<void>{};
    // The write refers to these bytes until it is done, so they move to a local that lives as
    // long, and out_ is free for the next replies.
    std::string pending = std::move(out_);
    out_.clear();
    base::Result<void> written;
    // The farewell cannot go through Limited, which fails at once when stopping_ is set; the
    // shutdown line would never be sent.
    if (farewell) {
      written = co_await net::WithTimeout(
          stopping_ ? base::Duration(kFarewellTimeout) : config_.io_timeout,
          stream_->Write(pending));
    } else {
      written = co_await Limited(stream_->Write(pending));
    }
    // A client that cannot be written to gets no further commands run: Run leaves its loop after
    // the current one.
    if (!written) closing_ = true;
    co_return written;
  }

  // Reads more input; replies still waiting are sent first, so a pipelined batch is answered at
  // once when the client waits for the answers.
  net::Task<base::Result<void>> Fill() {
    if (auto flushed = co_await Flush(); !flushed) co_return flushed;
    // Drops the input already used, so the buffer does not grow over a long session. Positions in
    // in_ found before a Fill are not valid after it.
    if (in_pos_ > 0) {
      in_.erase(0, in_pos_);
      in_pos_ = 0;
    }
    char buf[4096];
    // One read may bring part of a line or several commands at once; callers look at the buffer
    // again after each Fill.
    auto n = co_await Limited(stream_->ReadSome(buf));
    if (!n) co_return base::Fail(n.error());
    in_.append(buf, *n);
    co_return base::Result<void>{};
  }

  // One line with its line end (LF, or CR LF), at most max_line_bytes long.
  net::Task<base::Result<std::string>> ReadLine() {
    for (;;) {
      std::size_t nl = in_.find('\n', in_pos_);
      if (nl != std::string::npos) {
        std::size_t len = nl + 1 - in_pos_;
        // The limit includes the line end: with 1000, a line may have 998 characters and CR LF. An
        // overlong line is left in the buffer, so both callers of ReadLine end the session on it.
        if (len > config_.max_line_bytes) co_return base::Fail(kLineTooLong);
        std::string line = in_.substr(in_pos_, len);
        in_pos_ = nl + 1;
        co_return line;
      }
      // With as many bytes as the limit and no LF among them, the line is bound to be too long.
      // Stopping here bounds what a client can make the server buffer.
      if (in_.size() - in_pos_ >= config_.max_line_bytes) co_return base::Fail(kLineTooLong);
      if (auto filled = co_await Fill(); !filled) co_return base::Fail(filled.error());
    }
  }

  // Reads n bytes; keeps them in *into up to `keep` bytes in all, drops the rest.
  net::Task<base::Result<void>> ReadExact(std::uint64_t n, std::string* into, std::size_t keep) {
    // Uses buffered bytes before reading more, since a chunk often arrives together with its
    // command. With n = 10 and 4 bytes waiting, it takes 4, fills the buffer and takes up to 6
    // more; whatever follows stays for the next command.
    while (n > 0) {
      if (in_pos_ == in_.size()) {
        if (auto filled = co_await Fill(); !filled) co_return filled;
      }
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, in_.size() - in_pos_));
      if (into != nullptr && into->size() < keep) {
        into->append(in_, in_pos_, std::min(take, keep - into->size()));
      }
      in_pos_ += take;
      n -= take;
    }
    co_return base::Result<void>{};
  }

  // Clears the state here and in the session together, so the two never disagree about an open
  // transaction. The greeting and the count of refusals belong to the connection and stay.
  void ResetTransaction() {
    in_mail_ = false;
    recipients_ = 0;
    bdat_active_ = false;
    bdat_content_.clear();
    session_->Reset();
  }

  bool InTransactionWithRecipient() const { return in_mail_ && recipients_ > 0; }

  // The command is taken by value because the handlers keep views of its argument while they are
  // suspended.
  net::Task<void> Handle(Command cmd) {
    const std::string& v = cmd.verb;
    if (v == "EHLO" || v == "HELO") {
      Hello(cmd);
    } else if (v == "MAIL") {
      co_await Mail(cmd.argument);
    } else if (v == "RCPT") {
      co_await Rcpt(cmd.argument);
    } else if (v == "DATA") {
      co_await Data(cmd.argument);
    } else if (v == "BDAT") {
      co_await Bdat(cmd.argument);
    } else if (v == "RSET") {
      ResetTransaction();
      SendOK("2.0.0", "Flushed");
    } else if (v == "NOOP") {
      SendOK("2.0.0", "OK");
    } else if (v == "VRFY") {
      Send("252 2.5.0 Cannot VRFY user, but will accept message");
    } else if (v == "QUIT") {
      Send("221 2.0.0 Bye");
      closing_ = true;
    } else if (v == "STARTTLS") {
      co_await StartTLS(cmd.argument);
    } else {
      Send(Permanent(500, 5, 2, "Syntax error, command unrecognized"));
    }
  }

  void Hello(const Command& cmd) {
    if (cmd.argument.empty()) {
      Send(Permanent(501, 5, 4, "Domain/address argument required"));
      return;
    }
    // A repeated greeting is allowed and drops the transaction in progress.
    ResetTransaction();
    greeted_ = true;
    if (cmd.verb == "HELO") {
      Send(fmt::format("250 {} Hello", config_.domain));
      return;
    }
    std::vector<std::string> lines = {fmt::format("{} Hello", config_.domain),
                                      "PIPELINING",
                                      "8BITMIME",
                                      "ENHANCEDSTATUSCODES",
                                      "CHUNKING",
                                      fmt::format("SIZE {}", config_.max_message_bytes)};
    // Offered only while it can be used: after the handshake tls_ is set and StartTLS would
    // refuse.
    if (config_.tls && !tls_) lines.emplace_back("STARTTLS");
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // A hyphen after the code says that more lines follow and a blank marks the last, as in
      // "250-PIPELINING" and finally "250 STARTTLS".
      Send(fmt::format("250{}{}", i + 1 == lines.size() ? ' ' : '-', lines[i]));
    }
  }

  net::Task<void> Mail(std::string_view arg) {
    if (!greeted_) co_return Send(Permanent(503, 5, 1, "Please introduce yourself first."));
    if (in_mail_) co_return Send(Permanent(503, 5, 1, "Sender already specified"));
    auto parsed = ParsePathArgument("FROM", arg);
    if (!parsed) {
      co_return Send(Permanent(501, 5, 2, "Was expecting MAIL arg syntax of FROM:<address>"));
    }
    if (!PrintableASCIIPath(parsed->path)) {
      co_return Send(Permanent(501, 1, 7, "Bad sender address syntax"));
    }
    // Stays 0 when the client declares no size, and the session is given that 0.
    std::int64_t size = 0;
    for (const auto& [key, value] : parsed->params) {
      if (key == "SIZE") {
        auto n = ParseDecimal(value);
        if (!n) co_return Send(Permanent(501, 5, 4, "Unable to parse SIZE as an integer"));
        // Compared while still unsigned, so a number that passes fits the signed type below. A
        // size equal to the limit passes.
        if (*n > static_cast<std::uint64_t>(config_.max_message_bytes)) {
          co_return Send(Permanent(552, 3, 4, "Max message size exceeded"));
        }
        size = static_cast<std::int64_t>(*n);
      } else if (key == "BODY") {
        if (!EqualFold(value, "7BIT") && !EqualFold(value, "8BITMIME")) {
          co_return Send(Permanent(501, 5, 4, "Unknown BODY value"));
        }
      } else if (key == "SMTPUTF8") {
        co_return Send(Permanent(504, 5, 4, "SMTPUTF8 is not implemented"));
      } else {
        co_return Send(Permanent(555, 5, 4, "Unsupported MAIL parameter"));
      }
    }
    if (auto refused = co_await session_->Mail(parsed->path, size)) co_return Send(*refused);
    // Set only after the session agrees. A MAIL refused for its syntax, its parameters or by the
    // session opens nothing, and the client may send another.
    in_mail_ = true;
    SendOK("2.1.0", "Sender OK");
  }

  net::Task<void> Rcpt(std::string_view arg) {
    if (!in_mail_) co_return Send(Permanent(503, 5, 1, "Missing MAIL FROM command."));
    // Recipients count once the session has accepted them, so refused addresses do not use up the
    // limit.
    if (recipients_ >= config_.max_recipients) {
      co_return Send(
          Temporary(452, 5, 3,
                    fmt::format("Maximum limit of {} recipients reached", config_.max_recipients)));
    }
    auto parsed = ParsePathArgument("TO", arg);
    if (!parsed) {
      co_return Send(Permanent(501, 5, 2, "Was expecting RCPT arg syntax of TO:<address>"));
    }
    if (parsed->path.empty() || !PrintableASCIIPath(parsed->path)) {
      co_return Send(Permanent(501, 1, 3, "Bad recipient address syntax"));
    }
    if (!parsed->params.empty()) {
      co_return Send(Permanent(555, 5, 4, "Unsupported RCPT parameter"));
    }
    if (auto refused = co_await session_->Rcpt(parsed->path)) co_return Send(*refused);
    ++recipients_;
    SendOK("2.1.5", "Recipient OK");
  }

  // Hands the content to the session and ends the transaction.
  net::Task<void> Deliver(base::Result<std::string> content) {
    // The content may be an error instead of a message; the session then chooses the reply and
    // stores nothing as if it were complete.
    auto refused = co_await session_->Data(std::move(content));
    if (refused) {
      Send(*refused);
    } else {
      SendOK("2.0.0", "OK: queued");
    }
    // Done after a refusal too, so the client has to start again with MAIL.
    ResetTransaction();
  }

  net::Task<void> Data(std::string_view arg) {
    if (!arg.empty()) co_return Send(Permanent(501, 5, 4, "DATA takes no arguments"));
    if (bdat_active_) co_return Send(Permanent(503, 5, 1, "DATA not allowed during BDAT"));
    if (!InTransactionWithRecipient()) {
      co_return Send(Permanent(502, 5, 1, "Missing RCPT TO command."));
    }
    // Goes out with the first Fill in ReadLine, when the server really waits for content.
    Send("354 Go ahead. End your data with <CR><LF>.<CR><LF>");
    // One byte more than the limit is kept, which is enough for the session to see that the
    // message is too long. With a limit of 1000, a huge message leaves 1001 bytes here and
    // EdgeSession::Data answers 552. The rest is still read, and dropped, to find where the
    // commands go on.
    const auto keep = static_cast<std::size_t>(config_.max_message_bytes) + 1;
    std::string content;
    for (;;) {
      auto line = co_await ReadLine();
      if (!line) {
        if (line.error().Is(kLineTooLong)) {
          Send(Permanent(500, 5, 2, "Line too long"));
          ResetTransaction();
          // The rest of the content is still to come and would be read as commands, so the
          // connection has to end.
          closing_ = true;
          co_return;
        }
        if (line.error().Is(kShuttingDown)) co_return ShutDown();
        // The client is gone or silent: the session learns it and the connection ends.
        co_await Deliver(base::Fail(line.error()));
        closing_ = true;
        co_return;
      }
      std::string_view l = *line;
      if (l == ".\r\n" || l == ".\n") break;
      // Takes off the dot that clients put before a content line starting with one: "..a" becomes
      // ".a". It comes after the test for the end mark, which is a lone dot.
      if (!l.empty() && l.front() == '.') l.remove_prefix(1);
      if (content.size() < keep) content.append(l.substr(0, keep - content.size()));
    }
    co_await Deliver(std::move(content));
  }

  // The chunk follows the command line directly, without waiting for a reply. Once its size is
  // known it is therefore read or skipped before any answer, even when the command is refused;
  // otherwise message bytes would be run as commands.
  net::Task<void> Bdat(std::string_view arg) {
    auto parsed = ParseBdatArgument(arg);
    if (!parsed) {
      // Without a size the chunk cannot be told apart from the commands after it.
      Send(Permanent(501, 5, 4, "Malformed BDAT parameters"));
      closing_ = true;
      co_return;
    }
    const auto max = static_cast<std::uint64_t>(config_.max_message_bytes);
    if (!InTransactionWithRecipient()) {
      auto skipped = co_await ReadExact(parsed->size, nullptr, 0);
      if (!skipped) {
        closing_ = true;
        co_return;
      }
      co_return Send(Permanent(502, 5, 1, "Missing RCPT TO command."));
    }
    // Compares with the room left instead of adding, so a very large size cannot overflow. With a
    // limit of 1000 and 600 bytes held, a chunk of 400 passes and one of 401 is refused. The min
    // keeps the subtraction from going below zero.
    if (parsed->size > max - std::min<std::uint64_t>(max, bdat_content_.size())) {
      auto skipped = co_await ReadExact(parsed->size, nullptr, 0);
      // The earlier chunks are dropped as well, so further chunks of this message are skipped and
      // answered with 502 until a new transaction has a recipient.
      ResetTransaction();
      if (!skipped) {
        closing_ = true;
        co_return;
      }
      co_return Send(Permanent(552, 3, 4, "Max message size exceeded"));
    }
    // From here until the transaction is reset, DATA is refused, as the two ways of sending
    // content cannot be mixed.
    bdat_active_ = true;
    auto read = co_await ReadExact(parsed->size, &bdat_content_, static_cast<std::size_t>(max));
    if (!read && read.error().Is(kShuttingDown)) co_return ShutDown();
    if (!read) {
      // The session gets the error and not the part that arrived, so a cut-off message is never
      // delivered as a whole one.
      co_await Deliver(base::Fail(read.error()));
      closing_ = true;
      co_return;
    }
    if (!parsed->last) {
      co_return SendOK("2.0.0", fmt::format("{} bytes received", parsed->size));
    }
    std::string content = std::move(bdat_content_);
    bdat_content_.clear();
    co_await Deliver(std::move(content));
  }

  net::Task<void> StartTLS(std::string_view arg) {
    if (!config_.tls) co_return Send(Permanent(502, 5, 1, "TLS not supported"));
    if (tls_) co_return Send(Permanent(503, 5, 1, "Already running in TLS"));
    if (!arg.empty()) co_return Send(Permanent(501, 5, 4, "STARTTLS takes no parameters"));
    Send("220 2.0.0 Ready to start TLS");
    // The go-ahead must leave in the clear before the handshake takes the stream. Flush has set
    // closing_ when it fails, so returning is enough.
    if (auto flushed = co_await Flush(); !flushed) co_return;
    // Whatever the client sent after STARTTLS in the clear is dropped: it must never be taken as
    // commands of the protected session.
    in_.clear();
    in_pos_ = 0;
    // The whole handshake counts as one operation, so a client that stalls in it is held to a
    // single I/O timeout.
    auto secured = co_await Limited(net::TlsServer(std::move(stream_), config_.tls));
    if (!secured) {
      // The plain stream went into the handshake: nothing more can be said to the client.
      if (config_.error_log && !secured.error().Is(kShuttingDown)) {
        config_.error_log("TLS handshake error: " + secured.error().message());
      }
      stream_ = nullptr;
      closing_ = true;
      co_return;
    }
    stream_ = std::move(*secured);
    tls_ = true;
    // What the client said before the handshake is forgotten: it must greet again before MAIL is
    // accepted.
    greeted_ = false;
    ResetTransaction();
  }

  // Refers to the server's own configuration, so the server must outlive its connections.
  const ServerConfig& config_;
  Sessions& sessions_;
  asio::any_io_executor executor_;
  // Bounds the I/O operation in progress; cancelled to break it off.
  asio::steady_timer timer_;
  bool stopping_ = false;
  std::unique_ptr<net::Stream> stream_;
  std::unique_ptr<Session> session_;
  std::string in_;
  // Bytes before this position are used up; those from here to the end of in_ are still to be
  // read.
  std::size_t in_pos_ = 0;
  std::string out_;
  // Looked at between commands. Setting it does not discard replies already queued.
  bool closing_ = false;
  bool tls_ = false;
  bool greeted_ = false;
  bool in_mail_ = false;
  int recipients_ = 0;
  bool bdat_active_ = false;
  std::string bdat_content_;
  int refused_ = 0;
};

Server::Server(ServerConfig config, Backend& backend)
    : config_(std::move(config)), backend_(backend), sessions_(std::make_unique<Sessions>()) {}

// Defined here because destroying the unique_ptr needs the complete Sessions type.
Server::~Server() = default;

net::Task<void> Server::ServeConn(std::unique_ptr<net::Stream> conn) {
  // The connection lives in this coroutine and leaves the set when it ends. It takes the
  // coroutine's own executor, so stop requests are posted to where its I/O runs.
  Conn c(*this, std::move(conn), co_await asio::this_coro::executor);
  co_await c.Run();
}

// Returns without waiting for the sessions to end; open() tells how many are left.
void Server::CloseSessions() {
  std::lock_guard lock(sessions_->mu);
  sessions_->closed = true;
  // Posting never runs the handler inside this call, which matters because the handler locks mu,
  // held here.
  for (Conn* conn : sessions_->open) Conn::StopOnExecutor(*sessions_, conn);
}

std::size_t Server::open() const {
  std::lock_guard lock(sessions_->mu);
  return sessions_->open.size();
}

}  // namespace zolmer::mailedge::smtp
