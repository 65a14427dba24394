/*
 * Checks the bridge at two levels. The header, token and logging helpers are called directly on
 * hand-made requests, while the two routes are reached over HTTP on a running console backed by a
 * mailbox service in memory. The fixture supplies a fake clock and a plan resolver whose answers
 * depend on the account name, so limits, refusals and expiry can be brought about at will. A
 * service test first starts the console with its token, then creates mailboxes, then posts.
 */
#include "control/mail_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "control/testing.h"
#include "product/tempmail/memory_repository.h"
#include "product/tempmail/service.h"

namespace zolmer::control {
namespace {

namespace tempmail = product::tempmail;
namespace ent = platform::entitlements;

http::Request WithHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  http::Request r;
  for (const auto& [name, value] : headers) r.header.Add(name, value);
  return r;
}

TEST(MailBridgeTest, BearerTokens) {
  // The rows cover both exits of BearerToken: "Bearer" stops at the length test and "Bearerabc" at
  // the prefix test, for want of the blank. "Bearer " passes both and is trimmed down to nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Bearer abc", "abc"}, {"Bearer    abc  ", "abc"},
      {"bearer abc", ""},    {"BEARER abc", ""},
      {"Bearer", ""},        {"Bearer ", ""},
      {"Basic abc", ""},     {"Bearerabc", ""},
  };
  for (const auto& [value, token] : cases) {
    EXPECT_EQ(BearerToken(WithHeaders({{"Authorization", value}})), token) << value;
  }
  EXPECT_EQ(BearerToken(WithHeaders({})), "");
}

TEST(MailBridgeTest, HeaderPrefixes) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  // The fallback depends on the trimmed value, not on the header being present: a new-style header
  // of two blanks still gives way to the older one, while a filled one wins over it.
  const std::vector<Case> cases = {
      {{{"X-Zolmer-Envelope-To", " a@m.test "}}, "a@m.test"},
      {{{"X-Wobal-Envelope-To", "old@m.test"}}, "old@m.test"},
      {{{"X-Zolmer-Envelope-To", "new@m.test"}, {"X-Wobal-Envelope-To", "old@m.test"}},
       "new@m.test"},
      {{{"X-Zolmer-Envelope-To", "  "}, {"X-Wobal-Envelope-To", "old@m.test"}}, "old@m.test"},
      {{}, ""},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(MailHeader(WithHeaders(tc.headers), "Envelope-To"), tc.want);
}

TEST(MailBridgeTest, SameSecret) {
  const std::string key(40, 'k');
  EXPECT_TRUE(SameSecret(key, key));
  // One changed character in the middle keeps the length at 40, so this pair differs in content
  // alone; the next one drops a character and differs in length alone.
  std::string near = key;
  near[17] = 'x';
  EXPECT_FALSE(SameSecret(near, key));
  EXPECT_FALSE(SameSecret(key.substr(1), key));
  EXPECT_FALSE(SameSecret("", key));
}

TEST(MailBridgeTest, ShortTokenIsLoggedAtStart) {
  std::vector<std::string> lines;
  base::SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  // Neither an unset token nor one of exactly 32 characters may log, so the list must still be
  // empty before the 31-character token is tried.
  CheckMailIngestToken("");
  CheckMailIngestToken(std::string(32, 'k'));
  EXPECT_TRUE(lines.empty());
  CheckMailIngestToken(std::string(31, 'k'));
  // The sink holds a reference to the local list, so it is taken off before ASSERT_EQ, which
  // leaves the test at once when it fails.
  base::SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("temporary mail: ZOLMER_MAIL_INGEST_TOKEN is shorter than 32 "
                          "characters; the mail bridge is off"),
            std::string::npos);
}

// The bridge's two routes in front of a real mailbox service over the memory repository.
class MailBridgeServiceTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kDomain = "mail.example.test";

  MailBridgeServiceTest() : clock_(base::Time::Date(2026, 6, 1, 9, 30)) {
    // The resolver captures the fixture and reads plans_fail_ at each call, so a test can change
    // the outcome for mailboxes that already exist.
    auto resolver = std::make_shared<tempmail::EntitlementResolverFunc>(
        [this](const base::Context&, std::string_view account) -> base::Result<ent::Snapshot> {
          // The two failing accounts take different paths through the error table:
          // kMailAccessDenied has a row there and is answered 403, whereas the plain error has
          // none and ends as 500 with the general text.
          if (plans_fail_.load() && account == "acct_suspended") {
            return base::Fail(tempmail::kMailAccessDenied);
          }
          if (plans_fail_.load() && account == "acct_broken") {
            return base::Fail(base::Error::New("plans unavailable"));
          }
          // Only acct_small gets limits low enough to hit with tiny messages, one an hour and 200
          // bytes each; other accounts have room for 100 messages of up to 1048576 bytes.
          const bool small = account == "acct_small";
          return ent::Snapshot{}.WithGrant({{"mail.custom_local_part", true}},
                                           {{"mail.active_mailboxes", 10},
                                            {"mail.max_lifetime_seconds", 86400},
                                            {"mail.messages_per_hour", small ? 1 : 100},
                                            {"mail.max_message_bytes", small ? 200 : 1048576},
                                            {"mail.storage_bytes", 10 << 20}});
        });
    service_ =
        tempmail::NewService(tempmail::NewMemoryRepository(), resolver, {std::string(kDomain)})
            .value();
    // The service takes its time from the fake clock, so a mailbox expires when a test advances it
    // and not while a slow test runs.
    service_->now = clock_.AsClock();
  }

  // The console with the service attached under the token.
  void StartConsole(std::string token) {
    // The service is attached while the console is being built, so each test has to settle on its
    // token here; the callback copies the token but reaches service_ through the fixture.
    console_ = std::make_unique<testing::Console>(
        testing::Console::DefaultOptions(),
        [this, token](Server& s) { s.WithTemporaryMail(service_, token); });
  }

  tempmail::Mailbox Create(const std::string& local, const std::string& account = "acct_1") {
    auto m = service_->CreateMailboxOn(ctx_, local, "", std::chrono::hours(1), Owner(account), "");
    // The streamed error text is evaluated only if the expectation fails, so m.error() is not
    // touched on success. After a failure the caller gets an empty Mailbox and the test goes on.
    EXPECT_TRUE(m.has_value()) << m.error().message();
    return m.value_or(tempmail::Mailbox{});
  }
  // The identity is derived from the account, "idn_acct_1" for "acct_1", so creating, deleting and
  // listing under one account name use the same principal.
  static tempmail::Principal Owner(const std::string& account) {
    return tempmail::Principal{"idn_" + account, "", account, "owner@example.com", "owner", 1};
  }

  testing::Reply Post(std::string_view path,
                      std::vector<std::pair<std::string, std::string>> headers,
                      std::string_view body = {}) {
    return testing::Send(console_->http->port(), "POST", path, "zolmer.test", headers, body);
  }

  // Members are destroyed in reverse order: the console goes first, then the service, and only
  // then the flag its resolver reads and the clock. Keep this order when adding members.
  base::FakeClock clock_;
  // Once set, two workspaces lose their plans: one is suspended, one cannot be resolved.
  std::atomic<bool> plans_fail_{false};
  std::shared_ptr<tempmail::Service> service_;
  std::unique_ptr<testing::Console> console_;
  tempmail::CallContext ctx_ = tempmail::WithAuditMetadata(base::Context::Background(), "", "");
};

// Exactly 32 characters, the shortest length that switches the bridge on; dropping one character
// gives a token that is too short.
const std::string kToken = "0123456789abcdef0123456789abcdef";

TEST_F(MailBridgeServiceTest, AdmitAnswers) {
  // The surrounding blanks and newline must be gone by the time the key is compared, since
  // SameSecret is exact and the requests below are matched on the bare token.
  StartConsole("  " + kToken + "\n");
  Create("box");
  Create("small", "acct_small");
  Create("held", "acct_suspended");
  Create("broken", "acct_broken");
  // Deleting a mailbox that did exist lets the table show that it is answered just like an address
  // nobody ever had.
  ASSERT_TRUE(service_->DeleteMailbox(ctx_, Create("deleted").id, Owner("acct_1")));
  // Set only once the mailboxes exist: "held" and "broken" are created under working plans and
  // lose them before the bridge asks.
  plans_fail_ = true;
  const std::string bearer = "Bearer " + kToken;
  std::string near = bearer;
  // The last character changes from 'f' to 'X', so the token keeps its valid length and fails on
  // content alone.
  near.back() = 'X';
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  // The rows share one server and run in order. "small" is admitted twice, with sizes 0 and 200,
  // although its plan allows one message an hour, so admitting must not use up that allowance. The
  // pair 200 and 201 marks both sides of its size limit.
  const std::vector<Case> cases = {
      {"admitted",
       {{"Authorization", bearer}, {"X-Zolmer-Envelope-To", "box@mail.example.test"}},
       204,
       ""},
      {"blanks around the token and the address",
       {{"Authorization", "Bearer   " + kToken + "  "},
        {"X-Zolmer-Envelope-To", "  Box@Mail.Example.Test "}},
       204,
       ""},
      {"older header prefix",
       {{"Authorization", bearer}, {"X-Wobal-Envelope-To", "box@mail.example.test"}},
       204,
       ""},
      {"no token", {{"X-Zolmer-Envelope-To", "box@mail.example.test"}}, 401, "unauthorized\n"},
      {"scheme in lower case",
       {{"Authorization", "bearer " + kToken}, {"X-Zolmer-Envelope-To", "box@mail.example.test"}},
       401,
       "unauthorized\n"},
      {"token wrong in one character",
       {{"Authorization", near}, {"X-Zolmer-Envelope-To", "box@mail.example.test"}},
       401,
       "unauthorized\n"},
      {"no recipient", {{"Authorization", bearer}}, 400, "X-Zolmer-Envelope-To is required\n"},
      {"negative size",
       {{"Authorization", bearer},
        {"X-Zolmer-Envelope-To", "box@mail.example.test"},
        {"X-Zolmer-Message-Size", "-1"}},
       400,
       "X-Zolmer-Message-Size must be a non-negative byte count\n"},
      {"size with letters",
       {{"Authorization", bearer},
        {"X-Zolmer-Envelope-To", "box@mail.example.test"},
        {"X-Zolmer-Message-Size", "12kb"}},
       400,
       "X-Zolmer-Message-Size must be a non-negative byte count\n"},
      {"size 0 is judged on the recipient alone",
       {{"Authorization", bearer},
        {"X-Zolmer-Envelope-To", "small@mail.example.test"},
        {"X-Zolmer-Message-Size", "0"}},
       204,
       ""},
      {"size within the plan",
       {{"Authorization", bearer},
        {"X-Zolmer-Envelope-To", "small@mail.example.test"},
        {"X-Zolmer-Message-Size", "200"}},
       204,
       ""},
      {"size over the plan",
       {{"Authorization", bearer},
        {"X-Zolmer-Envelope-To", "small@mail.example.test"},
        {"X-Zolmer-Message-Size", "201"}},
       413,
       "The message exceeds the mailbox size limit.\n"},
      {"unknown address",
       {{"Authorization", bearer}, {"X-Zolmer-Envelope-To", "nobody@mail.example.test"}},
       404,
       "Mailbox not found.\n"},
      {"another domain",
       {{"Authorization", bearer}, {"X-Zolmer-Envelope-To", "box@other.example.test"}},
       404,
       "Mailbox not found.\n"},
      {"deleted mailbox",
       {{"Authorization", bearer}, {"X-Zolmer-Envelope-To", "deleted@mail.example.test"}},
       404,
       "Mailbox not found.\n"},
      {"workspace without access",
       {{"Authorization", bearer}, {"X-Zolmer-Envelope-To", "held@mail.example.test"}},
       403,
       "You do not have permission for that mailbox action.\n"},
      {"plans unavailable",
       {{"Authorization", bearer}, {"X-Zolmer-Envelope-To", "broken@mail.example.test"}},
       500,
       "Temporary mail could not complete the request.\n"},
  };
  // The trace puts the row's name into a failure message, which would otherwise show only the
  // loop.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto reply = Post("/internal/v1/mail/admit", tc.headers);
    EXPECT_EQ(reply.status, tc.status);
    EXPECT_EQ(reply.body, tc.body);
  }
  // Only POST reaches the handler.
  auto get = testing::Send(console_->http->port(), "GET", "/internal/v1/mail/admit", "zolmer.test",
                           {{"Authorization", bearer}});
  // The request carries a valid token, so the refusal comes from the method and not from
  // authorisation.
  EXPECT_EQ(get.status, 405);
}

TEST_F(MailBridgeServiceTest, IngestStoresAReadableMessage) {
  StartConsole(kToken);
  auto box = Create("box");
  Create("small", "acct_small");
  const std::string bearer = "Bearer " + kToken;
  // The text carries a code and a link for the service to pick out, and its full length, headers
  // included, is compared with the stored size further down.
  const std::string raw =
      "From: Sender <sender@sender.test>\r\nSubject: Your code\r\n\r\nYour code is 482913.\r\n"
      "Open https://app.example.test/verify?c=1 to confirm.\r\n";
  auto stored = Post("/internal/v1/mail/ingest",
                     {{"Authorization", bearer},
                      {"Content-Type", "message/rfc822"},
                      {"X-Zolmer-Envelope-From", " sender@sender.test "},
                      {"X-Zolmer-Envelope-To", "box@mail.example.test"}},
                     raw);
  ASSERT_EQ(stored.status, 202) << stored.body;
  EXPECT_EQ(stored.Header("Content-Type"), "application/json");
  // The id from the reply is kept to find this message again in the listing.
  auto id = base::Json::parse(stored.body).at("id").get<std::string>();
  EXPECT_TRUE(id.starts_with("msg_")) << id;

  // The null sender, under the older prefix for the recipient.
  auto null_sender = Post("/internal/v1/mail/ingest",
                          {{"Authorization", bearer},
                           {"X-Zolmer-Envelope-From", ""},
                           {"X-Wobal-Envelope-To", "box@mail.example.test"}},
                          "Subject: bounce\r\n\r\nreturned\r\n");
  ASSERT_EQ(null_sender.status, 202) << null_sender.body;

  auto messages = service_->Messages(ctx_, box.id, 10, Owner("acct_1")).value();
  ASSERT_EQ(messages.size(), 2u);
  const tempmail::Message* first = nullptr;
  const tempmail::Message* second = nullptr;
  // Sorting the two messages by id avoids relying on the listing's order. If neither or both
  // matched, one pointer would stay null and an assertion below would stop the test. The pointers
  // refer into the vector, so it must stay alive and unchanged.
  for (const auto& m : messages) (m.id == id ? first : second) = &m;
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // The header was sent with a blank on either side, so this also shows that the sender is trimmed
  // before it is stored.
  EXPECT_EQ(first->envelope_sender, "sender@sender.test");
  EXPECT_EQ(first->envelope_recipient, "box@mail.example.test");
  EXPECT_EQ(first->subject, "Your code");
  EXPECT_EQ(first->VerificationCode(), "482913");
  EXPECT_EQ(first->Links(), std::vector<std::string>{"https://app.example.test/verify?c=1"});
  EXPECT_EQ(first->size_bytes, static_cast<std::int64_t>(raw.size()));
  EXPECT_EQ(second->envelope_sender, "");
  EXPECT_EQ(second->subject, "bounce");

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
  };
  // The wrong token has the valid length of 32, so only its content is at fault. The oversized
  // message is 16 bytes of header and blank line, 300 of text and 2 of line end: 318 against a
  // limit of 200.
  const std::vector<Case> refusals = {
      {"wrong token",
       {{"Authorization", "Bearer " + std::string(32, 'x')},
        {"X-Zolmer-Envelope-To", "box@mail.example.test"}},
       raw,
       401},
      {"no recipient", {{"Authorization", bearer}}, raw, 400},
      {"over the plan's message size",
       {{"Authorization", bearer}, {"X-Zolmer-Envelope-To", "small@mail.example.test"}},
       "Subject: big\r\n\r\n" + std::string(300, 'b') + "\r\n",
       413},
      {"unknown mailbox",
       {{"Authorization", bearer}, {"X-Zolmer-Envelope-To", "nobody@mail.example.test"}},
       raw,
       404},
  };
  for (const auto& tc : refusals) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Post("/internal/v1/mail/ingest", tc.headers, tc.body).status, tc.status);
  }
  // The plan takes one message an hour.
  const std::vector<std::pair<std::string, std::string>> to_small = {
      {"Authorization", bearer}, {"X-Zolmer-Envelope-To", "small@mail.example.test"}};
  // The fake clock stands still between the two posts, so both fall within the same hour. The
  // first still gets 202, which shows that the oversized message refused above did not count.
  EXPECT_EQ(Post("/internal/v1/mail/ingest", to_small, "Subject: 1\r\n\r\nx\r\n").status, 202);
  EXPECT_EQ(Post("/internal/v1/mail/ingest", to_small, "Subject: 2\r\n\r\nx\r\n").status, 429);
  // A body over the bridge's limit is refused before the handler.
  EXPECT_EQ(Post("/internal/v1/mail/ingest",
                 {{"Authorization", bearer}, {"X-Zolmer-Envelope-To", "box@mail.example.test"}},
                 std::string(10485761, 'x'))
                .status,
            413);
  // Still the two messages stored at the start: the refused posts left nothing in this mailbox,
  // and the one accepted since went to "small".
  EXPECT_EQ(service_->Messages(ctx_, box.id, 10, Owner("acct_1")).value().size(), 2u);

  // An expired mailbox is no longer found.
  clock_.Advance(std::chrono::hours(2));
  EXPECT_EQ(
      Post("/internal/v1/mail/ingest",
           {{"Authorization", bearer}, {"X-Zolmer-Envelope-To", "box@mail.example.test"}}, raw)
          .status,
      404);
}

TEST_F(MailBridgeServiceTest, NoRoutesWithoutALongEnoughToken) {
  // The console and the caller use the same 31-character token, so a mismatch cannot explain the
  // refusal. The expected 405 differs from the handler's 401 because no mail route was registered.
  StartConsole(kToken.substr(1));
  Create("box");
  auto reply = Post("/internal/v1/mail/admit", {{"Authorization", "Bearer " + kToken.substr(1)},
                                                {"X-Zolmer-Envelope-To", "box@mail.example.test"}});
  EXPECT_EQ(reply.status, 405) << reply.body;
}

}  // namespace
}  // namespace zolmer::control
