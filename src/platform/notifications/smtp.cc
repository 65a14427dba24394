/*
 * Delivers one rendered mail to an SMTP relay while the calling thread blocks. SMTP::Send parses
 * the addresses, builds an Envelope and runs a Conversation, whose coroutines go through
 * connecting, TLS, greeting, optional login, MAIL, RCPT, DATA and QUIT in that order. Commands go
 * out through WriteAll and answers come back through ReadReply, which both switch to the TLS layer
 * once the handshake has set tls_. A timer and the caller's context can each close the socket,
 * which makes the pending operation fail; IOError then reports the real cause. FromEnvironment
 * chooses between this sender and one that always fails.
 */
#include "platform/notifications/smtp.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <optional>
#include <stdexcept>
#include <stop_token>

#include "base/encoding.h"
#include "base/env.h"
#include "base/hostport.h"
#include "base/strings.h"
#include "net/stream.h"
#include "platform/notifications/mail_address.h"
#include "platform/notifications/message.h"

namespace zolmer::platform::notifications {

const base::Error kNotConfigured = base::Error::New("notifications: SMTP is not configured");
const base::Error kHostRequired = base::Error::New("notifications: SMTP host is required");
const base::Error kNoStartTLS =
    base::Error::New("notifications: SMTP server does not advertise STARTTLS");

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;
// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so each step can turn it into a Result.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Bounds on what the server may send: one reply line, and one whole (multi-line) reply.
constexpr std::size_t kMaxLine = 4096;
constexpr std::size_t kMaxReply = 64 * 1024;

// Looks at neither the context nor the message, so a cancelled context also gets kNotConfigured.
class Unavailable : public Sender {
 public:
  base::Result<void> Send(const base::Context&, const Message&) override {
    return base::Fail(kNotConfigured);
  }
};

struct Reply {
  int code = 0;
  std::string message;
};

// A reply with an unexpected code, written as "250 message" like the servers write them.
base::Error ReplyError(int code, const std::string& message) {
  // Pads to three digits, so 7 is written as "007"; a code with three digits is left alone.
  std::string digits = std::to_string(code);
  digits.insert(0, digits.size() < 3 ? 3 - digits.size() : 0, '0');
  return base::Error::New(digits + " " + message);
}

// The number of digits in expect sets how much of the code must agree: 2 accepts 200 to 299, 25
// accepts 250 to 259, 354 accepts just itself. Zero falls through to true and accepts every code,
// which Auth uses to look at the code itself.
bool CodeMatches(int expect, int code) {
  if (expect >= 1 && expect < 10) return code / 100 == expect;
  if (expect >= 10 && expect < 100) return code / 10 == expect;
  if (expect >= 100 && expect < 1000) return code == expect;
  return true;
}

// One code line "ddd message" or "ddd-message".
struct CodeLine {
  int code = 0;
  bool continued = false;
  std::string message;
};
// "250-SIZE 100" gives code 250, continued true and message "SIZE 100". The separator after the
// code is required, so a bare "250" is a short response, and a code below 100 such as "042" is
// refused.
base::Result<CodeLine> ParseCodeLine(const std::string& line) {
  if (line.size() < 4 || (line[3] != ' ' && line[3] != '-')) {
    return base::Fail("short response: " + line);
  }
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return base::Fail("invalid response code: " + line);
    code = code * 10 + (line[i] - '0');
  }
  if (code < 100) return base::Fail("invalid response code: " + line);
  return CodeLine{code, line[3] == '-', line.substr(4)};
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// What Converse needs to know about the mail. The addresses carry no angle brackets, since the
// MAIL and RCPT commands add them.
struct Envelope {
  std::string mail_from;  // bare sender address
  std::string rcpt_to;    // bare recipient address
  std::string message;    // the message text, before dot-stuffing
};

// One SMTP conversation on a private io_context, run on the calling thread. Deadlines close the
// socket, which ends whatever operation is waiting; so does the caller cancelling its context.
class Conversation {
 public:
  Conversation(const SMTP& config, const base::Context& ctx, std::string host, std::string port)
      : config_(config),
        ctx_(ctx),
        host_(std::move(host)),
        port_(std::move(port)),
        implicit_tls_(port_ == "465"),
        tls_ctx_(ssl::context::tls_client),
        timer_(io_),
        resolver_(io_) {}

  // Drives the io_context until the conversation has ended and no handler is left. The envelope is
  // held by reference in the coroutine, which is fine because this call does not return before the
  // loop is done.
  base::Result<void> Run(const Envelope& envelope) {
    std::optional<base::Result<void>> result;
    // The callback runs on whichever thread cancels, so it only posts; the flag and the socket are
    // touched on the thread running the loop. If the context is already cancelled, the callback
    // runs right here and its handler is queued ahead of the conversation.
    std::stop_callback on_cancel(ctx_.StopToken(), [this] {
      asio::post(io_, [this] {
        cancelled_ = true;
        Abort();
      });
    });
    asio::co_spawn(io_, Converse(envelope), [&](std::exception_ptr e, base::Result<void> r) {
      // Without this the pending timer wait would keep run() going until the deadline, even after
      // a quick success.
      Disarm();
      Abort();
      if (e) {
        result = base::Fail("notifications: SMTP client failed");
      } else {
        result = std::move(r);
      }
    });
    io_.run();
    return result.value_or(base::Fail("notifications: SMTP client failed"));
  }

 private:
  using Task = net::Task<base::Result<void>>;

  static base::Error Step(std::string_view step, const base::Error& e) {
    return base::Error::Prefix("notifications: " + std::string(step), e);
  }

  // The protocol from start to end. Each step must succeed before the next begins, and a failure
  // returns at once with the step's name in front of the error.
  Task Converse(const Envelope& envelope) {
    const auto now = std::chrono::steady_clock::now();
    const auto ctx_deadline = ctx_.Deadline();

    // The first deadline covers name lookup, connecting and, on port 465, the handshake. The
    // earlier of the configured limit and the context's deadline wins.
    SteadyTime connect_by = now + config_.connect_timeout;
    if (ctx_deadline && *ctx_deadline < connect_by) connect_by = *ctx_deadline;
    Arm(connect_by);
    if (auto ok = SetUpTLS(); !ok) co_return base::Fail(Step("connect SMTP", ok.error()));
    if (auto ok = co_await Connect(); !ok) co_return base::Fail(Step("connect SMTP", ok.error()));
    if (implicit_tls_) {
      if (auto ok = co_await Handshake(); !ok) {
        co_return base::Fail(Step("connect SMTP", ok.error()));
      }
    }

    // From the greeting on, one deadline covers the rest of the conversation, including STARTTLS:
    // the context's own if it has one, otherwise the configured timeout counted from now.
    Arm(ctx_deadline ? *ctx_deadline : std::chrono::steady_clock::now() + config_.timeout);
    if (auto greeting = co_await ReadReply(220); !greeting) {
      co_return base::Fail(Step("initialize SMTP", greeting.error()));
    }
    if (auto ok = co_await Hello(); !ok) co_return base::Fail(Step("initialize SMTP", ok.error()));

    // Without implicit TLS the upgrade is mandatory, so the mail never goes out in plain text. A
    // server that answered only HELO has no extension list and fails here too.
    if (!implicit_tls_) {
      if (!extensions_ || !extensions_->contains("STARTTLS")) co_return base::Fail(kNoStartTLS);
      if (auto ok = co_await StartTLS(); !ok) co_return base::Fail(Step("STARTTLS", ok.error()));
    }

    if (!config_.username.empty()) {
      if (auto ok = co_await Auth(); !ok) {
        co_return base::Fail(Step("SMTP authentication", ok.error()));
      }
    }

    if (auto ok = co_await Mail(envelope.mail_from); !ok) {
      co_return base::Fail(Step("SMTP sender", ok.error()));
    }
    // 25 accepts any 25x code, so a 251, by which a server says it will forward the mail, counts
    // as success.
    if (auto ok = co_await Command(25, "RCPT TO:<" + envelope.rcpt_to + ">"); !ok) {
      co_return base::Fail(Step("SMTP recipient", ok.error()));
    }
    if (auto ok = co_await Command(354, "DATA"); !ok) {
      co_return base::Fail(Step("SMTP data", ok.error()));
    }
    if (auto ok = co_await WriteAll(DotStuff(envelope.message)); !ok) {
      co_return base::Fail(Step("SMTP write", ok.error()));
    }
    // The 250 after the final dot is the relay's acceptance of the message; the 354 before it was
    // just permission to send.
    if (auto ok = co_await ReadReply(250); !ok) {
      co_return base::Fail(Step("SMTP finalize", ok.error()));
    }
    if (auto ok = co_await Command(221, "QUIT"); !ok) {
      co_return base::Fail(Step("SMTP quit", ok.error()));
    }
    co_return base::Result<void>{};
  }

  // Prepares the context first and creates the stream last, because an SSL object takes over the
  // context's settings when it is made. This comes before Connect even for STARTTLS, since the TCP
  // socket lives inside the TLS stream.
  base::Result<void> SetUpTLS() {
    SSL_CTX* raw = tls_ctx_.native_handle();
    SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
    boost::system::error_code ec;
    // Configured roots replace the system's default ones rather than adding to them.
    if (config_.root_cas_pem.empty()) {
      tls_ctx_.set_default_verify_paths(ec);
    } else {
      tls_ctx_.add_certificate_authority(asio::buffer(config_.root_cas_pem), ec);
    }
    if (ec) return base::Fail(base::Error::FromCode(ec));
    tls_ctx_.set_verify_mode(ssl::verify_peer, ec);
    if (ec) return base::Fail(base::Error::FromCode(ec));

    stream_.emplace(io_, tls_ctx_);
    SSL* ssl = stream_->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A certificate for "*.example.com" can still match, but one for "mx*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    boost::system::error_code addr_ec;
    asio::ip::make_address(host_, addr_ec);
    if (!addr_ec) {
      // An address is checked against the certificate's IP entries and sent without SNI.
      if (X509_VERIFY_PARAM_set1_ip_asc(param, host_.c_str()) != 1) {
        return base::Fail("invalid host address for TLS");
      }
    } else {
      if (SSL_set1_host(ssl, host_.c_str()) != 1 ||
          SSL_set_tlsext_host_name(ssl, host_.c_str()) != 1) {
        return base::Fail("invalid host name for TLS");
      }
    }
    return {};
  }

  Task Connect() {
    auto [rec, endpoints] = co_await resolver_.async_resolve(host_, port_, kNoThrow);
    if (rec) co_return base::Fail(IOError(rec));
    // A cancel or timeout during the lookup closes a socket that is not open yet, and
    // async_connect would open it again, so the flags have to be checked in between.
    if (Aborted()) co_return base::Fail(IOError({}));
    auto [cec, ep] = co_await asio::async_connect(stream_->next_layer(), endpoints, kNoThrow);
    if (cec) co_return base::Fail(IOError(cec));
    if (Aborted()) co_return base::Fail(IOError({}));
    boost::system::error_code ignored;
    stream_->next_layer().set_option(tcp::no_delay(true), ignored);
    co_return base::Result<void>{};
  }

  Task Handshake() {
    // Errors left in this thread's OpenSSL queue by earlier work would otherwise be reported as
    // the handshake's.
    ERR_clear_error();
    auto [ec] = co_await stream_->async_handshake(ssl::stream_base::client, kNoThrow);
    if (ec) {
      // A failed handshake otherwise gives only a general TLS error; the verify result says what
      // was wrong with the certificate. After a cancel or timeout that cause goes first.
      const long verify = SSL_get_verify_result(stream_->native_handle());
      if (!Aborted() && verify != X509_V_OK) {
        co_return base::Fail(std::string("certificate verify failed: ") +
                             X509_verify_cert_error_string(verify));
      }
      co_return base::Fail(IOError(ec));
    }
    tls_ = true;
    co_return base::Result<void>{};
  }

  // EHLO, or HELO when EHLO is refused. Extensions are known only after EHLO.
  Task Hello() {
    auto ehlo = co_await Command(250, "EHLO localhost");
    if (ehlo) {
      ParseExtensions(ehlo->message);
      co_return base::Result<void>{};
    }
    extensions_.reset();
    auto helo = co_await Command(250, "HELO localhost");
    if (!helo) co_return base::Fail(helo.error());
    co_return base::Result<void>{};
  }

  // The first line of an EHLO reply is the server's greeting, so reading starts at index 1. "AUTH
  // PLAIN LOGIN" is stored as key "AUTH" with value "PLAIN LOGIN", and a keyword alone gets an
  // empty value.
  void ParseExtensions(std::string_view message) {
    extensions_.emplace();
    auto lines = base::Split(message, "\n");
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const auto sp = lines[i].find(' ');
      const std::string_view key = lines[i].substr(0, sp);
      const std::string_view value =
          sp == std::string_view::npos ? std::string_view() : lines[i].substr(sp + 1);
      // Keywords are case-insensitive.
      std::string upper(key);
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      (*extensions_)[upper] = std::string(value);
    }
  }

  Task StartTLS() {
    if (auto reply = co_await Command(220, "STARTTLS"); !reply) co_return base::Fail(reply.error());
    // Anything already read past the reply was sent before the handshake, so an attacker on the
    // path could have put it there: it must not be read as if it came over TLS.
    if (!buffer_.empty()) co_return base::Fail("server sent data before the TLS handshake");
    if (auto ok = co_await Handshake(); !ok) co_return base::Fail(ok.error());
    // What the server said before TLS counts for nothing now.
    extensions_.reset();
    // The list is asked for again over TLS, this time without falling back to HELO.
    auto ehlo = co_await Command(250, "EHLO localhost");
    if (!ehlo) co_return base::Fail(ehlo.error());
    ParseExtensions(ehlo->message);
    co_return base::Result<void>{};
  }

  Task Auth() {
    // AUTH PLAIN only encodes the password, it does not encrypt it, so it must not travel outside
    // TLS.
    if (!tls_) co_return base::Fail("unencrypted connection");
    // NUL separates the fields of the PLAIN message, so one inside the name or password would
    // shift their borders.
    if (config_.username.find('\0') != std::string::npos ||
        config_.password.find('\0') != std::string::npos) {
      co_return base::Fail("credentials must not contain NUL bytes");
    }
    // The first field, the identity to act as, stays empty. User "u" with password "p" gives the
    // bytes NUL u NUL p, sent as "AHUAcA==".
    const std::string plain = std::string(1, '\0') + config_.username + '\0' + config_.password;
    auto reply = co_await Command(0, "AUTH PLAIN " + base::Base64Encode(plain));
    if (!reply) co_return base::Fail(reply.error());
    if (reply->code == 235) co_return base::Result<void>{};
    if (reply->code == 334) {
      // Everything was in the first message; cancel the exchange.
      (void)co_await Command(0, "*");
      co_return base::Fail("unexpected server challenge");
    }
    co_return base::Fail(ReplyError(reply->code, reply->message));
  }

  Task Mail(const std::string& from) {
    std::string line = "MAIL FROM:<" + from + ">";
    // Parameters are added only for extensions the server announced; after HELO there is no list
    // and the command stays plain.
    if (extensions_) {
      if (extensions_->contains("8BITMIME")) line += " BODY=8BITMIME";
      if (extensions_->contains("SMTPUTF8")) line += " SMTPUTF8";
    }
    auto reply = co_await Command(250, line);
    if (!reply) co_return base::Fail(reply.error());
    co_return base::Result<void>{};
  }

  // Sends one line and waits for its reply. The line is taken by value so that the coroutine owns
  // the text while it is suspended. A CR or LF inside it would start a second command, so it is
  // refused before anything is written.
  net::Task<base::Result<Reply>> Command(int expect, std::string line) {
    if (HasLineBreak(line)) co_return base::Fail("smtp: A line must not contain CR or LF");
    if (auto ok = co_await WriteAll(line + "\r\n"); !ok) co_return base::Fail(ok.error());
    co_return co_await ReadReply(expect);
  }

  // A complete reply, multi-line ones joined with "\n"; a code that does not match expect is an
  // error made of the code and the whole message.
  net::Task<base::Result<Reply>> ReadReply(int expect) {
    auto first = co_await ReadLine();
    if (!first) co_return base::Fail(first.error());
    auto head = ParseCodeLine(*first);
    if (!head) co_return base::Fail(head.error());
    Reply reply{head->code, head->message};
    bool continued = head->continued;
    while (continued) {
      auto line = co_await ReadLine();
      if (!line) co_return base::Fail(line.error());
      auto next = ParseCodeLine(*line);
      // A line that does not parse or has another code is kept whole as text, and reading goes on
      // until a line with the right code and a blank after it. "250-a", "junk", "250 b" gives the
      // message "a\njunk\nb".
      if (!next || next->code != reply.code) {
        reply.message += "\n" + *line;
        continued = true;
      } else {
        reply.message += "\n" + next->message;
        continued = next->continued;
      }
      // Bounds a server that keeps sending continuation lines without ever finishing.
      if (reply.message.size() > kMaxReply) co_return base::Fail("smtp: reply too long");
    }
    if (!CodeMatches(expect, reply.code))
      co_return base::Fail(ReplyError(reply.code, reply.message));
    co_return reply;
  }

  // One line without its CR LF (or LF).
  net::Task<base::Result<std::string>> ReadLine() {
    while (true) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return line;
      }
      // Reached only without an LF, so the whole buffer is one unfinished line.
      if (buffer_.size() > kMaxLine) co_return base::Fail("smtp: reply line too long");
      char chunk[4096];
      auto n = co_await ReadSome(chunk, sizeof(chunk));
      if (!n) co_return base::Fail(n.error());
      buffer_.append(chunk, *n);
    }
  }

  net::Task<base::Result<std::size_t>> ReadSome(char* data, std::size_t size) {
    if (Aborted()) co_return base::Fail(IOError({}));
    auto [ec, n] =
        tls_ ? co_await stream_->async_read_some(asio::buffer(data, size), kNoThrow)
             : co_await stream_->next_layer().async_read_some(asio::buffer(data, size), kNoThrow);
    if (ec) co_return base::Fail(IOError(ec));
    co_return n;
  }

  // Takes the data by value because the write refers to these bytes until it completes, possibly
  // over several suspensions.
  Task WriteAll(std::string data) {
    if (Aborted()) co_return base::Fail(IOError({}));
    auto [ec, n] =
        tls_ ? co_await asio::async_write(*stream_, asio::buffer(data), kNoThrow)
             : co_await asio::async_write(stream_->next_layer(), asio::buffer(data), kNoThrow);
    if (ec) co_return base::Fail(IOError(ec));
    co_return base::Result<void>{};
  }

  bool Aborted() const { return cancelled_ || timed_out_; }

  // Closing the socket makes operations fail with an error that says nothing about why, so the two
  // flags are looked at before the code, cancellation first.
  base::Error IOError(const boost::system::error_code& ec) const {
    if (cancelled_) return ctx_.Err().value_or(base::kCanceled);
    if (timed_out_) return net::kTimeout;
    if (ec == asio::error::eof) return base::kEOF;
    if (ec == ssl::error::stream_truncated) return base::kUnexpectedEOF;
    if (!ec) return net::kClosed;
    return base::Error::FromCode(ec);
  }

  // Replaces the current deadline. Moving the timer cancels the older wait, and the generation
  // number catches one already queued as complete: after a second Arm the counter is 2, so a
  // handler holding 1 does nothing.
  void Arm(SteadyTime deadline) {
    const std::uint64_t generation = ++timer_generation_;
    timer_.expires_at(deadline);
    timer_.async_wait([this, generation](const boost::system::error_code& ec) {
      // A wait whose timer was moved in the meantime may still complete without an error.
      if (ec || generation != timer_generation_) return;
      timed_out_ = true;
      Abort();
    });
  }

  void Disarm() {
    // Makes a wait that has already expired but not yet run count as outdated, so it cannot report
    // a timeout afterwards.
    ++timer_generation_;
    timer_.cancel();
  }

  // Ends whatever is pending, be it a lookup or socket work. The stream is missing until SetUpTLS
  // has run, and a cancel can arrive before that.
  void Abort() {
    resolver_.cancel();
    if (stream_) {
      boost::system::error_code ignored;
      stream_->next_layer().close(ignored);
    }
  }

  // Members are initialised in this order and destroyed in reverse: port_ must precede
  // implicit_tls_, which is computed from it, and io_ and tls_ctx_ must outlive the timer,
  // resolver and stream built on them. The config is a reference, so the SMTP object has to
  // outlive the conversation.
  const SMTP& config_;
  base::Context ctx_;
  std::string host_;
  std::string port_;
  bool implicit_tls_;

  asio::io_context io_;
  ssl::context tls_ctx_;
  asio::steady_timer timer_;
  tcp::resolver resolver_;
  std::optional<ssl::stream<tcp::socket>> stream_;
  bool tls_ = false;
  // Bytes received but not yet handed out as lines.
  std::string buffer_;
  // No value means no EHLO answer is in force; an empty map means EHLO succeeded without
  // announcing anything.
  std::optional<std::map<std::string, std::string>> extensions_;
  std::uint64_t timer_generation_ = 0;
  bool cancelled_ = false;
  bool timed_out_ = false;
};

}  // namespace

std::shared_ptr<Sender> UnavailableSender() { return std::make_shared<Unavailable>(); }

base::Result<void> SMTP::Send(const base::Context& ctx, const Message& message) {
  // A context that has already ended fails here, before any parsing or network work.
  if (auto err = ctx.Err()) return base::Fail(*err);
  // from and address are the sender's own settings, whereas the recipient comes with the message.
  // All of them are checked before a connection is opened.
  auto sender = ParseAddress(from);
  if (!sender)
    return base::Fail(base::Error::Prefix("notifications: invalid sender", sender.error()));
  auto recipient = ParseAddress(message.to);
  if (!recipient) {
    return base::Fail(base::Error::Prefix("notifications: invalid recipient", recipient.error()));
  }
  auto hp = base::SplitHostPort(address);
  if (!hp) {
    return base::Fail(
        base::Error::Prefix("notifications: SMTP address must include port", hp.error()));
  }
  if (hp->host.empty()) return base::Fail(kHostRequired);

  const Rendered rendered = RenderMessage(message.template_id, message.data);
  // The envelope gets the bare addresses, while BuildMessage writes the same parsed mailboxes with
  // their names into the headers.
  Envelope envelope{FormatBareAddress(*sender), FormatBareAddress(*recipient),
                    BuildMessage(*sender, *recipient, rendered.subject, rendered.body)};
  try {
    Conversation conversation(*this, ctx, hp->host, hp->port);
    return conversation.Run(envelope);
  } catch (const std::exception& e) {
    // Only resource exhaustion (no memory, no TLS context) gets here.
    return base::Fail(std::string("notifications: SMTP client failed: ") + e.what());
  }
}

std::shared_ptr<Sender> FromEnvironment() {
  auto smtp = std::make_shared<SMTP>();
  smtp->address = std::string(base::TrimSpace(base::Getenv("ZOLMER_SMTP_ADDR")));
  smtp->from = std::string(base::TrimSpace(base::Getenv("ZOLMER_SMTP_FROM")));
  // Both values are needed to send at all, and one made only of blanks counts as missing after the
  // trim.
  if (smtp->address.empty() || smtp->from.empty()) return UnavailableSender();
  // The credentials are taken untrimmed, so blanks in them count. With an empty user the
  // conversation skips authentication.
  smtp->username = base::Getenv("ZOLMER_SMTP_USER");
  smtp->password = base::Getenv("ZOLMER_SMTP_PASSWORD");
  return smtp;
}

}  // namespace zolmer::platform::notifications
