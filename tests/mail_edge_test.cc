// `zolmer mail-edge` as a process, delivering through the mail bridge of a console in this
// process into a real mailbox service; swaks is the sending server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "control/testing.h"
#include "mailedge/testing.h"
#include "net/testing.h"
#include "product/tempmail/memory_repository.h"
#include "product/tempmail/service.h"
#include "support/process.h"

namespace zolmer {
namespace {

using namespace std::chrono_literals;
namespace tempmail = product::tempmail;
namespace ent = platform::entitlements;

// Exactly 32 characters, the fewest that the refusal message in RefusalsExitOne allows. The
// console's bridge and the edge process must be given the same value.
const std::string kToken = "0123456789abcdef0123456789abcdef";
constexpr char kDomain[] = "mail.example.test";

// About n bytes of body in lines of 70 characters.
std::string Lines(std::size_t n) {
  // Whole lines of 71 bytes are added until n is reached, so the size is rounded up: Lines(1500)
  // is 22 lines or 1562 bytes, and Lines(3000) is 43 lines or 3053 bytes.
  std::string out;
  while (out.size() < n) out += std::string(70, 'b') + "\n";
  return out;
}

// Builds the path a message takes: swaks speaks SMTP to the edge process, the edge calls the
// console's HTTP port, and the console passes the mail to service_, which Messages() reads
// directly. The order of the members matters at the end of a test: edge_ is declared last, so it
// is destroyed before console_, and console_ before service_.
class MailEdgeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto resolver = std::make_shared<tempmail::EntitlementResolverFunc>(
        [](const base::Context&, std::string_view) -> base::Result<ent::Snapshot> {
          // The plan allows messages of 1024 bytes, half of the 2048 given to the edge below. The
          // gap lets a test reach the control plane's size refusal with a message that the edge
          // itself lets through.
          return ent::Snapshot{}.WithGrant({{"mail.custom_local_part", true}},
                                           {{"mail.active_mailboxes", 10},
                                            {"mail.max_lifetime_seconds", 86400},
                                            {"mail.messages_per_hour", 100},
                                            {"mail.max_message_bytes", 1024},
                                            {"mail.storage_bytes", 1 << 20}});
        });
    service_ = tempmail::NewService(tempmail::NewMemoryRepository(), resolver, {kDomain}).value();
    console_ = std::make_unique<control::testing::Console>(
        control::testing::Console::DefaultOptions(),
        [this](control::Server& s) { s.WithTemporaryMail(service_, kToken); });
    box_ = service_->CreateMailboxOn(ctx_, "box", "", std::chrono::hours(1), owner_, "").value();

    // Chosen here because the process takes its port as an argument and swaks must connect to the
    // same one.
    smtp_port_ = net::FreePort();
    testing::ProcessOptions p;
    p.args = {"mail-edge",
              "-smtp-addr",
              "127.0.0.1:" + std::to_string(smtp_port_),
              "-health-addr",
              "127.0.0.1:" + std::to_string(net::FreePort()),
              "-domain",
              kDomain,
              "-bridge-url",
              "http://127.0.0.1:" + std::to_string(console_->http->port()) + "/",
              "-max-message-bytes",
              "2048"};
    p.env = {{"ZOLMER_MAIL_INGEST_TOKEN", kToken}};
    edge_ = std::make_unique<testing::Process>(p);
    // Without this wait swaks could connect before the edge listens. If the line does not come,
    // the fatal failure in SetUp keeps the test body from running.
    ASSERT_TRUE(edge_->WaitForStderr("mail edge ready", 30s)) << edge_->err();
  }

  // swaks to the edge; its transcript and exit status.
  mailedge::ProgramResult Swaks(const std::string& to, const std::string& data,
                                const std::vector<std::string>& extra = {}) {
    // Naming the server makes swaks connect straight to loopback, so the test domains need no DNS
    // records. The extra arguments go after the fixed ones.
    std::vector<std::string> argv = {swaks_,
                                     "--server",
                                     "127.0.0.1",
                                     "--port",
                                     std::to_string(smtp_port_),
                                     "--helo",
                                     "client.test",
                                     "--from",
                                     "sender@sender.test",
                                     "--to",
                                     to,
                                     "--data",
                                     data,
                                     "--timeout",
                                     "20"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return mailedge::RunProgram(argv);
  }

  std::vector<tempmail::Message> Messages() {
    return service_->Messages(ctx_, box_.id, 10, owner_).value();
  }

  std::string swaks_ = net::FindProgram("swaks");
  std::shared_ptr<tempmail::Service> service_;
  std::unique_ptr<control::testing::Console> console_;
  tempmail::CallContext ctx_ = tempmail::WithAuditMetadata(base::Context::Background(), "", "");
  tempmail::Principal owner_{"idn_1", "", "acct_1", "owner@example.com", "owner", 1};
  tempmail::Mailbox box_;
  int smtp_port_ = 0;
  std::unique_ptr<testing::Process> edge_;
};

TEST_F(MailEdgeProcessTest, SwaksDeliversIntoTheMailbox) {
  if (swaks_.empty()) GTEST_SKIP() << "swaks is not installed";
  {
    // This address differs from the mailbox's only in case; the envelope_recipient check below
    // expects the lower-case form to be stored.
    auto sent = Swaks("Box@Mail.Example.Test", "Subject: Your code\n\nYour code is 482913.\n");
    SCOPED_TRACE(sent.output);
    EXPECT_EQ(sent.status, 0);
    EXPECT_NE(sent.output.find(" 250 2.0.0 OK: queued"), std::string::npos);
  }
  {
    // With this option swaks sends several commands without waiting for each reply, so the edge
    // has to handle them as a batch.
    auto pipelined = Swaks("box@mail.example.test", "Subject: second\n\nhello\n", {"--pipeline"});
    SCOPED_TRACE(pipelined.output);
    EXPECT_EQ(pipelined.status, 0);
  }
  auto messages = Messages();
  ASSERT_EQ(messages.size(), 2u);
  // Picked by subject, so the test does not depend on the order in which the service lists the two
  // messages.
  const auto& code = messages[0].subject == "Your code" ? messages[0] : messages[1];
  EXPECT_EQ(code.VerificationCode(), "482913");
  EXPECT_EQ(code.envelope_sender, "sender@sender.test");
  EXPECT_EQ(code.envelope_recipient, "box@mail.example.test");

  // Refusals of the edge and of the control plane reach the sender; nothing more is stored.
  struct Case {
    std::string name, to, data, reply;
  };
  // The two size cases are refused in different places. Lines(1500) makes 1562 bytes, over the
  // plan's 1024 but under the edge's 2048, so the control plane refuses it; Lines(3000) makes 3053
  // and is over both. The sender sees the same 552 either way.
  const std::vector<Case> refusals = {
      {"unknown inbox", "nobody@mail.example.test", "Subject: x\n\nx\n",
       " 550 5.1.1 recipient address rejected"},
      {"another domain", "box@other.example.test", "Subject: x\n\nx\n",
       " 550 5.1.1 recipient address rejected"},
      {"over the plan's message size", "box@mail.example.test", "Subject: big\n\n" + Lines(1500),
       " 552 5.3.4 Maximum message size exceeded"},
      {"over the edge's maximum", "box@mail.example.test", "Subject: bigger\n\n" + Lines(3000),
       " 552 5.3.4 Maximum message size exceeded"},
  };
  for (const auto& tc : refusals) {
    SCOPED_TRACE(tc.name);
    auto r = Swaks(tc.to, tc.data);
    SCOPED_TRACE(r.output);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find(tc.reply), std::string::npos);
  }
  EXPECT_EQ(Messages().size(), 2u);
  EXPECT_NE(edge_->err().find("INFO mail rejected result=permanent smtp_code=550"),
            std::string::npos)
      << edge_->err();
}

TEST_F(MailEdgeProcessTest, ControlPlaneDownIsTemporaryAndSigtermStops) {
  if (swaks_.empty()) GTEST_SKIP() << "swaks is not installed";
  // Destroying the console takes the bridge away while the edge keeps running, so the next
  // delivery cannot reach the control plane.
  console_.reset();
  auto r = Swaks("box@mail.example.test", "Subject: x\n\nx\n");
  SCOPED_TRACE(r.output);
  EXPECT_NE(r.status, 0);
  // A 4xx reply tells a sending server to keep the message and try again; a 5xx here would turn a
  // short outage into bounced mail.
  EXPECT_NE(r.output.find(" 451 4.3.0 temporary mail system failure"), std::string::npos);
  EXPECT_TRUE(edge_->WaitForStderr("WARN mail rejected result=temporary smtp_code=451", 10s));
  edge_->Signal(SIGTERM);
  EXPECT_EQ(edge_->Wait(30s), 0) << edge_->err();
}

// Settings that cannot work stop the command before it listens, with exit status 1.
TEST(MailEdgeStartTest, RefusalsExitOne) {
  const std::string ok_domain = "mail.example.test";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string line;
  };
  // Each case breaks one setting and keeps the token or domain beside it valid, so the expected
  // line can only come from that setting. The value "many" is not a number, yet it gets the range
  // message.
  const std::vector<Case> cases = {
      {{"-domain", ok_domain},
       {{"ZOLMER_MAIL_INGEST_TOKEN", "short"}},
       "zolmer mail-edge: mail-edge: ZOLMER_MAIL_INGEST_TOKEN must contain at least 32 "
       "characters\n"},
      {{"-domain", "localhost"},
       {{"ZOLMER_MAIL_INGEST_TOKEN", kToken}},
       "zolmer mail-edge: mail-edge: ZOLMER_MAIL_DOMAIN must be a valid hostname\n"},
      {{"-domain", ok_domain, "extra"},
       {{"ZOLMER_MAIL_INGEST_TOKEN", kToken}},
       "zolmer mail-edge: mail-edge: unexpected arguments: extra\n"},
      {{"-domain", ok_domain},
       {{"ZOLMER_MAIL_INGEST_TOKEN", kToken}, {"ZOLMER_MAIL_MAX_CONNECTIONS", "many"}},
       "zolmer mail-edge: mail-edge: max connections must be between 1 and 10000\n"},
      {{"-domain", ok_domain, "-bridge-url", "ftp://control:9000"},
       {{"ZOLMER_MAIL_INGEST_TOKEN", kToken}},
       "zolmer mail-edge: mail-edge: ZOLMER_MAIL_BRIDGE_URL must be an absolute HTTP(S) URL "
       "without credentials, query, or fragment\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    testing::ProcessOptions p;
    p.args = {"mail-edge"};
    p.args.insert(p.args.end(), tc.args.begin(), tc.args.end());
    p.env = tc.env;
    testing::Process edge(p);
    EXPECT_EQ(edge.Wait(30s), 1);
    // The whole of stderr is compared, so a single further log line fails the case.
    EXPECT_EQ(edge.err(), tc.line);
  }
  // A port that another socket holds.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed struct leaves the port at 0, which lets the system choose a free one; getsockname
  // then reads it back in network byte order for the edge's argument.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // The health address uses port 0, so only the SMTP address can clash. The socket must stay open
  // until the edge has exited, or the port would be free to bind.
  testing::ProcessOptions p;
  p.args = {"mail-edge",
            "-domain",
            ok_domain,
            "-smtp-addr",
            "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)),
            "-health-addr",
            "127.0.0.1:0"};
  p.env = {{"ZOLMER_MAIL_INGEST_TOKEN", kToken}};
  testing::Process edge(p);
  EXPECT_EQ(edge.Wait(30s), 1);
  EXPECT_TRUE(edge.err().starts_with("zolmer mail-edge: mail-edge: listen SMTP: ")) << edge.err();
  ::close(fd);
}

}  // namespace
}  // namespace zolmer
