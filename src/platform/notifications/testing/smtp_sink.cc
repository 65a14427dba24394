/*
 * Runs a scripted SMTP server for tests and records the commands and message data that clients
 * send. The constructor loads the certificate, binds and listens, then starts one thread that
 * drives the Accept loop and a Serve coroutine for each connection. Serve reads commands through a
 * Conn, which moves from plain TCP to TLS after a handshake, and answers as the options say. The
 * options are set before the thread starts and only read afterwards; the record is written by the
 * thread and read by callers, so mu guards it.
 */
#include "platform/notifications/testing/smtp_sink.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/hostport.h"

namespace zolmer::platform::notifications::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// With as_tuple an awaited operation returns its error code instead of throwing, so a client that
// hangs up ends its coroutine through a plain co_return.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct SmtpSink::Impl {
  SinkOptions options;
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mu;
  SinkRecord record;

  void Note(std::string line, bool over_tls) {
    std::lock_guard lock(mu);
    record.lines.push_back({std::move(line), over_tls});
  }

  asio::awaitable<void> Accept() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      if (ec) co_return;
      {
        std::lock_guard lock(mu);
        ++record.connections;
      }
      asio::co_spawn(io, Serve(std::move(socket)), asio::detached);
    }
  }

  // The TCP socket sits inside the TLS stream from the start; while tls is false, Write and
  // ReadLine go to next_layer() and bypass the encryption.
  struct Conn {
    ssl::stream<tcp::socket> stream;
    bool tls = false;
    std::string buffer;

    asio::awaitable<bool> Write(const std::string& text) {
      auto [ec, n] =
          tls ? co_await asio::async_write(stream, asio::buffer(text), kNoThrow)
              : co_await asio::async_write(stream.next_layer(), asio::buffer(text), kNoThrow);
      co_return !ec;
    }
    // Takes one line from buffer and reads more only when it holds no CR LF. If "EHLO
    // a\r\nQUIT\r\n" arrives in one chunk, the first call yields "EHLO a" and the next "QUIT"
    // without touching the socket. Returns false on an error or end of stream.
    asio::awaitable<bool> ReadLine(std::string& line) {
      while (true) {
        const auto nl = buffer.find("\r\n");
        if (nl != std::string::npos) {
          line = buffer.substr(0, nl);
          buffer.erase(0, nl + 2);
          co_return true;
        }
        char chunk[4096];
        auto [ec, n] =
            tls ? co_await stream.async_read_some(asio::buffer(chunk), kNoThrow)
                : co_await stream.next_layer().async_read_some(asio::buffer(chunk), kNoThrow);
        if (ec) co_return false;
        buffer.append(chunk, n);
      }
    }
  };

  // Adds the CR LF itself, so configured replies go without it. The lookup is case-sensitive and
  // Serve passes upper-case verbs.
  std::string ReplyFor(const std::string& verb, const std::string& normal) const {
    auto it = options.replies.find(verb);
    return (it == options.replies.end() ? normal : it->second) + "\r\n";
  }

  asio::awaitable<void> Serve(tcp::socket socket) {
    Conn c{ssl::stream<tcp::socket>(std::move(socket), tls)};
    if (options.implicit_tls) {
      auto [ec] = co_await c.stream.async_handshake(ssl::stream_base::server, kNoThrow);
      if (ec) co_return;
      c.tls = true;
    }
    if (options.silent) {
      std::string ignored;
      // Reading on keeps the connection open until the client gives up; these lines are not
      // recorded.
      while (co_await c.ReadLine(ignored)) {
      }
      co_return;
    }
    if (!co_await c.Write(options.greeting + "\r\n")) co_return;
    std::string line;
    while (co_await c.ReadLine(line)) {
      Note(line, c.tls);
      std::string verb = line.substr(0, line.find(' '));
      for (char& ch : verb) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      std::string reply;
      if (verb == "EHLO") {
        if (options.refuse_ehlo) {
          reply = "502 5.5.2 EHLO not supported\r\n";
        } else {
          std::vector<std::string> ext = c.tls ? options.extensions : options.plain_extensions;
          if (!c.tls && options.offer_starttls) ext.insert(ext.begin(), "STARTTLS");
          reply = "250";
          // With STARTTLS and AUTH PLAIN the lines are "250-sink.test greets you", "250-STARTTLS"
          // and "250 AUTH PLAIN": a hyphen says that more follows, a space marks the last line.
          reply += ext.empty() ? " " : "-";
          reply += "sink.test greets you\r\n";
          for (std::size_t i = 0; i < ext.size(); ++i) {
            reply += (i + 1 == ext.size() ? "250 " : "250-") + ext[i] + "\r\n";
          }
        }
      } else if (verb == "HELO") {
        reply = "250 sink.test\r\n";
      } else if (verb == "STARTTLS") {
        reply = ReplyFor(verb, "220 2.0.0 ready to start TLS");
        if (!co_await c.Write(reply + options.inject_after_starttls)) co_return;
        // A configured refusal leaves the connection in plain text. The continue skips the write
        // at the bottom of the loop, as the reply has already gone out.
        if (reply.substr(0, 3) != "220") continue;
        auto [ec] = co_await c.stream.async_handshake(ssl::stream_base::server, kNoThrow);
        if (ec) co_return;
        c.tls = true;
        continue;
      } else if (verb == "AUTH") {
        reply = ReplyFor(verb, "235 2.7.0 authenticated");
      } else if (verb == "MAIL") {
        reply = ReplyFor(verb, "250 2.1.0 sender ok");
      } else if (verb == "RCPT") {
        reply = ReplyFor(verb, "250 2.1.5 recipient ok");
      } else if (verb == "DATA") {
        reply = ReplyFor(verb, "354 go ahead");
        if (!co_await c.Write(reply)) co_return;
        if (reply.substr(0, 3) != "354") continue;
        std::string data;
        std::string body_line;
        while (true) {
          if (!co_await c.ReadLine(body_line)) co_return;
          data += body_line + "\r\n";
          if (body_line == ".") break;
        }
        {
          std::lock_guard lock(mu);
          // Stored before the final reply is sent, so a client that has read that reply finds its
          // message in Record(). A later message replaces this one.
          record.data = data;
        }
        reply = ReplyFor("END", "250 2.0.0 queued as 1");
      } else if (verb == "QUIT") {
        reply = ReplyFor(verb, "221 2.0.0 bye");
        co_await c.Write(reply);
        co_return;
      } else if (verb == "*") {
        reply = "501 5.5.2 cancelled\r\n";
      } else {
        reply = "502 5.5.1 unknown command\r\n";
      }
      if (!co_await c.Write(reply)) co_return;
    }
  }
};

SmtpSink::SmtpSink(SinkOptions options, const net::TestCerts& pki, const std::string& bind_address)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->tls.use_certificate_chain(asio::buffer(pki.cert_pem));
  impl_->tls.use_private_key(asio::buffer(pki.key_pem), ssl::context::pem);
  auto hp = base::SplitHostPort(bind_address);
  if (!hp) throw std::runtime_error(hp.error().message());
  const tcp::endpoint ep(asio::ip::make_address(hp->host),
                         static_cast<unsigned short>(std::stoi(hp->port)));
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Spawned before run() starts, because run() returns at once when the context has no work.
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// Stopping abandons open conversations; the join must come before impl_ is destroyed, since the
// thread still uses it.
SmtpSink::~SmtpSink() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string SmtpSink::Address() const {
  // Asks the socket, not the options, so a bind to port 0 shows the port the system picked.
  const auto ep = impl_->acceptor.local_endpoint();
  return base::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

SinkRecord SmtpSink::Record() const {
  std::lock_guard lock(impl_->mu);
  return impl_->record;
}

}  // namespace zolmer::platform::notifications::testing
