#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/testing.h"

namespace zolmer::platform::notifications::testing {

// How the sink behaves.
struct SinkOptions {
  bool implicit_tls = false;   // TLS from the first byte (the port 465 way)
  bool offer_starttls = true;  // STARTTLS in the EHLO reply before TLS
  bool refuse_ehlo = false;    // 502 to EHLO, so the client falls back to HELO
  bool silent = false;         // accept, then never say anything
  std::vector<std::string> extensions = {"AUTH PLAIN", "8BITMIME"};  // offered after TLS
  std::vector<std::string> plain_extensions = {"AUTH PLAIN"};        // offered before TLS
  std::string greeting = "220 sink.test ESMTP ready";
  // Bytes sent right behind the 220 reply to STARTTLS, before the handshake.
  std::string inject_after_starttls;
  // Replies that replace the normal ones, by command verb ("AUTH", "MAIL", "RCPT", "DATA",
  // "QUIT", "STARTTLS") or "END" for the reply to the message itself.
  std::map<std::string, std::string> replies;
};

// What the sink saw on its connections, in order.
struct SinkLine {
  std::string text;
  bool tls = false;  // it arrived over TLS
};
struct SinkRecord {
  std::vector<SinkLine> lines;  // commands, without CR LF (DATA content not included)
  std::string data;             // the raw DATA content, dots stuffed, up to and with ".\r\n"
  int connections = 0;
};

// A small SMTP server on loopback that speaks STARTTLS (or implicit TLS) with a test certificate
// and records everything, for tests of an SMTP client. It runs on a thread of its own.
class SmtpSink {
 public:
  // Listens on bind_address ("127.0.0.1:0" picks a free port); throws when it cannot.
  SmtpSink(SinkOptions options, const net::TestCerts& pki,
           const std::string& bind_address = "127.0.0.1:0");
  ~SmtpSink();
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  std::string Address() const;
  SinkRecord Record() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zolmer::platform::notifications::testing
