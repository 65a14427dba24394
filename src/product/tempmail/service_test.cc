/*
 * Runs the temporary mail service against an in-memory repository, with the clock, random source,
 * plan lookup, auditor and observer replaced by controllable ones, so times, ids and failures are
 * predictable. The fixture builds the service first and attaches the hooks afterwards; tests then
 * change its plans, error switches or clock, and the callbacks pick the change up on the next
 * call. Results are checked along with the side effects: limits passed to the repository, number
 * of random draws, audit events and outcome labels. Two tests work without the fixture, for
 * building a service and for parsing addresses.
 */
#include "product/tempmail/service.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/clock.h"
#include "product/tempmail/memory_repository.h"

namespace zolmer::product::tempmail {
namespace {

namespace ent = platform::entitlements;
using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Expected creation, receipt and expiry times are computed from this instant, which is where the
// fake clock starts.
const base::Time kStart = base::Time::Date(2026, 6, 1, 9, 30);
// An error from outside the service's own set. It has to reach the caller unchanged and be
// labelled "error" rather than with a specific outcome.
const base::Error kStoreDown = base::Error::New("store down");

// Puts one grant on an empty snapshot, so a feature or quota left out of the maps is absent from
// the plan. The tests use such gaps to check what a missing entitlement refuses.
ent::Snapshot Plan(std::map<std::string, bool> features, std::map<std::string, std::int64_t> q) {
  return ent::Snapshot{}.WithGrant(features, q);
}

// The plan for accounts without an entry in plans_. Several tests sit right on its numbers: 86400
// seconds is the longest lifetime accepted, 1048576 bytes the largest message, and ten active
// mailboxes is the ceiling a test has to stay under. Changing a value here means changing those
// boundary cases too.
ent::Snapshot FullPlan() {
  return Plan({{"mail.custom_local_part", true}, {"mail.workspace_visibility", true}},
              {{"mail.active_mailboxes", 10},
               {"mail.max_lifetime_seconds", 86400},
               {"mail.messages_per_hour", 100},
               {"mail.max_message_bytes", 1048576},
               {"mail.storage_bytes", 10 << 20}});
}

// The real in-memory repository, with the limits it was asked for written down.
class RecordingRepository : public MemoryRepository {
 public:
  // Notes the limit before delegating, so a test sees the value after the service has clamped it,
  // while the listing itself still comes from the real implementation.
  base::Result<std::vector<tempmail::Mailbox>> ActiveMailboxes(const base::Context& ctx,
                                                               std::string_view account,
                                                               base::Time now, int limit) override {
    last_limit = limit;
    return MemoryRepository::ActiveMailboxes(ctx, account, now, limit);
  }
  base::Result<int> Expire(const base::Context& ctx, base::Time now, int limit) override {
    last_limit = limit;
    return MemoryRepository::Expire(ctx, now, limit);
  }
  // Starts at a value the tests do not expect, so a call that does not reach the repository cannot
  // pass for one with the right limit.
  int last_limit = -1;
};

// One object plays both hooks, and the two lists stay separate: events holds audit records,
// outcomes holds "operation:label" strings. Both keep call order, which the tests compare.
class Recorder : public Auditor, public Observer {
 public:
  void Record(const base::Context&, const AuditEvent& e) override { events.push_back(e); }
  void TemporaryMail(std::string_view op, std::string_view outcome) override {
    outcomes.push_back(std::string(op) + ":" + std::string(outcome));
  }
  std::vector<AuditEvent> events;
  std::vector<std::string> outcomes;
};

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() : clock_(kStart) {
    repo_ = std::make_shared<RecordingRepository>();
    // The lambda reads the fixture's fields at call time, so a test may set resolver_error_ or add
    // to plans_ after the service exists. The error wins over any plan.
    auto resolver = std::make_shared<EntitlementResolverFunc>(
        [this](const base::Context&, std::string_view account) -> base::Result<ent::Snapshot> {
          if (resolver_error_) return base::Fail(*resolver_error_);
          auto it = plans_.find(std::string(account));
          return it == plans_.end() ? FullPlan() : it->second;
        });
    // One text with two domains in mixed case. The first becomes the primary domain, so mailboxes
    // created without a domain end in "@mail.example.com".
    auto s = NewService(repo_, resolver, {"Mail.Example.com, other.example.org"});
    EXPECT_TRUE(s.has_value());
    svc_ = std::move(*s);
    svc_->now = clock_.AsClock();
    svc_->random = [this](std::size_t n) -> base::Result<std::string> {
      ++draws_;
      if (random_error_) return base::Fail(*random_error_);
      // Ten bytes is the size drawn for a generated local part, so fixing just that size makes
      // addresses collide while mailbox ids keep changing. The counter is left alone here, but the
      // draw has already been counted.
      if (n == 10 && fixed_local_) return std::string(10, 'L');
      std::string out(n, '\0');
      // Consecutive byte values make each draw differ from the one before. The value wraps after
      // 256 bytes, so uniqueness holds for a limited number of draws.
      for (auto& c : out) c = static_cast<char>(counter_++);
      return out;
    };
    // recorder_ is declared after svc_, yet it is ready here because member initialisers finish
    // before the constructor body runs.
    svc_->auditor = recorder_;
    svc_->observer = recorder_;
  }

  // The identity id comes from id and decides ownership, so two calls with the same id and account
  // describe the same creator even when the role differs.
  static Principal Person(std::string role, std::string id, std::string account = "acct_1") {
    return Principal{"idn_" + id, "", account, id + "@example.com", role, 1};
  }

  // Creates with a one-hour lifetime on the primary domain. A failure is reported without stopping
  // the test, and an empty mailbox is returned, so later checks may fail as a consequence of the
  // first one.
  tempmail::Mailbox MustCreate(const Principal& p, std::string_view local = "",
                               std::string_view visibility = "") {
    auto m = svc_->CreateMailboxOn(ctx_, local, "", hours(1), p, visibility);
    EXPECT_TRUE(m.has_value()) << m.error().message();
    return m.value_or(tempmail::Mailbox{});
  }

  base::FakeClock clock_;
  std::shared_ptr<RecordingRepository> repo_;
  std::unique_ptr<Service> svc_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::map<std::string, ent::Snapshot> plans_;
  std::optional<base::Error> resolver_error_, random_error_;
  bool fixed_local_ = false;
  int counter_ = 0, draws_ = 0;
  // The actor is left empty so that audit events keep the actor the service gives them, while the
  // IP is copied into each event.
  CallContext ctx_ = WithAuditMetadata(base::Context::Background(), "", "203.0.113.7");
};

TEST(NewService, Domains) {
  auto repo = NewMemoryRepository();
  auto res = std::make_shared<EntitlementResolverFunc>(
      [](const base::Context&, std::string_view) -> base::Result<ent::Snapshot> {
        return FullPlan();
      });
  // Blanks, case, empty entries and repeats are all mixed in. The five texts between commas that
  // are not empty reduce to b.example.com and a.example.com, in order of first appearance, and the
  // first is the primary.
  auto s =
      NewService(repo, res, {" B.example.com ,a.example.com", "", "b.example.com,,A.EXAMPLE.COM"});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->domains, (std::vector<std::string>{"b.example.com", "a.example.com"}));
  EXPECT_EQ((*s)->domain, "b.example.com");
  EXPECT_TRUE((*s)->Serves(" A.Example.COM "));
  EXPECT_FALSE((*s)->Serves("c.example.com"));

  // In turn: no texts at all, a text with nothing between its commas, a valid domain followed by
  // one with a single label, and a name of 254 characters. One bad entry rejects the whole list,
  // even next to a good one.
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {}, {" , "}, {"a.example.com,localhost"}, {std::string(250, 'a') + ".com"}}) {
    auto r = NewService(repo, res, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kInvalidMailDomain));
  }
  auto missing = NewService(nullptr, res, {"a.example.com"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "temporary mail: repository and entitlements are required");
  EXPECT_TRUE(NewService(nullptr, nullptr, {"bad"}).error().Is(kInvalidMailDomain))
      << "domains are checked first";

  // A service built without NewService has an empty domains list and falls back to its single
  // domain field.
  Service bare;
  bare.domain = "solo.example.com";
  EXPECT_EQ(bare.ReceivingDomains(), (std::vector<std::string>{"solo.example.com"}));
  EXPECT_TRUE(bare.Serves("SOLO.example.com"));
}

TEST_F(ServiceTest, PermissionTable) {
  const auto owner = Person("owner", "owner"), admin = Person("admin", "admin"),
             member = Person("member", "member"), creator = Person("member", "creator"),
             stranger = Person("viewer", "viewer");
  const auto priv = MustCreate(creator);
  const auto shared = MustCreate(creator, "", "workspace");

  auto create = svc_->CreateMailboxOn(ctx_, "", "", hours(1), stranger, "");
  EXPECT_TRUE(create.error().Is(kMailAccessDenied));
  for (const auto& p : {owner, admin, member})
    EXPECT_TRUE(svc_->CreateMailboxOn(ctx_, "", "", hours(1), p, "").has_value()) << p.role;

  // An unset want means the read must succeed. Another person's private mailbox gives
  // kMailboxNotFound even to an owner, which hides that it exists, whereas a viewer is refused by
  // role with kMailAccessDenied.
  struct Read {
    Principal who;
    std::string id;
    std::optional<base::Error> want;
  } reads[] = {
      {creator, priv.id, std::nullopt},   {member, priv.id, kMailboxNotFound},
      {owner, priv.id, kMailboxNotFound}, {member, shared.id, std::nullopt},
      {admin, shared.id, std::nullopt},   {stranger, shared.id, kMailAccessDenied},
  };
  for (const auto& r : reads) {
    auto got = svc_->Mailbox(ctx_, r.id, r.who);
    if (!r.want) {
      ASSERT_TRUE(got.has_value()) << r.who.email << " " << got.error().message();
      EXPECT_TRUE(got->deliverable);
    } else {
      ASSERT_FALSE(got.has_value()) << r.who.email;
      EXPECT_TRUE(got.error().Is(*r.want)) << r.who.email << " " << got.error().message();
    }
  }

  // Being able to read a shared mailbox does not allow a member to delete it; an admin may.
  // Further down, an owner deletes a member's private mailbox that the read table would not let
  // them see, and the repeated delete finds nothing.
  EXPECT_TRUE(svc_->DeleteMailbox(ctx_, shared.id, member).error().Is(kMailAccessDenied));
  EXPECT_TRUE(svc_->DeleteMailbox(ctx_, shared.id, admin).has_value());
  EXPECT_TRUE(svc_->DeleteMailbox(ctx_, priv.id, creator).has_value());
  const auto another = MustCreate(member);
  EXPECT_TRUE(svc_->DeleteMailbox(ctx_, another.id, owner).has_value());
  EXPECT_TRUE(svc_->DeleteMailbox(ctx_, another.id, owner).error().Is(kMailboxNotFound));
  // A creator keeps the right to delete whatever the role says.
  const auto own = MustCreate(member);
  // The identity and account match the creator while the email is empty and the role is viewer, so
  // the right must come from ownership alone.
  EXPECT_TRUE(
      svc_->DeleteMailbox(ctx_, own.id, Principal{"idn_member", "", "acct_1", "", "viewer", 0})
          .has_value());
}

// Cases with two faults fix the order of the checks, because the error shows which one ran first.
// A zero lifetime on an unserved domain gives the lifetime error, and "a.b" on an unserved domain
// gives the domain error. "a.b" on a plan without custom local parts gives kMailAccessDenied, so
// the feature is checked before the pattern.
TEST_F(ServiceTest, CreationChecksInOrder) {
  const auto p = Person("owner", "o");
  // Allows exactly the one hour most cases ask for but has no features, so a refusal comes from
  // the missing feature and not from the lifetime.
  plans_["acct_basic"] =
      Plan({}, {{"mail.active_mailboxes", 5}, {"mail.max_lifetime_seconds", 3600}});
  plans_["acct_nolife"] = Plan({{"mail.custom_local_part", true}}, {{"mail.active_mailboxes", 5}});
  const auto basic = Person("owner", "b", "acct_basic");
  // The first entry must match "team-inbox" after trimming and lower-casing. The other two are not
  // valid local parts, one too short and one with a dot, and are ignored.
  svc_->ReserveLocalParts({" Team-Inbox ", "x", "bad.part"});
  // The cases share one service and run in order: "taken, no retry" needs the address that
  // "accepted" has just created. An unset want means success.
  struct Case {
    std::string name;
    Principal who;
    std::string local, domain;
    base::Duration life;
    std::string visibility;
    std::optional<base::Error> want;
  } cases[] = {
      {"both ids", Principal{"idn_x", "sa_x", "acct_1", "x@example.com", "owner", 0}, "", "",
       hours(1), "", kMailAccessDenied},
      {"no ids", Principal{"", "", "acct_1", "x@example.com", "owner", 0}, "", "", hours(1), "",
       kMailAccessDenied},
      {"no workspace", Person("owner", "o", ""), "", "", hours(1), "", kMailAccessDenied},
      {"zero lifetime", p, "", "", {}, "", kInvalidMailboxLifetime},
      {"negative lifetime", p, "", "", -seconds(1), "", kInvalidMailboxLifetime},
      {"lifetime at max", p, "", "", seconds(86400), "", std::nullopt},
      {"lifetime over max", p, "", "", seconds(86400) + nanoseconds(1), "",
       kInvalidMailboxLifetime},
      {"plan without max", Person("owner", "n", "acct_nolife"), "", "", hours(1), "",
       kInvalidMailboxLifetime},
      {"lifetime before domain", p, "", "nope.example.com", {}, "", kInvalidMailboxLifetime},
      {"public visibility", p, "", "nope.example.com", hours(1), "public", kMailAccessDenied},
      {"workspace without feature", basic, "", "", hours(1), "workspace", kMailAccessDenied},
      {"domain before local part", p, "a.b", "nope.example.com", hours(1), "", kInvalidMailDomain},
      {"custom without feature", basic, "a.b", "", hours(1), "", kMailAccessDenied},
      {"too short", p, "ab", "", hours(1), "", kInvalidLocalPart},
      {"dot", p, "a.b", "", hours(1), "", kInvalidLocalPart},
      {"built-in reserved", p, " Support ", "", hours(1), "", kLocalPartReserved},
      {"configured reserved", p, "team-inbox", "", hours(1), "", kLocalPartReserved},
      {"accepted", p, "a-b", " OTHER.example.org ", hours(1), "workspace", std::nullopt},
      {"taken, no retry", p, "a-b", "other.example.org", hours(1), "", kAddressReserved},
      {"resolver error", Person("owner", "e", "acct_err"), "", "", hours(1), "", kStoreDown},
  };
  for (const auto& c : cases) {
    // Case names act as switches here and in the draw check below. Renaming "taken, no retry"
    // would silently drop its check, so change the name in both places.
    resolver_error_ = c.name == "resolver error" ? std::optional(kStoreDown) : std::nullopt;
    const int draws = draws_;
    auto got = svc_->CreateMailboxOn(ctx_, c.local, c.domain, c.life, c.who, c.visibility);
    if (!c.want) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().Is(*c.want)) << c.name << ": " << got.error().message();
      // A chosen local part is not random, so trying again could not help. One draw for the id
      // shows the service gave up after the first attempt.
      if (c.name == "taken, no retry") {
        EXPECT_EQ(draws_ - draws, 1) << "only the mailbox id";
      }
    }
  }
  resolver_error_.reset();
  auto m = svc_->CreateMailboxOn(ctx_, "", "", hours(2), p, "");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_TRUE(m->local_part.starts_with("box-"));
  // The four characters of "box-" and sixteen more: ten random bytes are 80 bits, at five bits per
  // character.
  EXPECT_EQ(m->local_part.size(), 20u);
  EXPECT_EQ(m->id.size(), 30u);
  EXPECT_EQ(m->address, m->local_part + "@mail.example.com");
  EXPECT_EQ(m->visibility, "private");
  EXPECT_EQ(m->created_at, kStart);
  EXPECT_EQ(m->expires_at, kStart + hours(2));
  EXPECT_EQ(m->creator_identity_id, "idn_o");
  // The set is the base32 alphabet in lower case plus the prefix's underscore, so the digits 0, 1,
  // 8 and 9 would fail.
  EXPECT_EQ(m->id.find_first_not_of("mbx_abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
}

TEST_F(ServiceTest, RandomCollisions) {
  const auto p = Person("owner", "o");
  fixed_local_ = true;
  const auto first = MustCreate(p);
  // 'L' is 0x4C, or 01001100 in bits. Five such bytes cut into groups of five bits give 9, 17, 6,
  // 4, 24, 19, 2, 12, which is "jrgeytcm"; ten bytes give it twice.
  EXPECT_EQ(first.local_part, "box-jrgeytcmjrgeytcm");
  // Drops the draws made for the first mailbox, so the count below covers the colliding call
  // alone.
  draws_ = 0;
  auto again = svc_->CreateMailboxOn(ctx_, "", "", hours(1), p, "");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(kAddressReserved));
  EXPECT_EQ(draws_, 12) << "six attempts, each a new local part and a new id";
  EXPECT_EQ(recorder_->outcomes.back(), "mailbox_create:address_taken");

  fixed_local_ = false;
  // A failing random source ends the call with its own error instead of using up the attempts.
  random_error_ = base::Error::New("entropy gone");
  auto failed = svc_->CreateMailboxOn(ctx_, "", "", hours(1), p, "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "entropy gone");
  EXPECT_EQ(recorder_->outcomes.back(), "mailbox_create:error");
}

TEST_F(ServiceTest, HugeLifetimeDoesNotWrap) {
  // Multiplying this many seconds by 1,000,000,000 in 64 bits would wrap to -1,000,000,000
  // nanoseconds, a limit of minus one second that refuses every lifetime. Creation succeeds only
  // if the conversion is capped.
  plans_["acct_long"] =
      Plan({}, {{"mail.active_mailboxes", 5},
                {"mail.max_lifetime_seconds", std::numeric_limits<std::int64_t>::max()}});
  const auto p = Person("owner", "l", "acct_long");
  auto m = svc_->CreateMailboxOn(ctx_, "", "", base::Duration::max(), p, "");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_GT(m->expires_at, kStart);
  // The sum must be exact as well as positive: adding the longest duration to the start may
  // neither wrap nor be shortened.
  EXPECT_EQ(m->expires_at - kStart, base::Duration::max());
}

TEST_F(ServiceTest, ReadsOfExpiredAndListing) {
  const auto p = Person("member", "m"), other = Person("member", "n");
  const auto a = MustCreate(p);
  clock_.Advance(seconds(1));
  const auto b = MustCreate(p, "", "workspace");
  clock_.Advance(seconds(1));
  // Created at the same instant as long_life below but absent from the listing, which leaves three
  // mailboxes for p.
  MustCreate(other);  // private to another member
  auto long_life = svc_->CreateMailboxOn(ctx_, "", "", hours(3), p, "");
  ASSERT_TRUE(long_life.has_value());

  // Zero, negative and oversized limits all reach the repository as 100. The newest visible
  // mailbox comes first, which is long_life, created two seconds after a.
  for (int limit : {0, -5, 500}) {
    auto list = svc_->ListMailboxes(ctx_, p, limit);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(repo_->last_limit, 100) << limit;
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].id, long_life->id);
    EXPECT_TRUE((*list)[0].deliverable);
  }
  // The clock now stands at 3602 seconds. The mailbox a ended at 3600 and b at 3601, while
  // long_life, with three hours, goes on.
  clock_.Advance(hours(1));
  auto expired = svc_->Mailbox(ctx_, a.id, p);
  EXPECT_TRUE(expired.error().Is(kMailboxExpired));
  EXPECT_TRUE(svc_->Messages(ctx_, b.id, 10, p).error().Is(kMailboxExpired));
  auto list = svc_->ListMailboxes(ctx_, p, 10);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, long_life->id);
  // The same identity in another account gets "not found" rather than "expired", so a mailbox's
  // state does not leak across workspaces.
  EXPECT_TRUE(
      svc_->Mailbox(ctx_, a.id, Person("owner", "m", "acct_2")).error().Is(kMailboxNotFound));
  // Expired mailboxes may still be deleted.
  EXPECT_TRUE(svc_->DeleteMailbox(ctx_, a.id, p).has_value());
  EXPECT_TRUE(svc_->Mailbox(ctx_, a.id, p).error().Is(kMailboxNotFound));

  // Zero and oversized limits become 1000 here, a higher cap than the 100 used for listings.
  for (int limit : {0, 5000}) {
    EXPECT_TRUE(svc_->Expire(ctx_, limit).has_value());
    EXPECT_EQ(repo_->last_limit, 1000);
  }
}

// Expired mailboxes keep their records, and a workspace soon has more of them than a list holds:
// they must not push the mailboxes still in use out of it.
TEST_F(ServiceTest, ListingKeepsOlderActiveMailboxesBehindManyExpiredOnes) {
  const auto p = Person("member", "m");
  auto kept = svc_->CreateMailboxOn(ctx_, "", "", hours(24), p, "");
  ASSERT_TRUE(kept.has_value());
  // Each mailbox lasts one second and is over when the clock next moves, since expiry is
  // exclusive. At most two are active at once, well under the quota of ten, while 120 expired
  // records exceed the 100 a list may hold.
  for (int i = 0; i < 120; ++i) {
    clock_.Advance(seconds(1));
    ASSERT_TRUE(svc_->CreateMailboxOn(ctx_, "", "", seconds(1), p, "").has_value()) << i;
  }
  clock_.Advance(seconds(1));
  auto list = svc_->ListMailboxes(ctx_, p, 100);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, kept->id);
}

TEST_F(ServiceTest, AdmitSizesAndRecipients) {
  const auto box = MustCreate(Person("owner", "o"), "signup-test");
  // Size 0 means unknown and passes, 1048576 is exactly the plan's limit, and a negative size
  // counts as too large. An unserved domain, a short local part, an unknown mailbox and plain
  // nonsense all give the same kMailboxNotFound.
  struct Case {
    std::string recipient;
    std::int64_t size;
    std::optional<base::Error> want;
  } cases[] = {
      {"signup-test@mail.example.com", 0, std::nullopt},
      {"signup-test@mail.example.com", 1048576, std::nullopt},
      {"signup-test@mail.example.com", 1048577, kMessageTooLarge},
      {"signup-test@mail.example.com", -1, kMessageTooLarge},
      {"\"Tester\" <SignUp-Test@MAIL.example.com>", 10, std::nullopt},
      {"signup-test@unserved.example.com", 0, kMailboxNotFound},
      {"x@mail.example.com", 0, kMailboxNotFound},
      {"nobody-here@mail.example.com", 0, kMailboxNotFound},
      {"not an address", 0, kMailboxNotFound},
  };
  for (const auto& c : cases) {
    auto r = svc_->Admit(ctx_, c.recipient, c.size);
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << c.recipient << " " << c.size << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.recipient << " " << c.size;
      EXPECT_TRUE(r.error().Is(*c.want)) << c.recipient << ": " << r.error().message();
    }
  }
  resolver_error_ = kStoreDown;
  EXPECT_TRUE(svc_->Admit(ctx_, box.address, 0).error().Is(kStoreDown));
  EXPECT_EQ(recorder_->outcomes.back(), "admit:error");
  // Refers to the last table case, so that case has to remain one that ends in "not found".
  EXPECT_EQ(recorder_->outcomes[recorder_->outcomes.size() - 2], "admit:not_found");
}

TEST(Addresses, NormalizeAndEnvelopeSender) {
  // An empty normalized field means the address must be refused. The error is kInvalidLocalPart
  // even when the domain is at fault, as in "abc@localhost", and the sender form then becomes
  // empty instead of failing.
  struct Case {
    std::string in, normalized, sender;
  } cases[] = {
      {"Box-1@Mail.Example.com", "box-1@mail.example.com", "box-1@mail.example.com"},
      {"  \"Some One\" <No-Reply@Example.COM> ", "no-reply@example.com", "no-reply@example.com"},
      {"first.last@example.com", "", ""},
      {"under_score@example.com", "", ""},
      {"a+tag@example.com", "", ""},
      {"ab@example.com", "", ""},
      {"abc@localhost", "", ""},
      {"abc@@example.com", "", ""},
      {"noatsign", "", ""},
      {"<>", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto n = NormalizeAddress(c.in);
    if (c.normalized.empty()) {
      ASSERT_FALSE(n.has_value()) << c.in;
      EXPECT_TRUE(n.error().Is(kInvalidLocalPart));
    } else {
      EXPECT_EQ(n.value_or("?"), c.normalized) << c.in;
    }
    EXPECT_EQ(SafeEnvelopeSender(c.in), c.sender) << c.in;
  }
  // A one-letter local part is fine here although NormalizeAddress would refuse it: what counts is
  // a single "@" with text on both sides.
  EXPECT_EQ(RecipientDomain("a@b.example").value_or("?"), "b.example");
  for (auto bad : {"@b.example", "a@", "a@b@c", "ab"}) EXPECT_FALSE(RecipientDomain(bad)) << bad;
}

TEST_F(ServiceTest, ReceiveStoresAuditsAndReports) {
  const auto creator = Person("member", "m");
  auto created =
      svc_->CreateMailboxOn(WithAuditMetadata(base::Context::Background(), "", "198.51.100.2"),
                            "verify-me", "", hours(1), creator, "");
  ASSERT_TRUE(created.has_value());
  clock_.Advance(seconds(30));
  const std::string raw =
      "Subject: Your login code\r\nContent-Type: text/plain\r\n\r\nCode: 912384\r\n";
  // This context names an actor, unlike ctx_. Nobody is signed in when mail arrives, so the audit
  // event takes "mail-edge" from the context.
  auto ingest = WithAuditMetadata(base::Context::Background(), "mail-edge", "192.0.2.10");
  auto m = svc_->Receive(ingest, "First.Last@sender.example", "<Verify-Me@mail.example.com>", raw);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_TRUE(m->id.starts_with("msg_"));
  EXPECT_EQ(m->mailbox_id, created->id);
  // "First.Last" has a dot, which the mailbox pattern does not allow, so the sender is stored as
  // empty while the message is still accepted.
  EXPECT_EQ(m->envelope_sender, "");
  EXPECT_EQ(m->envelope_recipient, "verify-me@mail.example.com");
  EXPECT_EQ(m->subject, "Your login code");
  EXPECT_EQ(m->text_body, "Code: 912384");
  // The size counts the whole raw message, headers included, although text_body has lost its final
  // line break.
  EXPECT_EQ(m->size_bytes, static_cast<std::int64_t>(raw.size()));
  EXPECT_EQ(m->received_at, kStart + seconds(30));
  // The message ends with its mailbox, not a fixed time after it was received.
  EXPECT_EQ(m->expires_at, created->expires_at);
  EXPECT_EQ(m->VerificationCode(), "912384");

  auto list = svc_->Messages(ctx_, created->id, 0, creator);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], *m);

  ASSERT_EQ(recorder_->events.size(), 2u);
  EXPECT_EQ(recorder_->events[0], (AuditEvent{"acct_1", "m@example.com", "198.51.100.2",
                                              "mailbox.create", created->id, "private", kStart}));
  EXPECT_EQ(recorder_->events[1],
            (AuditEvent{"acct_1", "mail-edge", "192.0.2.10", "mail.message_receive", created->id,
                        "", kStart + seconds(30)}));

  auto bad = svc_->Receive(ctx_, "", created->address, "no header colon\r\n\r\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(kMalformedMessage));
  // One byte over the limit and with no header at all. Getting kMessageTooLarge shows that size is
  // checked before parsing.
  auto big = svc_->Receive(ctx_, "", created->address, std::string(1048577, 'x'));
  EXPECT_TRUE(big.error().Is(kMessageTooLarge));
  ASSERT_TRUE(svc_->DeleteMailbox(ctx_, created->id, creator).has_value());
  EXPECT_TRUE(svc_->Receive(ctx_, "", created->address, raw).error().Is(kMailboxNotFound));
  // The refused receive just above left no audit event, so the deletion is still the latest one.
  EXPECT_EQ(recorder_->events.back().action, "mailbox.delete");
  EXPECT_EQ(recorder_->events.back().ip, "203.0.113.7");
  // Refused receives do appear here, each with its own label. The successful Messages call does
  // not, as it reports no outcome.
  EXPECT_EQ(recorder_->outcomes,
            (std::vector<std::string>{"mailbox_create:success", "receive:success",
                                      "receive:malformed", "receive:too_large",
                                      "mailbox_delete:success", "receive:not_found"}));
}

// The fixture keeps its own pointer to the recorder, so the empty lists show that nothing was sent
// to it once both hooks were removed.
TEST_F(ServiceTest, HooksAreOptional) {
  svc_->auditor = nullptr;
  svc_->observer = nullptr;
  const auto m = MustCreate(Person("owner", "o"));
  EXPECT_TRUE(svc_->DeleteMailbox(ctx_, m.id, Person("owner", "o")).has_value());
  EXPECT_TRUE(recorder_->events.empty());
  EXPECT_TRUE(recorder_->outcomes.empty());
}

}  // namespace
}  // namespace zolmer::product::tempmail
