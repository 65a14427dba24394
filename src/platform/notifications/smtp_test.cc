/*
 * Runs the SMTP sender against an in-process sink whose replies, extensions and TLS behaviour are
 * set per test, then compares what the sink recorded with the expected commands, their TLS state
 * and the message bytes. Most tests follow one path: fill SinkOptions, start a sink, point Client
 * at its address, send VerifyMail, and check the result before the record. Failures are compared
 * by message text, since that text names the step that failed, and by error identity where callers
 * can test for it. The last test leaves the sink aside and covers how the environment selects a
 * sender.
 */
#include "platform/notifications/smtp.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "base/encoding.h"
#include "base/env.h"
#include "net/stream.h"
#include "platform/notifications/testing/smtp_sink.h"

using namespace std::chrono_literals;

namespace zolmer::platform::notifications {
namespace {

using testing::SinkLine;
using testing::SinkOptions;
using testing::SmtpSink;

// Made on the first call and kept until the process ends, so tests share one certificate authority
// and may hold references or pointers to it.
const net::TestCerts& LoopbackPKI() {
  static const net::TestCerts pki = net::MakeTestCerts({"localhost"}, {"127.0.0.1"});
  return pki;
}

// The result is a plain value that a test can alter before sending. The trust argument supplies
// the authority the client accepts, which need not be the one that signed the sink's certificate.
SMTP Client(const std::string& address, const net::TestCerts& trust = LoopbackPKI()) {
  SMTP smtp;
  smtp.address = address;
  smtp.username = "mailer";
  smtp.password = "s3cret pass";
  smtp.from = "Zolmer <no-reply@zolmer.test>";
  smtp.root_cas_pem = trust.ca_pem;
  return smtp;
}

Message VerifyMail() {
  return Message{
      .to = "user@example.com",
      .template_id = "identity.verify_email",
      .data = {{"url", "https://app.zolmer.test/verify-email?token=zolmer_identity_abc"}}};
}

std::vector<std::string> Texts(const std::vector<SinkLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

// The exact DATA content for VerifyMail sent from Client's address, including the final dot line.
// The display name is quoted, and an address without a name stands in bare angle brackets. There
// is no header that changes from run to run, such as a date, so the bytes can be compared whole.
const std::string kGoldenData =
    "From: \"Zolmer\" <no-reply@zolmer.test>\r\n"
    "To: <user@example.com>\r\n"
    "Subject: Verify your Zolmer email\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=UTF-8\r\n"
    "\r\n"
    "Verify your email by opening this one-time link:\r\n"
    "\r\n"
    "https://app.zolmer.test/verify-email?token=zolmer_identity_abc\r\n"
    "\r\n"
    "The link expires in 24 hours.\r\n"
    ".\r\n";

TEST(SmtpTest, DeliversOverStartTLS) {
  SmtpSink sink({}, LoopbackPKI());
  SMTP smtp = Client(sink.Address());
  auto sent = smtp.Send(base::Context(), VerifyMail());
  ASSERT_TRUE(sent.has_value()) << sent.error().message();

  const auto record = sink.Record();
  EXPECT_EQ(record.connections, 1);
  // PLAIN is an empty authorization identity, a NUL, the user, a NUL and the password, here 1 + 6
  // + 1 + 11 = 19 bytes. The first NUL is built by count because a literal starting with \0 would
  // convert to an empty string.
  const std::string plain = std::string(1, '\0') + "mailer" + '\0' + "s3cret pass";
  // The flag tells whether the line came over TLS. EHLO appears twice because the extensions have
  // to be asked for again after the handshake, and AUTH comes after that second answer.
  const std::vector<SinkLine> want = {
      {"EHLO localhost", false},
      {"STARTTLS", false},
      {"EHLO localhost", true},
      {"AUTH PLAIN " + base::Base64Encode(plain), true},
      {"MAIL FROM:<no-reply@zolmer.test> BODY=8BITMIME", true},
      {"RCPT TO:<user@example.com>", true},
      {"DATA", true},
      {"QUIT", true},
  };
  // Fatal, because the loop below indexes record.lines by the length of want.
  ASSERT_EQ(record.lines.size(), want.size()) << ::testing::PrintToString(Texts(record.lines));
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(record.lines[i].text, want[i].text);
    EXPECT_EQ(record.lines[i].tls, want[i].tls) << want[i].text;
  }
  EXPECT_EQ(record.data, kGoldenData);
}

TEST(SmtpTest, WithoutCredentialsNoAuthAndPlainMailFrom) {
  SinkOptions options;
  // SMTPUTF8 without 8BITMIME shows that each MAIL parameter depends on its own extension.
  options.extensions = {"SMTPUTF8"};
  SmtpSink sink(options, LoopbackPKI());
  SMTP smtp = Client(sink.Address());
  smtp.username.clear();
  smtp.from = "no-reply@zolmer.test";
  Message m = VerifyMail();
  // An identifier with no template of its own gets the general subject and a body that is just the
  // url, which lets the test choose the body text.
  m.template_id = "something.else";
  // The three lines try dot stuffing: a dot inside a line stays as it is, a line of one dot
  // becomes two, and bare LF becomes CR LF. Unstuffed, the second line would end the message
  // before "not the end".
  m.data["url"] = "https://x.test/.well-known\n.\nnot the end";
  ASSERT_TRUE(smtp.Send(base::Context(), m).has_value());
  const auto lines = Texts(sink.Record().lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"EHLO localhost", "STARTTLS", "EHLO localhost",
                                             "MAIL FROM:<no-reply@zolmer.test> SMTPUTF8",
                                             "RCPT TO:<user@example.com>", "DATA", "QUIT"}));
  const std::string data = sink.Record().data;
  EXPECT_NE(data.find("From: <no-reply@zolmer.test>\r\n"), std::string::npos);
  EXPECT_NE(data.find("Subject: Zolmer notification\r\n"), std::string::npos);
  // The body is the url alone, with its line that holds a single dot stuffed.
  EXPECT_TRUE(data.ends_with("\r\n\r\nhttps://x.test/.well-known\r\n..\r\nnot the end\r\n.\r\n"))
      << data;
}

TEST(SmtpTest, RefusesARelayWithoutStartTLSBeforeAnyCredentials) {
  // Refusing EHLO has to give the same error as an answer without STARTTLS, since in both cases
  // the extension was not offered.
  for (bool refuse_ehlo : {false, true}) {
    SinkOptions options;
    options.offer_starttls = false;
    options.refuse_ehlo = refuse_ehlo;
    SmtpSink sink(options, LoopbackPKI());
    SMTP smtp = Client(sink.Address());
    auto sent = smtp.Send(base::Context(), VerifyMail());
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(sent.error().Is(kNoStartTLS));
    EXPECT_EQ(sent.error().message(), "notifications: SMTP server does not advertise STARTTLS");
    // The error alone would not show that the password stayed off the unencrypted connection; the
    // recorded lines do.
    for (const auto& line : sink.Record().lines) {
      EXPECT_FALSE(line.text.starts_with("AUTH")) << line.text;
      EXPECT_FALSE(line.text.starts_with("MAIL")) << line.text;
    }
  }
}

TEST(SmtpTest, CapabilitiesFromBeforeTLSAreForgotten) {
  // 8BITMIME offered only before TLS must not shape the MAIL command after it.
  SinkOptions options;
  // Both lists offer AUTH PLAIN, so the login still happens and the MAIL line keeps its place.
  options.plain_extensions = {"AUTH PLAIN", "8BITMIME", "SMTPUTF8"};
  options.extensions = {"AUTH PLAIN"};
  SmtpSink sink(options, LoopbackPKI());
  SMTP smtp = Client(sink.Address());
  ASSERT_TRUE(smtp.Send(base::Context(), VerifyMail()).has_value());
  const auto lines = Texts(sink.Record().lines);
  ASSERT_GE(lines.size(), 5u);
  // The order is EHLO, STARTTLS, EHLO, AUTH, MAIL, so MAIL has index 4. A leftover from the first
  // EHLO would show here as BODY=8BITMIME or SMTPUTF8.
  EXPECT_EQ(lines[4], "MAIL FROM:<no-reply@zolmer.test>");
}

TEST(SmtpTest, StepFailuresNameTheirStep) {
  struct Case {
    const char* verb;
    std::string reply;
    std::string want;
  };
  // An empty want means delivery succeeds, as with 251 for RCPT. A 334 reply to AUTH fails because
  // PLAIN has already sent its whole answer. In a multiline reply the code is kept once and the
  // texts are joined by a line feed. END stands for the reply after the final dot; a QUIT error
  // comes later still, when the relay has already accepted the message. "25" has no full code,
  // while "2x0 ok" has the right shape but no number.
  const Case cases[] = {
      {"STARTTLS", "454 4.7.0 TLS not available",
       "notifications: STARTTLS: 454 4.7.0 TLS not available"},
      {"AUTH", "535 5.7.8 bad credentials",
       "notifications: SMTP authentication: 535 5.7.8 bad credentials"},
      {"AUTH", "334 ", "notifications: SMTP authentication: unexpected server challenge"},
      {"MAIL", "550 5.7.1 sender rejected",
       "notifications: SMTP sender: 550 5.7.1 sender rejected"},
      {"MAIL", "550-5.7.1 first line\r\n550 5.7.1 second line",
       "notifications: SMTP sender: 550 5.7.1 first line\n5.7.1 second line"},
      {"RCPT", "550 5.1.1 no such user", "notifications: SMTP recipient: 550 5.1.1 no such user"},
      {"RCPT", "251 2.1.5 will forward", ""},
      {"DATA", "554 5.5.1 no valid recipients",
       "notifications: SMTP data: 554 5.5.1 no valid recipients"},
      {"END", "552 5.3.4 message too big",
       "notifications: SMTP finalize: 552 5.3.4 message too big"},
      {"QUIT", "500 5.5.1 what", "notifications: SMTP quit: 500 5.5.1 what"},
      {"MAIL", "25", "notifications: SMTP sender: short response: 25"},
      {"MAIL", "2x0 ok", "notifications: SMTP sender: invalid response code: 2x0 ok"},
  };
  for (const auto& c : cases) {
    SinkOptions options;
    // One reply is replaced per sink, so the steps before it succeed and the error can come from
    // this step alone.
    options.replies[c.verb] = c.reply;
    SmtpSink sink(options, LoopbackPKI());
    SMTP smtp = Client(sink.Address());
    auto sent = smtp.Send(base::Context(), VerifyMail());
    if (c.want.empty()) {
      // googletest evaluates the streamed text only when the check fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(sent.has_value()) << c.verb << " " << sent.error().message();
      continue;
    }
    ASSERT_FALSE(sent.has_value()) << c.verb << " " << c.reply;
    EXPECT_EQ(sent.error().message(), c.want);
  }
}

TEST(SmtpTest, Greetings) {
  struct Case {
    std::string greeting;
    std::string want;  // empty: delivered
  };
  // "hello" is longer than a code, yet its fourth character is neither a space nor a hyphen, and
  // it is reported as short. The two-line greeting has to be read to its end, or its second line
  // would be taken for the reply to EHLO.
  const Case cases[] = {
      {"554 5.3.2 not now", "notifications: initialize SMTP: 554 5.3.2 not now"},
      {"hello", "notifications: initialize SMTP: short response: hello"},
      {"220-sink.test first line\r\n220 second line", ""},
  };
  for (const auto& c : cases) {
    SinkOptions options;
    options.greeting = c.greeting;
    SmtpSink sink(options, LoopbackPKI());
    SMTP smtp = Client(sink.Address());
    auto sent = smtp.Send(base::Context(), VerifyMail());
    if (c.want.empty()) {
      EXPECT_TRUE(sent.has_value()) << sent.error().message();
    } else {
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error().message(), c.want);
    }
  }
}

TEST(SmtpTest, BytesBufferedBeforeTheHandshakeAreRefused) {
  SinkOptions options;
  // These lines arrive unencrypted behind the STARTTLS reply. Kept in the read buffer, they would
  // pass after the handshake for the server's answer to the second EHLO.
  options.inject_after_starttls = "250-INJECTED\r\n250 AUTH PLAIN\r\n";
  SmtpSink sink(options, LoopbackPKI());
  SMTP smtp = Client(sink.Address());
  auto sent = smtp.Send(base::Context(), VerifyMail());
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(),
            "notifications: STARTTLS: server sent data before the TLS handshake");
  for (const auto& line : sink.Record().lines) EXPECT_FALSE(line.text.starts_with("AUTH"));
}

TEST(SmtpTest, CertificateMustBeTrustedAndMatchTheHost) {
  // Carries the same names as LoopbackPKI, so in the first case the authority is the only thing
  // that can fail.
  const net::TestCerts other_ca = net::MakeTestCerts({"localhost"}, {"127.0.0.1"});
  // In the second case the client trusts this certificate's own authority, so the chain is good
  // and the names alone cause the refusal.
  const net::TestCerts wrong_name = net::MakeTestCerts({"mail.example.com"}, {"127.0.0.9"});
  struct Case {
    const net::TestCerts* server;
    const net::TestCerts* trusted;
  };
  for (const Case& c : {Case{&LoopbackPKI(), &other_ca}, Case{&wrong_name, &wrong_name}}) {
    SmtpSink sink({}, *c.server);
    SMTP smtp = Client(sink.Address(), *c.trusted);
    auto sent = smtp.Send(base::Context(), VerifyMail());
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(sent.error().message().starts_with("notifications: STARTTLS: "))
        << sent.error().message();
    // Both cases give the same OpenSSL text, so the check does not tell a bad chain from a bad
    // name; the choice of certificates does that.
    EXPECT_NE(sent.error().message().find("certificate verify failed"), std::string::npos)
        << sent.error().message();
    for (const auto& line : sink.Record().lines) EXPECT_FALSE(line.text.starts_with("AUTH"));
  }
  // The host name form is checked against the DNS names of the certificate.
  SmtpSink sink({}, LoopbackPKI());
  const std::string port = sink.Address().substr(sink.Address().rfind(':') + 1);
  SMTP by_name = Client("localhost:" + port);
  auto sent = by_name.Send(base::Context(), VerifyMail());
  EXPECT_TRUE(sent.has_value()) << sent.error().message();
}

TEST(SmtpTest, ImplicitTLSOnPort465) {
  // Port 465 selects TLS from the first byte. Binding it needs privileges; any loopback address
  // will do when 127.0.0.1:465 is taken, and the certificate names them all.
  std::vector<std::string> ips;
  for (int i = 1; i < 16; ++i) ips.push_back("127.0.0." + std::to_string(i));
  const net::TestCerts pki = net::MakeTestCerts({}, ips);
  SinkOptions options;
  options.implicit_tls = true;
  std::unique_ptr<SmtpSink> sink;
  std::string ip;
  for (const auto& candidate : ips) {
    // A sink that cannot listen throws, and the next address is tried. If none works, sink stays
    // null and the test is skipped, because the missing privilege says nothing about the sender.
    try {
      sink = std::make_unique<SmtpSink>(options, pki, candidate + ":465");
      ip = candidate;
      break;
    } catch (const std::exception&) {
    }
  }
  if (!sink) GTEST_SKIP() << "cannot listen on port 465 here";

  SMTP smtp = Client(ip + ":465", pki);
  auto sent = smtp.Send(base::Context(), VerifyMail());
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  const auto record = sink->Record();
  // No STARTTLS and a single EHLO, since the connection is encrypted before the first command.
  const std::vector<std::string> want = {
      "EHLO localhost",
      "AUTH PLAIN " + base::Base64Encode(std::string(1, '\0') + "mailer" + '\0' + "s3cret pass"),
      "MAIL FROM:<no-reply@zolmer.test> BODY=8BITMIME",
      "RCPT TO:<user@example.com>",
      "DATA",
      "QUIT"};
  EXPECT_EQ(Texts(record.lines), want);
  for (const auto& line : record.lines) EXPECT_TRUE(line.tls) << line.text;
  EXPECT_EQ(record.data, kGoldenData);
}

TEST(SmtpTest, InputErrorsComeBeforeAnyConnection) {
  SmtpSink sink({}, LoopbackPKI());
  struct Case {
    std::string address, from, to;
    std::string want;
  };
  // The first two cases use the sink's real address, so a connection made too early would be
  // counted. The third has no port to split off; the fourth splits into an empty host and port
  // 587.
  const Case cases[] = {
      {sink.Address(), "not an address", "u@x.y",
       "notifications: invalid sender: mail: no angle-addr"},
      {sink.Address(), "a@b.c", "two@x.y, three@x.y",
       "notifications: invalid recipient: mail: expected single address, got \", three@x.y\""},
      {"mail.example.com", "a@b.c", "u@x.y",
       "notifications: SMTP address must include port: address mail.example.com: missing port in "
       "address"},
      {":587", "a@b.c", "u@x.y", "notifications: SMTP host is required"},
  };
  for (const auto& c : cases) {
    SMTP smtp = Client(c.address);
    smtp.from = c.from;
    Message m = VerifyMail();
    m.to = c.to;
    auto sent = smtp.Send(base::Context(), m);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message(), c.want);
  }
  // The input is valid this time, which leaves the cancelled context as the one reason to stop.
  auto [ctx, cancel] = base::Context().WithCancel();
  cancel();
  SMTP smtp = Client(sink.Address());
  auto sent = smtp.Send(ctx, VerifyMail());
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().Is(base::kCanceled));
  // Checked once at the end, because the one sink has counted connections across the whole test.
  EXPECT_EQ(sink.Record().connections, 0);
}

TEST(SmtpTest, ConnectFailure) {
  // A port that nothing listens on: bind one, note it, close it.
  std::string address;
  {
    // The inner scope closes the acceptor before the client connects; while it was open, the
    // connection would succeed. Port 0 lets the kernel pick a free port.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    address = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }
  SMTP smtp = Client(address);
  auto sent = smtp.Send(base::Context(), VerifyMail());
  ASSERT_FALSE(sent.has_value());
  // The rest of the message comes from the system, so just the step is compared.
  EXPECT_TRUE(sent.error().message().starts_with("notifications: connect SMTP: "))
      << sent.error().message();
}

TEST(SmtpTest, DeadlinesEndASilentServer) {
  SinkOptions options;
  options.silent = true;
  SmtpSink sink(options, LoopbackPKI());

  // The caller's deadline bounds the conversation.
  SMTP smtp = Client(sink.Address());
  // One second is well under the sender's default of 30, so a timeout here shows that the caller's
  // deadline was used. Connecting succeeds, and the time runs out while waiting for the greeting.
  auto sent = smtp.Send(base::Context().WithTimeout(1s), VerifyMail());
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "notifications: initialize SMTP: i/o timeout");
  EXPECT_TRUE(sent.error().Is(net::kTimeout));

  // Without one, the sender's own limit does.
  smtp.timeout = 1s;
  // The plain context has no deadline, so the one-second timeout just set on the sender is the
  // limit that applies.
  sent = smtp.Send(base::Context(), VerifyMail());
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "notifications: initialize SMTP: i/o timeout");
}

TEST(SmtpTest, CancellingTheContextEndsTheConversation) {
  SinkOptions options;
  options.silent = true;
  SmtpSink sink(options, LoopbackPKI());
  auto [ctx, cancel] = base::Context().WithCancel();
  // Cancels after the sink has counted the connection. An earlier cancel would test the check
  // before connecting, which InputErrorsComeBeforeAnyConnection covers.
  std::thread canceller([&, cancel = cancel] {
    while (sink.Record().connections == 0) std::this_thread::sleep_for(1ms);
    cancel();
  });
  SMTP smtp = Client(sink.Address());
  auto sent = smtp.Send(ctx, VerifyMail());
  // Joins before the assertions, because a failed ASSERT returns from the function and destroying
  // a thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().Is(base::kCanceled));
  // The prefix is 15 characters long. The step after it depends on how far the sender had got when
  // the cancel came, so it is left out.
  EXPECT_EQ(sent.error().message().substr(0, 15), "notifications: ");
}

TEST(SmtpTest, FromEnvironment) {
  // An empty optional records that the variable was not set, which differs from being set to an
  // empty string.
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  // The environment belongs to the whole process, so the values are saved here and put back at the
  // end for other tests.
  std::vector<Saved> saved;
  for (const char* name :
       {"ZOLMER_SMTP_ADDR", "ZOLMER_SMTP_FROM", "ZOLMER_SMTP_USER", "ZOLMER_SMTP_PASSWORD"}) {
    saved.push_back({name, base::LookupEnv(name)});
  }

  base::Setenv("ZOLMER_SMTP_ADDR", " smtp.example.com:587 ");
  // Blank but not empty: the value has to be trimmed before it is tested, or a sender with no
  // usable address would be built.
  base::Setenv("ZOLMER_SMTP_FROM", "   ");
  base::Setenv("ZOLMER_SMTP_USER", " user ");
  base::Setenv("ZOLMER_SMTP_PASSWORD", " pass ");
  auto off = FromEnvironment();
  auto err = off->Send(base::Context(), VerifyMail());
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().Is(kNotConfigured));
  EXPECT_EQ(err.error().message(), "notifications: SMTP is not configured");

  base::Setenv("ZOLMER_SMTP_FROM", " Zolmer <no-reply@zolmer.test> ");
  auto on = FromEnvironment();
  // The cast succeeds only for a real SMTP sender, and through it the fields can be read without
  // sending anything.
  auto* smtp = dynamic_cast<SMTP*>(on.get());
  ASSERT_NE(smtp, nullptr);
  EXPECT_EQ(smtp->address, "smtp.example.com:587");
  EXPECT_EQ(smtp->from, "Zolmer <no-reply@zolmer.test>");
  // The spaces around the user and the password are kept because they may be part of the
  // credentials.
  EXPECT_EQ(smtp->username, " user ");
  EXPECT_EQ(smtp->password, " pass ");

  base::Setenv("ZOLMER_SMTP_ADDR", "");
  EXPECT_EQ(dynamic_cast<SMTP*>(FromEnvironment().get()), nullptr);

  for (const auto& s : saved) {
    if (s.value) {
      base::Setenv(s.name, *s.value);
    } else {
      // Setting an empty value instead would leave behind a variable that did not exist before.
      unsetenv(s.name.c_str());
    }
  }
}

}  // namespace
}  // namespace zolmer::platform::notifications
