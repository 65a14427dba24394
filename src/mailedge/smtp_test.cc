/*
 * Runs the mail server over loopback sockets and compares its replies text for text, then looks at
 * what reached the control plane behind it. The fixture builds a fresh server, backend and
 * recording bridge for a test and captures the log. The test body plays the client on its own
 * thread while the server works on another, so the recorded data sits behind mutexes. The gate
 * test builds its own servers, and the parser test calls the functions without a connection.
 */
#include "mailedge/smtp.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "mailedge/session.h"
#include "mailedge/testing.h"
#include "net/testing.h"
#include "net/tls.h"

namespace zolmer::mailedge {
namespace {

// Both the name the server announces and the one domain whose recipients are admitted; an address
// in a subdomain of it is refused.
constexpr std::string_view kDomain = "mail.example.test";
constexpr std::int64_t kMax = 100;
// Declared sizes above this are over the (test) plan's message size.
constexpr std::int64_t kPlanMax = 50;

// The control plane's answers for the server tests: it admits every recipient but "full@", refuses
// declared sizes over the plan and keeps what it is given.
class TableBridge : public Bridge {
 public:
  struct Delivery {
    std::string sender, recipient, message;
  };

  // Records the recipient before answering, so a test can tell a refusal made here from one the
  // server or the session made without asking.
  std::optional<smtp::Reply> Admit(const std::string& recipient, std::int64_t size) override {
    std::lock_guard lock(mu_);
    admitted_.push_back(recipient);
    if (recipient.starts_with("down@")) {
      return smtp::Temporary(451, 3, 0, "temporary mail system failure");
    }
    // 51 is refused and 50 passes, both under the server's own maximum of 100, so a test can tell
    // which of the two limits answered.
    if (size > kPlanMax) return smtp::Permanent(552, 3, 4, "Maximum message size exceeded");
    return std::nullopt;
  }

  std::optional<smtp::Reply> Ingest(const std::string& sender, const std::string& recipient,
                                    const std::string& message) override {
    std::lock_guard lock(mu_);
    deliveries_.push_back({sender, recipient, message});
    return std::nullopt;
  }

  std::vector<std::string> admitted() {
    std::lock_guard lock(mu_);
    return admitted_;
  }
  std::vector<Delivery> deliveries() {
    std::lock_guard lock(mu_);
    return deliveries_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> admitted_;
  std::vector<Delivery> deliveries_;
};

const net::TestCerts& Certs() {
  static const net::TestCerts certs = net::MakeTestCerts({"localhost"}, {"127.0.0.1"});
  return certs;
}

class SmtpTest : public ::testing::Test {
 protected:
  // The log sink is installed before the server can log, and the backend is built before the
  // server, which takes a reference to it. The backend points at bridge_, a member that outlives
  // both.
  void SetUp() override {
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      if (line.ends_with('\n')) line.remove_suffix(1);
      log_.emplace_back(line);
    });
    smtp::ServerConfig config;
    config.domain = std::string(kDomain);
    config.max_message_bytes = kMax;
    config.io_timeout = std::chrono::seconds(10);
    // A TLS context makes the server offer STARTTLS. The limits on recipients, line length and
    // refused commands keep their defaults of 1, 2000 and 20, which the tests rely on.
    config.tls =
        net::TlsContext::NewServer({.cert_chain_pem = Certs().cert_pem, .key_pem = Certs().key_pem})
            .value();
    backend_ = std::make_unique<EdgeBackend>(SessionSettings{std::string(kDomain), kMax, &bridge_});
    server_ = std::make_unique<TestSmtpServer>(std::move(config), *backend_);
  }
  // The server goes first: its destructor joins the thread that may still write log lines. Left to
  // the members' reverse destruction, log_ and its mutex would be gone before the server. The sink
  // captures this fixture and must not outlive it.
  void TearDown() override {
    server_.reset();
    base::SetLogSink(nullptr);
  }

  // A connection that has greeted and opened a transaction.
  std::unique_ptr<TestSmtpClient> Open(std::string mail_from = "MAIL FROM:<s@sender.test>") {
    // An empty mail_from stops after EHLO, for tests that send MAIL FROM themselves. The checks
    // are EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
    auto c = std::make_unique<TestSmtpClient>();
    EXPECT_TRUE(c->Connect(server_->address()).starts_with("220 "));
    EXPECT_TRUE(c->Command("EHLO client.test").starts_with("250-"));
    if (!mail_from.empty()) {
      EXPECT_EQ(c->Command(mail_from), "250 2.1.0 Sender OK");
    }
    return c;
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  TableBridge bridge_;
  std::unique_ptr<EdgeBackend> backend_;
  std::unique_ptr<TestSmtpServer> server_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// The answer is compared as a whole, which fixes the order of the extensions as well as their
// presence. ReadReply joins the lines with a bare line feed.
TEST_F(SmtpTest, EhloAnnouncesTheExtensions) {
  TestSmtpClient c;
  EXPECT_EQ(c.Connect(server_->address()), "220 mail.example.test ESMTP ready");
  EXPECT_EQ(c.Command("EHLO client.test"),
            "250-mail.example.test Hello\n250-PIPELINING\n250-8BITMIME\n"
            "250-ENHANCEDSTATUSCODES\n250-CHUNKING\n250-SIZE 100\n250 STARTTLS");
  EXPECT_EQ(c.Command("AUTH PLAIN AGxvZ2luAHB3"), "500 5.5.2 Syntax error, command unrecognized");
  EXPECT_EQ(c.Command("QUIT"), "221 2.0.0 Bye");
  EXPECT_TRUE(c.Closed());
}

// Each case: the commands after EHLO and MAIL FROM, with the reply each must get.
TEST_F(SmtpTest, EnvelopeReplies) {
  struct Step {
    std::string command, reply;
  };
  struct Case {
    std::string name;
    std::string mail_from;
    std::vector<Step> steps;
    std::vector<std::string> admitted;  // what the bridge was asked
  };
  const std::string ok_from = "MAIL FROM:<s@sender.test>";
  // The admitted list shows how far a recipient got: it is empty for a foreign domain, and holds
  // just a@ when b@ exceeds the recipient limit. Sizes are judged twice: SIZE=101 fails at MAIL
  // against the server's 100, while SIZE=51 passes there and fails at RCPT against the plan's 50.
  // A refused MAIL opens nothing, so the one with SIZE=100 can follow it on the same connection.
  const std::vector<Case> cases = {
      {"other domain",
       ok_from,
       {{"RCPT TO:<box@other.test>", "550 5.1.1 recipient address rejected"}},
       {}},
      {"subdomain",
       ok_from,
       {{"RCPT TO:<box@sub.mail.example.test>", "550 5.1.1 recipient address rejected"}},
       {}},
      {"two at signs",
       ok_from,
       {{"RCPT TO:<a@b@mail.example.test>", "550 5.1.1 recipient address rejected"}},
       {}},
      {"bare domain",
       ok_from,
       {{"RCPT TO:<@mail.example.test>", "550 5.1.1 recipient address rejected"}},
       {}},
      {"capitals admitted in lower case",
       ok_from,
       {{"RCPT TO:<Box@MAIL.Example.Test>", "250 2.1.5 Recipient OK"}},
       {"box@mail.example.test"}},
      {"second recipient",
       ok_from,
       {{"RCPT TO:<a@mail.example.test>", "250 2.1.5 Recipient OK"},
        {"RCPT TO:<b@mail.example.test>", "452 4.5.3 Maximum limit of 1 recipients reached"}},
       {"a@mail.example.test"}},
      {"size over the maximum at MAIL",
       "",
       {{"MAIL FROM:<s@sender.test> SIZE=101", "552 5.3.4 Max message size exceeded"},
        {"MAIL FROM:<s@sender.test> SIZE=100", "250 2.1.0 Sender OK"}},
       {}},
      {"size over the plan at RCPT",
       "MAIL FROM:<s@sender.test> SIZE=51 BODY=8BITMIME",
       {{"RCPT TO:<a@mail.example.test>", "552 5.3.4 Maximum message size exceeded"}},
       {"a@mail.example.test"}},
      {"DATA without RCPT", ok_from, {{"DATA", "502 5.5.1 Missing RCPT TO command."}}, {}},
      {"SMTPUTF8",
       "",
       {{"MAIL FROM:<s@sender.test> SMTPUTF8", "504 5.5.4 SMTPUTF8 is not implemented"}},
       {}},
      {"sender with CR",
       "",
       {{"MAIL FROM:<s\r@sender.test>", "501 5.1.7 Bad sender address syntax"},
        {"MAIL FROM:<s\x7f@sender.test>", "501 5.1.7 Bad sender address syntax"},
        {"MAIL FROM:<s\xc3\xa9@sender.test>", "501 5.1.7 Bad sender address syntax"}},
       {}},
      {"recipient with CR or NUL",
       ok_from,
       {{"RCPT TO:<a\r@mail.example.test>", "501 5.1.3 Bad recipient address syntax"},
        {std::string("RCPT TO:<a") + '\0' + "@mail.example.test>",
         "501 5.1.3 Bad recipient address syntax"},
        {"RCPT TO:<>", "501 5.1.3 Bad recipient address syntax"}},
       {}},
      {"RCPT before MAIL",
       "",
       {{"RCPT TO:<a@mail.example.test>", "503 5.5.1 Missing MAIL FROM command."}},
       {}},
      {"null sender",
       "MAIL FROM:<>",
       {{"RCPT TO:<a@mail.example.test>", "250 2.1.5 Recipient OK"}},
       {"a@mail.example.test"}},
      {"unreachable control plane",
       ok_from,
       {{"RCPT TO:<down@mail.example.test>", "451 4.3.0 temporary mail system failure"}},
       {"down@mail.example.test"}},
  };
  // The bridge's list grows through the whole loop; this index marks where the current case
  // begins. "capitals" leaves one entry, so "second recipient" is compared from index 1.
  std::size_t asked = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Open(tc.mail_from);
    for (const auto& step : tc.steps) EXPECT_EQ(c->Command(step.command), step.reply);
    auto admitted = bridge_.admitted();
    EXPECT_EQ(std::vector<std::string>(admitted.begin() + static_cast<long>(asked), admitted.end()),
              tc.admitted);
    asked = admitted.size();
  }
  // The two refusals that came from the bridge leave a log line, in case order; those for syntax,
  // domain or command order leave none. The ASSERT guards the indexing below.
  auto log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].ends_with(" INFO mail rejected result=permanent smtp_code=552")) << log[0];
  EXPECT_TRUE(log[1].ends_with(" WARN mail rejected result=temporary smtp_code=451")) << log[1];
}

TEST_F(SmtpTest, MessageSizeIsJudgedOnTheWholeContent) {
  // 98 bytes plus the CR LF of the line make 100, the largest content accepted.
  const std::string exact(kMax - 2, 'x');
  auto c = Open();
  EXPECT_EQ(c->Command("RCPT TO:<a@mail.example.test>"), "250 2.1.5 Recipient OK");
  EXPECT_TRUE(c->Command("DATA").starts_with("354 "));
  EXPECT_EQ(c->Command(exact + "\r\n."), "250 2.0.0 OK: queued");

  // One byte more: the whole message is read, then refused, and the session goes on.
  EXPECT_EQ(c->Command("MAIL FROM:<s@sender.test>"), "250 2.1.0 Sender OK");
  EXPECT_EQ(c->Command("RCPT TO:<a@mail.example.test>"), "250 2.1.5 Recipient OK");
  EXPECT_TRUE(c->Command("DATA").starts_with("354 "));
  // 98 + 1 + 2 = 101 bytes, already over. The next 502 must still be consumed up to the final dot;
  // otherwise the rest of the message would be read as commands.
  c->Send(exact + "y\r\n");
  c->Send(std::string(500, 'z') + "\r\n");
  EXPECT_EQ(c->Command("."), "552 5.3.4 Maximum message size exceeded");
  EXPECT_EQ(c->Command("NOOP"), "250 2.0.0 OK");

  auto deliveries = bridge_.deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].message, exact + "\r\n");
  EXPECT_EQ(deliveries[0].message.size(), static_cast<std::size_t>(kMax));
  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].ends_with(" INFO mail accepted bytes=100 result=delivered")) << log[0];
}

TEST_F(SmtpTest, DataRemovesTransparencyDotsAndKeepsLineEnds) {
  auto c = Open("MAIL FROM:< s@sender.test >");
  EXPECT_EQ(c->Command("RCPT TO:<a@mail.example.test>"), "250 2.1.5 Recipient OK");
  EXPECT_TRUE(c->Command("DATA").starts_with("354 "));
  // Command would add a CR LF after the final dot, which the server would meet as an extra empty
  // line, so Send is used. The first line loses one of its two dots, "bare lf" keeps its lone line
  // feed, and a dot with a bare line feed ends the content.
  c->Send("..leading dot\r\nbare lf\n.\n");
  EXPECT_EQ(c->ReadReply(), "250 2.0.0 OK: queued");
  auto deliveries = bridge_.deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].message, ".leading dot\r\nbare lf\n");
  EXPECT_EQ(deliveries[0].sender, "s@sender.test");
  EXPECT_EQ(deliveries[0].recipient, "a@mail.example.test");
}

TEST_F(SmtpTest, PipelinedBatchIsAnsweredInOrder) {
  TestSmtpClient c;
  ASSERT_TRUE(c.Connect(server_->address()).starts_with("220 "));
  // The whole dialogue is sent before the replies to it are read. The server must switch to
  // content after DATA and back to commands after the dot within the same input, or QUIT would be
  // lost.
  c.Send(
      "EHLO client.test\r\nMAIL FROM:<s@sender.test>\r\nRCPT TO:<a@other.test>\r\n"
      "RCPT TO:<a@mail.example.test>\r\nDATA\r\nSubject: x\r\n\r\nhi\r\n.\r\nQUIT\r\n");
  EXPECT_TRUE(c.ReadReply().starts_with("250-mail.example.test"));
  EXPECT_EQ(c.ReadReply(), "250 2.1.0 Sender OK");
  EXPECT_EQ(c.ReadReply(), "550 5.1.1 recipient address rejected");
  EXPECT_EQ(c.ReadReply(), "250 2.1.5 Recipient OK");
  EXPECT_TRUE(c.ReadReply().starts_with("354 "));
  EXPECT_EQ(c.ReadReply(), "250 2.0.0 OK: queued");
  EXPECT_EQ(c.ReadReply(), "221 2.0.0 Bye");
  EXPECT_TRUE(c.Closed());
  ASSERT_EQ(bridge_.deliveries().size(), 1u);
  EXPECT_EQ(bridge_.deliveries()[0].message, "Subject: x\r\n\r\nhi\r\n");
}

TEST_F(SmtpTest, BdatChunks) {
  auto c = Open();
  // Chunks before any recipient are read and refused, and the stream stays in step.
  c->Send("BDAT 4\r\nNOOP");
  // The four bytes carry no line end: had they stayed in the input, the next command would begin
  // with "NOOPRCPT".
  EXPECT_EQ(c->ReadReply(), "502 5.5.1 Missing RCPT TO command.");
  EXPECT_EQ(c->Command("RCPT TO:<a@mail.example.test>"), "250 2.1.5 Recipient OK");
  c->Send("BDAT 7\r\nhello\r\n");
  EXPECT_EQ(c->ReadReply(), "250 2.0.0 7 bytes received");
  // The refused DATA leaves the chunks in progress; the LAST chunk below still joins the first.
  EXPECT_EQ(c->Command("DATA"), "503 5.5.1 DATA not allowed during BDAT");
  // Dots are content in a chunk.
  c->Send("BDAT 8 LAST\r\n.world\r\n");
  EXPECT_EQ(c->ReadReply(), "250 2.0.0 OK: queued");
  ASSERT_EQ(bridge_.deliveries().size(), 1u);
  EXPECT_EQ(bridge_.deliveries()[0].message, "hello\r\n.world\r\n");

  // Past the maximum: the chunk is consumed, refused, and the transaction ends.
  EXPECT_EQ(c->Command("MAIL FROM:<s@sender.test>"), "250 2.1.0 Sender OK");
  EXPECT_EQ(c->Command("RCPT TO:<a@mail.example.test>"), "250 2.1.5 Recipient OK");
  c->Send("BDAT 60\r\n" + std::string(60, 'a'));
  EXPECT_EQ(c->ReadReply(), "250 2.0.0 60 bytes received");
  // 60 + 41 = 101, one byte past the maximum, though each chunk alone is within it.
  c->Send("BDAT 41 LAST\r\n" + std::string(41, 'b'));
  EXPECT_EQ(c->ReadReply(), "552 5.3.4 Max message size exceeded");
  // The refusal cleared the recipient, so this chunk is answered like one sent before RCPT, and
  // its single byte is consumed too.
  c->Send("BDAT 1 LAST\r\nc");
  EXPECT_EQ(c->ReadReply(), "502 5.5.1 Missing RCPT TO command.");
  // Exactly the maximum in one chunk is delivered.
  EXPECT_EQ(c->Command("MAIL FROM:<s@sender.test>"), "250 2.1.0 Sender OK");
  EXPECT_EQ(c->Command("RCPT TO:<a@mail.example.test>"), "250 2.1.5 Recipient OK");
  c->Send("BDAT 100 LAST\r\n" + std::string(100, 'd'));
  EXPECT_EQ(c->ReadReply(), "250 2.0.0 OK: queued");
  ASSERT_EQ(bridge_.deliveries().size(), 2u);
  EXPECT_EQ(bridge_.deliveries()[1].message, std::string(100, 'd'));

  // Without a readable size the end of the chunk's bytes is unknown, so the session closes after
  // the reply instead of reading on.
  EXPECT_EQ(c->Command("BDAT ten"), "501 5.5.4 Malformed BDAT parameters");
  EXPECT_TRUE(c->Closed());
}

TEST_F(SmtpTest, StartTlsDropsInputSentInTheClear) {
  TestSmtpClient c;
  ASSERT_TRUE(c.Connect(server_->address()).starts_with("220 "));
  // STARTTLS closes the list while the connection is in the clear; after the handshake it is no
  // longer offered and SIZE comes last.
  EXPECT_TRUE(c.Command("EHLO client.test").ends_with("250 STARTTLS"));
  EXPECT_EQ(c.Command("MAIL FROM:<before@sender.test>"), "250 2.1.0 Sender OK");
  // A command injected behind STARTTLS in the same packet must not run inside the TLS session.
  c.Send("STARTTLS\r\nRCPT TO:<injected@mail.example.test>\r\n");
  EXPECT_EQ(c.ReadReply(), "220 2.0.0 Ready to start TLS");
  ASSERT_TRUE(c.StartTLS());
  // The state is reset: a new greeting is needed and no transaction is open.
  EXPECT_EQ(c.Command("MAIL FROM:<s@sender.test>"), "503 5.5.1 Please introduce yourself first.");
  std::string ehlo = c.Command("EHLO client.test");
  EXPECT_TRUE(ehlo.ends_with("250 SIZE 100")) << ehlo;
  EXPECT_EQ(c.Command("RCPT TO:<a@mail.example.test>"), "503 5.5.1 Missing MAIL FROM command.");
  EXPECT_EQ(c.Command("STARTTLS"), "503 5.5.1 Already running in TLS");
  // Neither the injected recipient nor the one refused for want of MAIL FROM got as far as the
  // bridge.
  EXPECT_TRUE(bridge_.admitted().empty());
}

TEST_F(SmtpTest, InputLimitsCloseTheSession) {
  {
    auto c = Open("");
    EXPECT_EQ(c->Command("NOOP " + std::string(1993, 'x')), "250 2.0.0 OK");  // 2000 with CR LF
    // 5 + 1994 + 2 = 2001 bytes, one over the limit; the server answers once and closes.
    EXPECT_EQ(c->Command("NOOP " + std::string(1994, 'x')), "500 5.5.2 Line too long");
    EXPECT_TRUE(c->Closed());
  }
  {
    auto c = Open();
    EXPECT_EQ(c->Command("RCPT TO:<a@mail.example.test>"), "250 2.1.5 Recipient OK");
    EXPECT_TRUE(c->Command("DATA").starts_with("354 "));
    // The limit holds for message lines too: the answer comes without waiting for a final dot, and
    // nothing is delivered.
    EXPECT_EQ(c->Command(std::string(2001, 'x')), "500 5.5.2 Line too long");
    EXPECT_TRUE(c->Closed());
    EXPECT_TRUE(bridge_.deliveries().empty());
  }
  {
    auto c = Open("");
    // Nineteen refusals leave the session open. The twentieth still gets its ordinary reply, and
    // the 421 follows without another command, hence the bare ReadReply.
    for (int i = 0; i < 19; ++i) {
      EXPECT_EQ(c->Command("BOGUS"), "500 5.5.2 Syntax error, command unrecognized");
    }
    EXPECT_EQ(c->Command("BOGUS"), "500 5.5.2 Syntax error, command unrecognized");
    EXPECT_EQ(c->ReadReply(), "421 4.7.0 Too many errors, closing connection");
    EXPECT_TRUE(c->Closed());
  }
}

// The gate in front of the server: the refused connection reads the gate's line and the end.
TEST(SmtpGateTest, RefusesAtConnectTime) {
  TableBridge bridge;
  EdgeBackend backend(SessionSettings{std::string(kDomain), kMax, &bridge});
  smtp::ServerConfig config{.domain = std::string(kDomain), .max_message_bytes = kMax};
  {
    // One open connection is allowed, so the second is refused while the first is up. The gate is
    // declared before the server that uses it and so outlives it.
    ConnectionGate gate(1, 100);
    TestSmtpServer server(config, backend, &gate);
    TestSmtpClient first;
    ASSERT_TRUE(first.Connect(server.address()).starts_with("220 "));
    TestSmtpClient second;
    EXPECT_EQ(second.Connect(server.address()), "421 4.3.2 server busy, try again later");
    EXPECT_TRUE(second.Closed());
    EXPECT_EQ(first.Command("QUIT"), "221 2.0.0 Bye");
    EXPECT_TRUE(first.Closed());
    // The place is given back when the server has closed the first connection.
    std::string greeting;
    // The client can see the end of the stream before the gate has counted the place back, so the
    // test retries, sleeping 20 ms after a refusal, about two seconds in all. Connect opens a new
    // socket, so each try takes a new client.
    for (int i = 0; i < 100 && !greeting.starts_with("220 "); ++i) {
      TestSmtpClient next;
      greeting = next.Connect(server.address());
      if (!greeting.starts_with("220 ")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(greeting.starts_with("220 ")) << greeting;
  }
  {
    // Ten may be open here but the rate admits one, so the refusal carries 4.7.0 instead of 4.3.2.
    ConnectionGate gate(10, 1);
    TestSmtpServer server(config, backend, &gate);
    TestSmtpClient first;
    ASSERT_TRUE(first.Connect(server.address()).starts_with("220 "));
    TestSmtpClient second;
    EXPECT_EQ(second.Connect(server.address()), "421 4.7.0 connection rate limit exceeded");
    EXPECT_TRUE(second.Closed());
    EXPECT_EQ(gate.open(), 1);
  }
}

TEST(SmtpParseTest, PathArguments) {
  struct Case {
    std::string arg;
    std::optional<std::string> path;
    std::size_t params;
  };
  // The keyword matches in either case and a blank may follow the colon. The path needs both
  // brackets and no second "<"; parameters need a blank before them and a key before "=".
  const std::vector<Case> cases = {
      {"FROM:<a@b>", "a@b", 0},
      {"from: <a@b> SIZE=10 BODY=8BITMIME", "a@b", 2},
      {"FROM:<>", "", 0},
      {"FROM:a@b", std::nullopt, 0},
      {"FROM:<a@b", std::nullopt, 0},
      {"FROM:<a@b>SIZE=1", std::nullopt, 0},
      {"FROM:<a<b>", std::nullopt, 0},
      {"TO:<a@b>", std::nullopt, 0},
      {"FROM:<a@b> =1", std::nullopt, 0},
      {"FROM", std::nullopt, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.arg);
    auto parsed = smtp::ParsePathArgument("FROM", tc.arg);
    ASSERT_EQ(parsed.has_value(), tc.path.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->path, *tc.path);
    EXPECT_EQ(parsed->params.size(), tc.params);
  }
  auto p = smtp::ParsePathArgument("FROM", "FROM:<a@b> size=7 smtputf8");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->params[0], (std::pair<std::string, std::string>{"SIZE", "7"}));
  EXPECT_EQ(p->params[1], (std::pair<std::string, std::string>{"SMTPUTF8", ""}));

  EXPECT_EQ(smtp::ParseBdatArgument("10 last")->size, 10u);
  EXPECT_TRUE(smtp::ParseBdatArgument("10 last")->last);
  EXPECT_FALSE(smtp::ParseBdatArgument("0")->last);
  EXPECT_FALSE(smtp::ParseBdatArgument("-1"));
  EXPECT_FALSE(smtp::ParseBdatArgument("10 FIRST"));
  // Twenty nines exceed 18446744073709551615, the largest 64-bit value; the size is refused, not
  // wrapped to a smaller one.
  EXPECT_FALSE(smtp::ParseBdatArgument("99999999999999999999"));
}

// swaks as an independent client: plain, pipelined and over STARTTLS.
TEST_F(SmtpTest, SwaksDelivers) {
  std::string swaks = net::FindProgram("swaks");
  if (swaks.empty()) GTEST_SKIP() << "swaks is not installed";
  const std::vector<std::vector<std::string>> modes = {{}, {"--pipeline"}, {"-tls"}};
  for (const auto& mode : modes) {
    std::vector<std::string> argv = {swaks,
                                     "--server",
                                     "127.0.0.1",
                                     "--port",
                                     std::to_string(server_->port()),
                                     "--helo",
                                     "client.test",
                                     "--from",
                                     "s@sender.test",
                                     "--to",
                                     "box@mail.example.test",
                                     "--data",
                                     "Subject: hi\n\nbody",
                                     "--timeout",
                                     "10"};
    argv.insert(argv.end(), mode.begin(), mode.end());
    auto result = RunProgram(argv);
    SCOPED_TRACE(result.output);
    EXPECT_EQ(result.status, 0);
    // The text starts at the blanks before the code, leaving out swaks' direction mark, which
    // differs under TLS.
    EXPECT_NE(result.output.find("  250 2.0.0 OK: queued"), std::string::npos);
    if (mode == std::vector<std::string>{"-tls"}) {
      EXPECT_NE(result.output.find("=== TLS started"), std::string::npos);
    }
  }
  auto deliveries = bridge_.deliveries();
  ASSERT_EQ(deliveries.size(), 3u);
  for (const auto& d : deliveries) {
    // The argument holds bare line feeds; swaks sends CR LF and ends the last line, in each of the
    // three modes.
    EXPECT_EQ(d.message, "Subject: hi\r\n\r\nbody\r\n");
    EXPECT_EQ(d.recipient, "box@mail.example.test");
  }
}

}  // namespace
}  // namespace zolmer::mailedge
