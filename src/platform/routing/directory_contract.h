/*
 * Drives a Directory through its interface alone, on a new instance for each test. The fixture
 * fixes one base time, t0_; lease builders and At() count from it, so a test can move time forward
 * by passing a later now instead of waiting. Tests that depend on expiry branch on OwnClock() and
 * wait in real time for stores that judge it themselves. ExpectLease hides the same difference
 * when leases are compared. A new TYPED_TEST_P must also be named in the registration list at the
 * end, or GoogleTest reports it as unregistered.
 */
#pragma once

// The behaviour every Directory must show, as a typed test suite. A store's test plugs its
// implementation in with a factory type whose static New() returns a fresh, empty directory:
//
//   struct MyDirectory {
//     static std::shared_ptr<zolmer::platform::routing::Directory> New();
//   };
//   // inside namespace zolmer::platform::routing, where the suite lives:
//   INSTANTIATE_TYPED_TEST_SUITE_P(My, DirectoryContract, ::testing::Types<MyDirectory>);
//
// Times are taken around the real clock and renewals stay 20 to 60 seconds ahead of it, so a
// store that checks expiries against its own clock passes too. Such a store (a database that
// judges expiry by its clock and measures a lease's length from it) says so with
//
//     static constexpr bool kOwnClock = true;
//
// in its factory: the cases then let short leases expire in real time instead of passing a later
// time, and compare the expiries it reports within the few seconds a length measured from another
// clock may differ. Times are whole microseconds.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/routing/directory.h"

namespace zolmer::platform::routing {

template <typename Factory>
class DirectoryContract : public ::testing::Test {
 protected:
  using Seconds = std::chrono::seconds;

  // Truncating to whole microseconds lets a store that keeps no finer time give back the same
  // expiry, which the exact comparison in ExpectLease needs.
  DirectoryContract()
      : dir_(Factory::New()), t0_(base::Now().Truncate(std::chrono::microseconds(1))) {}

  static constexpr bool OwnClock() {
    // The requires-expression makes a factory without kOwnClock count as false. It has to be if
    // constexpr: the discarded branch is not instantiated, so the missing member is no compile
    // error.
    if constexpr (requires { Factory::kOwnClock; }) {
      return Factory::kOwnClock;
    } else {
      return false;
    }
  }

  // Leases are equal; a store on its own clock may report an expiry a few seconds off, since it
  // measures the length from its clock rather than from the time passed.
  template <typename L>
  static void ExpectLease(const std::optional<L>& got, const L& want) {
    // Guards the dereferences below. A failed ASSERT returns from this helper only, so the calling
    // test carries on after it.
    ASSERT_TRUE(got.has_value());
    if (!OwnClock()) {
      EXPECT_EQ(*got, want);
      return;
    }
    // Copying the wanted expiry into the result takes that one field out of the comparison, while
    // the others must still match exactly.
    L same = *got;
    same.expires_at = want.expires_at;
    EXPECT_EQ(same, want);
    // For a wanted expiry of t0_ + 20 s, anything from t0_ + 15 s to t0_ + 35 s passes, both ends
    // included.
    EXPECT_GE(got->expires_at, want.expires_at - std::chrono::seconds(5));
    EXPECT_LE(got->expires_at, want.expires_at + std::chrono::seconds(15));
  }

  // A lease of one second from the real clock, with the time to claim it at.
  template <typename L>
  static std::pair<L, base::Time> Short(L lease) {
    // Reads the clock afresh instead of using t0_, because by the time of the call part of a
    // second counted from t0_ may already have gone by.
    const base::Time now = base::Now().Truncate(std::chrono::microseconds(1));
    lease.expires_at = now + Seconds(1);
    return {lease, now};
  }

  // Waits (in real time, at most 10 s) until lookup() finds nothing; false when it still does.
  template <typename Lookup>
  static bool AwaitExpiry(Lookup lookup) {
    // The steady clock keeps a change of the system time from stretching or cutting the ten
    // seconds.
    const auto deadline = std::chrono::steady_clock::now() + Seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // The callable returns true while the lease is still found, so the first false ends the
      // wait; otherwise it is polled again after 50 ms.
      if (!lookup()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Negative seconds are allowed: At(-1) serves as an expiry that has already passed at t0_.
  base::Time At(int seconds) const { return t0_ + Seconds(seconds); }

  Lease NameLease(std::string name, std::string session, std::string relay = "relay-a",
                  int expires = 20) const {
    return Lease{.name = std::move(name),
                 .relay_id = relay,
                 .internal_url = "http://" + relay + ".internal:8080",
                 .account_id = "acct-1",
                 .session_id = std::move(session),
                 .expires_at = At(expires)};
  }

  // Port 0 is only a placeholder, since ClaimTCP picks the port. A test that compares a whole
  // lease must first set the assigned port in the one it expects.
  TCPLease PortLease(std::string name, std::string session, std::string relay = "relay-a",
                     int expires = 20) const {
    return TCPLease{.port = 0,
                    .name = std::move(name),
                    .relay_id = relay,
                    .internal_url = "http://" + relay + ".internal:8080",
                    .account_id = "acct-1",
                    .session_id = std::move(session),
                    .expires_at = At(expires)};
  }

  // Keeps a failed lookup apart from an absent lease: a storage error marks the test as failed,
  // and only then reads as nothing found. The streamed message is evaluated only on failure, so
  // error() is not called on a good result.
  std::optional<Lease> Find(std::string_view name, base::Time now) {
    auto got = dir_->Lookup(name, now);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? *got : std::nullopt;
  }

  std::optional<TCPLease> FindPort(int port, base::Time now) {
    auto got = dir_->LookupTCP(port, now);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? *got : std::nullopt;
  }

  // GoogleTest builds a new fixture object for each test, so tests can reuse names and ports
  // without seeing each other's leases.
  std::shared_ptr<Directory> dir_;
  // Taken once per test and never moved. The real clock runs ahead of it while a test waits, so
  // expiries for stores on their own clock need to leave room for that.
  base::Time t0_;
};

// The test bodies below become members of class templates derived from the fixture, so its members
// are dependent names and have to be reached through this->.
TYPED_TEST_SUITE_P(DirectoryContract);

TYPED_TEST_P(DirectoryContract, ClaimRefusesIncompleteOrExpiredLeases) {
  auto& dir = *this->dir_;
  const Lease ok = this->NameLease("web", "s1");
  // Each copy differs from a valid lease in one field only, so a refusal can be put down to that
  // field.
  std::vector<Lease> bad(6, ok);
  bad[0].name.clear();
  bad[1].relay_id.clear();
  bad[2].internal_url.clear();
  bad[3].session_id.clear();
  // An expiry equal to now is already too late, because a live lease must expire strictly after
  // it.
  bad[4].expires_at = this->t0_;
  bad[5].expires_at = this->At(-1);
  for (const auto& lease : bad) {
    auto got = dir.Claim(lease, this->t0_);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(kLeaseUnavailable)) << got.error().message();
  }
  // A refused claim must leave nothing behind under the name.
  EXPECT_FALSE(this->Find("web", this->t0_).has_value());

  Lease no_account = ok;
  // The account id is the one text field that may be empty, and the empty value must come back
  // unchanged.
  no_account.account_id.clear();
  auto got = dir.Claim(no_account, this->t0_);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->held);
  this->ExpectLease(std::optional<Lease>(got->lease), no_account);
}

TYPED_TEST_P(DirectoryContract, LowestSessionWinsWhicheverClaimsFirst) {
  auto& dir = *this->dir_;
  // The larger session id first: the smaller one takes the name over.
  const Lease late = this->NameLease("one", "session-b", "relay-a");
  // The claimants are on different relays, and the later call wins, so neither relay id nor
  // arrival order can explain the result.
  const Lease early = this->NameLease("one", "session-a", "relay-b");
  auto first = dir.Claim(late, this->t0_);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->held);
  auto second = dir.Claim(early, this->At(1));
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->held);
  this->ExpectLease(std::optional<Lease>(second->lease), early);
  this->ExpectLease(this->Find("one", this->At(1)), early);

  // The smaller one first: the larger one is refused and told who holds the name.
  auto a = dir.Claim(this->NameLease("two", "session-a", "relay-b"), this->t0_);
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->held);
  // The refused claim asks for an expiry of 30 while the holder has 20. Where expiries are
  // compared exactly, the checks below thus also show that a refusal does not extend the holder's
  // lease.
  auto b = dir.Claim(this->NameLease("two", "session-b", "relay-a", 30), this->At(1));
  ASSERT_TRUE(b.has_value()) << "a refused claim is not an error";
  EXPECT_FALSE(b->held);
  this->ExpectLease(std::optional<Lease>(b->lease), this->NameLease("two", "session-a", "relay-b"));
  this->ExpectLease(this->Find("two", this->At(1)), this->NameLease("two", "session-a", "relay-b"));

  // Byte-wise order, not numeric or case-folded.
  ASSERT_TRUE(dir.Claim(this->NameLease("three", "s10"), this->t0_).has_value());
  // "s10" sorts before "s9" because '1' is less than '9' at the second byte, so the holder stays
  // although 9 is the smaller number.
  auto nine = dir.Claim(this->NameLease("three", "s9"), this->t0_);
  ASSERT_TRUE(nine.has_value());
  EXPECT_FALSE(nine->held);
  // Upper-case 'S' (0x53) sorts before lower-case 's' (0x73), so "S9" displaces the live holder
  // "s10".
  auto upper = dir.Claim(this->NameLease("three", "S9"), this->t0_);
  ASSERT_TRUE(upper.has_value());
  EXPECT_TRUE(upper->held);
}

TYPED_TEST_P(DirectoryContract, HolderRefreshesItsOwnClaim) {
  auto& dir = *this->dir_;
  ASSERT_TRUE(dir.Claim(this->NameLease("web", "s1", "relay-a", 20), this->t0_).has_value());
  // The same session from another relay (the agent reconnected there) with a later expiry.
  const Lease moved = this->NameLease("web", "s1", "relay-b", 40);
  // A session never loses to itself, so its new claim replaces the whole lease, relay and URL
  // included, and not just the expiry.
  auto again = dir.Claim(moved, this->At(5));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->held);
  this->ExpectLease(std::optional<Lease>(again->lease), moved);
  // At 30 the first expiry of 20 has passed, so a store that goes by the time given finds the
  // lease only if it kept the new expiry of 40.
  this->ExpectLease(this->Find("web", this->At(30)), moved);
}

TYPED_TEST_P(DirectoryContract, ExpiredLeasesAreAbsent) {
  auto& dir = *this->dir_;
  // A store on its own clock cannot be put at an exact instant, so this branch lets a one-second
  // lease run out and returns before the boundary checks.
  if (this->OwnClock()) {
    auto [a, now] = this->Short(this->NameLease("web", "session-a", "relay-a"));
    ASSERT_TRUE(dir.Claim(a, now).has_value());
    this->ExpectLease(this->Find("web", now), a);
    EXPECT_TRUE(this->AwaitExpiry([&] { return this->Find("web", base::Now()).has_value(); }));
    EXPECT_FALSE(this->Find("other", now).has_value());
    const Lease b = this->NameLease("web", "session-b", "relay-b", 40);
    // At t0_ the first lease would still be live and "session-a" would keep the name from
    // "session-b". The claim succeeds only because the store judges expiry by its own clock and
    // not by the time passed.
    auto got = dir.Claim(b, this->t0_);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->held);
    this->ExpectLease(this->Find("web", this->At(21)), b);
    return;
  }
  const Lease a = this->NameLease("web", "session-a", "relay-a", 20);
  ASSERT_TRUE(dir.Claim(a, this->t0_).has_value());
  const base::Time end = a.expires_at;
  // Probes one nanosecond before the expiry, the expiry itself and one nanosecond after: only the
  // first finds the lease. Stores on their own clock have returned above, so plain equality will
  // do.
  EXPECT_EQ(this->Find("web", end - std::chrono::nanoseconds(1)), a);
  EXPECT_FALSE(this->Find("web", end).has_value());
  EXPECT_FALSE(this->Find("web", end + std::chrono::nanoseconds(1)).has_value());
  EXPECT_FALSE(this->Find("other", this->t0_).has_value());

  // Once expired, a session that sorts later gets the name.
  const Lease b = this->NameLease("web", "session-b", "relay-b", 40);
  // Claimed at the very instant of expiry. While the lease was live "session-a" would have kept
  // the name, so only the expiry lets "session-b" in.
  auto got = dir.Claim(b, end);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->held);
  EXPECT_EQ(this->Find("web", this->At(21)), b);
}

TYPED_TEST_P(DirectoryContract, RenewNeedsTheHolder) {
  auto& dir = *this->dir_;
  const Lease a = this->NameLease("web", "s1", "relay-a", 20);
  ASSERT_TRUE(dir.Claim(a, this->t0_).has_value());

  // The cases are a wrong relay with the right session, the right relay with a wrong session, and
  // both empty. The first element is spelled as std::pair because it fixes the list's element
  // type; the bare braces after it cannot.
  for (auto [relay, session] : {std::pair{"relay-b", "s1"}, {"relay-a", "s2"}, {"", ""}}) {
    auto renewed = dir.Renew("web", relay, session, this->At(50));
    ASSERT_TRUE(renewed.has_value());
    EXPECT_FALSE(*renewed) << relay << " " << session;
  }
  // The refused renewals asked for 50. Had one taken effect, the expiry would miss the wanted 20
  // by 30 seconds, beyond even the wider window of ExpectLease.
  this->ExpectLease(this->Find("web", this->t0_), a);
  auto missing = dir.Renew("nothing", "relay-a", "s1", this->At(50));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);

  // The same call with both ids right. The lookup at 30 then falls between the old expiry of 20
  // and the new one of 40.
  auto renewed = dir.Renew("web", "relay-a", "s1", this->At(40));
  ASSERT_TRUE(renewed.has_value());
  EXPECT_TRUE(*renewed);
  Lease moved = a;
  moved.expires_at = this->At(40);
  this->ExpectLease(this->Find("web", this->At(30)), moved);
}

TYPED_TEST_P(DirectoryContract, RenewAfterExpiryUntilSomeoneElseClaims) {
  auto& dir = *this->dir_;
  if (this->OwnClock()) {
    auto [b, now] = this->Short(this->NameLease("web", "session-b", "relay-a"));
    ASSERT_TRUE(dir.Claim(b, now));
    // Reads the clock on each call, so the same lambda serves both for waiting and for checking
    // the state at that moment.
    auto live = [&] { return this->Find("web", base::Now()).has_value(); };
    ASSERT_TRUE(this->AwaitExpiry(live));
    // Long enough for the live() check just below to see the revived lease, and short enough for
    // the second wait to end soon.
    auto late =
        dir.Renew("web", "relay-a", "session-b", base::Now() + std::chrono::milliseconds(1500));
    ASSERT_TRUE(late.has_value());
    EXPECT_TRUE(*late);
    EXPECT_TRUE(live());
    ASSERT_TRUE(this->AwaitExpiry(live));
    // Claim also returns a value when it refuses, so this assertion alone does not show who holds
    // the name; the lookup of "session-c" below does.
    ASSERT_TRUE(dir.Claim(this->NameLease("web", "session-c", "relay-b", 60), this->t0_));
    // Relay and session are those of the former holder, but the stored lease now belongs to
    // "session-c", so the renewal finds no match.
    auto stale = dir.Renew("web", "relay-a", "session-b", this->At(60));
    ASSERT_TRUE(stale.has_value());
    EXPECT_FALSE(*stale);
    auto found = this->Find("web", this->At(50));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->session_id, "session-c");
    return;
  }
  ASSERT_TRUE(dir.Claim(this->NameLease("web", "session-b", "relay-a", 20), this->t0_));
  EXPECT_FALSE(this->Find("web", this->At(25)).has_value());
  // Renew takes no current time, so it cannot refuse on account of expiry; matching ids are
  // enough. The lookup at 25, empty a moment ago, succeeds once the expiry has moved from 20 to
  // 45.
  auto late = dir.Renew("web", "relay-a", "session-b", this->At(45));
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(*late);
  EXPECT_TRUE(this->Find("web", this->At(25)).has_value());

  // Expired again and claimed by another session: the old holder can no longer renew.
  ASSERT_TRUE(dir.Claim(this->NameLease("web", "session-c", "relay-b", 60), this->At(46)));
  // The claim at 46 came after the renewed expiry of 45, so "session-c" got the name although it
  // sorts after "session-b".
  auto stale = dir.Renew("web", "relay-a", "session-b", this->At(60));
  ASSERT_TRUE(stale.has_value());
  EXPECT_FALSE(*stale);
  auto found = this->Find("web", this->At(50));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->session_id, "session-c");
}

TYPED_TEST_P(DirectoryContract, ReleaseNeedsTheHolder) {
  auto& dir = *this->dir_;
  const Lease a = this->NameLease("web", "session-a", "relay-a");
  ASSERT_TRUE(dir.Claim(a, this->t0_).has_value());
  // Releasing with a wrong relay, a wrong session or an unknown name still succeeds. The return
  // value therefore says nothing about deletion, and the lookup afterwards has to show that the
  // lease survived.
  EXPECT_TRUE(dir.Release("web", "relay-b", "session-a").has_value());
  EXPECT_TRUE(dir.Release("web", "relay-a", "session-z").has_value());
  EXPECT_TRUE(dir.Release("unknown", "relay-a", "session-a").has_value());
  this->ExpectLease(this->Find("web", this->t0_), a);

  EXPECT_TRUE(dir.Release("web", "relay-a", "session-a").has_value());
  EXPECT_FALSE(this->Find("web", this->t0_).has_value());
  // Release removes the lease rather than letting it expire: an expired one could still be renewed
  // by its holder, a released one cannot.
  auto renewed = dir.Renew("web", "relay-a", "session-a", this->At(30));
  ASSERT_TRUE(renewed.has_value());
  EXPECT_FALSE(*renewed);
  // With the name released, a session that sorts later gets it at once.
  auto z = dir.Claim(this->NameLease("web", "session-z", "relay-b"), this->t0_);
  ASSERT_TRUE(z.has_value());
  EXPECT_TRUE(z->held);
}

TYPED_TEST_P(DirectoryContract, NamesAreIndependent) {
  auto& dir = *this->dir_;
  ASSERT_TRUE(dir.Claim(this->NameLease("alpha", "s1"), this->t0_).has_value());
  auto beta = dir.Claim(this->NameLease("beta", "s2", "relay-b"), this->t0_);
  ASSERT_TRUE(beta.has_value());
  EXPECT_TRUE(beta->held);
  // Releasing one name must leave the other's lease whole, which the full comparison of "beta"
  // checks.
  ASSERT_TRUE(dir.Release("alpha", "relay-a", "s1").has_value());
  this->ExpectLease(this->Find("beta", this->t0_), this->NameLease("beta", "s2", "relay-b"));
  // Name and TCP leases live apart.
  EXPECT_FALSE(this->FindPort(1, this->t0_).has_value());
}

TYPED_TEST_P(DirectoryContract, ClaimTCPRefusesBadRanges) {
  auto& dir = *this->dir_;
  const TCPLease ok = this->PortLease("db", "s1");
  // In turn: low above high, low of 0, high past 65535, a negative low, and a range wholly past
  // the end. The last is in order and starts above 0, so only the upper limit can reject it.
  const std::pair<int, int> ranges[] = {
      {40000, 39999}, {0, 10}, {1, 65536}, {-5, 5}, {65536, 65536}};
  for (auto [low, high] : ranges) {
    auto got = dir.ClaimTCP(ok, low, high, this->t0_);
    ASSERT_FALSE(got.has_value()) << low << "-" << high;
    EXPECT_TRUE(got.error().Is(kLeaseUnavailable));
  }
  std::vector<TCPLease> bad(5, ok);
  bad[0].name.clear();
  bad[1].relay_id.clear();
  bad[2].internal_url.clear();
  bad[3].session_id.clear();
  bad[4].expires_at = this->t0_;
  for (const auto& lease : bad) {
    // The range is a good one here, so the refusal has to come from the lease.
    auto got = dir.ClaimTCP(lease, 40000, 40010, this->t0_);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(kLeaseUnavailable));
  }
  // Covers both ends as one-port ranges and then the whole span. Each range gets its own name,
  // since a repeated name would stay on the port it already has. With 1 and 65535 taken, the third
  // claim still has 2 and up to choose from.
  for (auto [low, high] : {std::pair{1, 1}, {65535, 65535}, {1, 65535}}) {
    auto got = dir.ClaimTCP(
        this->PortLease("edge-" + std::to_string(low) + "-" + std::to_string(high), "s1"), low,
        high, this->t0_);
    ASSERT_TRUE(got.has_value()) << low << "-" << high << ": " << got.error().message();
    EXPECT_TRUE(got->held);
  }
}

TYPED_TEST_P(DirectoryContract, ClaimTCPAssignsLowestFreePortUntilExhausted) {
  auto& dir = *this->dir_;
  TCPLease first = this->PortLease("db", "s1");
  first.port = 40002;  // ignored
  auto a = dir.ClaimTCP(first, 40000, 40002, this->t0_);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_TRUE(a->held);
  EXPECT_EQ(a->lease.port, 40000);
  EXPECT_EQ(a->lease.name, "db");
  EXPECT_EQ(a->lease.session_id, "s1");
  // The expected lease is the request with only the port changed from the ignored 40002 to the
  // assigned 40000.
  TCPLease want = first;
  want.port = 40000;
  this->ExpectLease(std::optional<TCPLease>(a->lease), want);

  // "cache" expires first: in ten seconds, or in one of real time for a store on its own clock.
  auto [cache, cache_now] =
      this->OwnClock() ? this->Short(this->PortLease("cache", "s2", "relay-b"))
                       : std::pair{this->PortLease("cache", "s2", "relay-b", 10), this->t0_};
  // The claim passes the time its lease was measured from: the fresh clock reading for a
  // one-second lease, t0_ otherwise.
  auto b = dir.ClaimTCP(cache, 40000, 40002, cache_now);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->lease.port, 40001);
  auto c = dir.ClaimTCP(this->PortLease("queue", "s3"), 40000, 40002, this->t0_);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->lease.port, 40002);

  // "s0" sorts before the holders "s1", "s2" and "s3" and is still refused. Session order settles
  // claims to the same name; it does not push another name off its port.
  auto full = dir.ClaimTCP(this->PortLease("more", "s0"), 40000, 40002, this->t0_);
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(full.error().Is(kLeaseUnavailable));
  EXPECT_EQ(full.error().message(), "routing: lease unavailable");

  // Another range is unaffected; an expired lease frees its port for the next claim.
  auto other = dir.ClaimTCP(this->PortLease("more", "s0"), 41000, 41000, this->t0_);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->lease.port, 41000);
  if (this->OwnClock()) {
    // Port 40001 has to run out in real time first, or the next claim would find the range full.
    ASSERT_TRUE(this->AwaitExpiry([&] { return this->FindPort(40001, base::Now()).has_value(); }));
  }
  auto reuse =
      dir.ClaimTCP(this->PortLease("late", "s9", "relay-c", 30), 40000, 40002, this->At(10));
  ASSERT_TRUE(reuse.has_value()) << reuse.error().message();
  // At 10 the "cache" lease has just reached its expiry while 40000 and 40002 last until 20, so
  // 40001 is the only free port.
  EXPECT_EQ(reuse->lease.port, 40001);
  auto found = this->FindPort(40001, this->At(11));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->name, "late");
  EXPECT_EQ(found->relay_id, "relay-c");
}

TYPED_TEST_P(DirectoryContract, ClaimTCPKeepsOrTakesOverANameOnItsPort) {
  auto& dir = *this->dir_;
  // The filler takes 40000, which puts "db" on 40001. A store that simply answered with the bottom
  // of the range would then fail the port checks below.
  ASSERT_TRUE(dir.ClaimTCP(this->PortLease("filler", "s0"), 40000, 40010, this->t0_));
  auto held = dir.ClaimTCP(this->PortLease("db", "session-b", "relay-a"), 40000, 40010, this->t0_);
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(held->lease.port, 40001);

  // A later-sorting session is refused and shown the holder.
  auto refused =
      dir.ClaimTCP(this->PortLease("db", "session-c", "relay-c"), 40000, 40010, this->At(1));
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->held);
  // The refusal carries the holder's lease, including the real port; the claimant's own request
  // has port 0.
  EXPECT_EQ(refused->lease.port, 40001);
  EXPECT_EQ(refused->lease.session_id, "session-b");

  // The holder refreshes on the same port.
  auto refresh =
      dir.ClaimTCP(this->PortLease("db", "session-b", "relay-a", 30), 40000, 40010, this->At(2));
  ASSERT_TRUE(refresh.has_value());
  EXPECT_TRUE(refresh->held);
  EXPECT_EQ(refresh->lease.port, 40001);

  // An earlier-sorting session takes over on the same port.
  auto takeover =
      dir.ClaimTCP(this->PortLease("db", "session-a", "relay-d"), 40000, 40010, this->At(3));
  ASSERT_TRUE(takeover.has_value());
  EXPECT_TRUE(takeover->held);
  EXPECT_EQ(takeover->lease.port, 40001);
  auto found = this->FindPort(40001, this->At(4));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->session_id, "session-a");
  EXPECT_EQ(found->relay_id, "relay-d");
}

TYPED_TEST_P(DirectoryContract, TCPLookupRenewRelease) {
  auto& dir = *this->dir_;
  if (this->OwnClock()) {
    auto [short_lease, now] = this->Short(this->PortLease("db", "s1", "relay-a"));
    auto got = dir.ClaimTCP(short_lease, 40000, 40000, now);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    this->ExpectLease(this->FindPort(40000, now), got->lease);
    EXPECT_FALSE(this->FindPort(40001, now).has_value());
    auto live = [&] { return this->FindPort(40000, base::Now()).has_value(); };
    ASSERT_TRUE(this->AwaitExpiry(live));
    auto wrong = dir.RenewTCP(40000, "relay-b", "s1", this->At(40));
    ASSERT_TRUE(wrong.has_value());
    EXPECT_FALSE(*wrong);
    // A renewal with the wrong relay must not bring the expired lease back to life.
    EXPECT_FALSE(live());
    auto absent = dir.RenewTCP(40001, "relay-a", "s1", this->At(40));
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(*absent);
    // Renewal works after expiry while nobody else holds the port.
    auto renewed = dir.RenewTCP(40000, "relay-a", "s1", this->At(40));
    ASSERT_TRUE(renewed.has_value());
    EXPECT_TRUE(*renewed);
    // Starts from the returned lease because that one holds the assigned port, then changes only
    // the expiry.
    TCPLease want = got->lease;
    want.expires_at = this->At(40);
    this->ExpectLease(this->FindPort(40000, this->At(30)), want);
    EXPECT_TRUE(dir.ReleaseTCP(40000, "relay-a", "s2").has_value());
    // The release named the wrong session, so the lease must still be there.
    EXPECT_TRUE(live());
    EXPECT_TRUE(dir.ReleaseTCP(40000, "relay-a", "s1").has_value());
    EXPECT_FALSE(live());
    return;
  }
  auto got = dir.ClaimTCP(this->PortLease("db", "s1", "relay-a", 20), 40000, 40000, this->t0_);
  ASSERT_TRUE(got.has_value());
  const TCPLease lease = got->lease;
  // Live at 19 and gone at 20, the expiry itself, as with names.
  EXPECT_EQ(this->FindPort(40000, this->At(19)), lease);
  EXPECT_FALSE(this->FindPort(40000, this->At(20)).has_value());
  EXPECT_FALSE(this->FindPort(40001, this->t0_).has_value());

  auto wrong = dir.RenewTCP(40000, "relay-b", "s1", this->At(40));
  ASSERT_TRUE(wrong.has_value());
  EXPECT_FALSE(*wrong);
  // Equality covers the expiry too, so this also shows that the refused renewal to 40 left it at
  // 20.
  EXPECT_EQ(this->FindPort(40000, this->At(19)), lease);
  auto absent = dir.RenewTCP(40001, "relay-a", "s1", this->At(40));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(*absent);
  // Renewal works after expiry while nobody else holds the port.
  auto renewed = dir.RenewTCP(40000, "relay-a", "s1", this->At(40));
  ASSERT_TRUE(renewed.has_value());
  EXPECT_TRUE(*renewed);
  auto found = this->FindPort(40000, this->At(30));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->expires_at, this->At(40));

  EXPECT_TRUE(dir.ReleaseTCP(40000, "relay-a", "s2").has_value());
  EXPECT_TRUE(this->FindPort(40000, this->At(30)).has_value());
  EXPECT_TRUE(dir.ReleaseTCP(40000, "relay-a", "s1").has_value());
  EXPECT_FALSE(this->FindPort(40000, this->At(30)).has_value());
  // At t0_ the renewed lease would still be live, and the range has no other port, so this claim
  // can succeed only because the release freed 40000.
  auto next = dir.ClaimTCP(this->PortLease("web", "s7"), 40000, 40000, this->t0_);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->lease.port, 40000);
}

TYPED_TEST_P(DirectoryContract, ConcurrentClaimsAgree) {
  auto& dir = *this->dir_;
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::atomic<int> errors = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value, because the loop changes it while earlier threads are still
    // running.
    threads.emplace_back([&, i] {
      const Lease mine = this->NameLease("contested", "session-" + std::to_string(i),
                                         "relay-" + std::to_string(i));
      for (int r = 0; r < kRounds; ++r) {
        // All threads pass the same t0_, so for a store that goes by the time given no lease
        // expires and session order alone decides.
        auto got = dir.Claim(mine, this->t0_);
        if (!got) {
          ++errors;
          continue;
        }
        // Whoever holds the name sorts no later than this claimant.
        if (got->held != (got->lease.session_id == mine.session_id) ||
            got->lease.session_id > mine.session_id) {
          // For "session-3", the answer may name any of sessions 0 to 3, and held must be true
          // exactly when it names 3. Failures are counted and checked once after the join.
          ++errors;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  // "session-0" sorts before the others, so once it has claimed the name nobody can displace it,
  // however the threads interleave.
  auto winner = this->Find("contested", this->t0_);
  ASSERT_TRUE(winner.has_value());
  EXPECT_EQ(winner->session_id, "session-0");
  EXPECT_EQ(winner->relay_id, "relay-0");
}

TYPED_TEST_P(DirectoryContract, ConcurrentPortClaimsNeverShareAPort) {
  auto& dir = *this->dir_;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 4;
  constexpr int kLow = 42000;
  // Exactly one port per claim: 8 threads times 4 claims is 32, so the inclusive range runs from
  // 42000 to 42031.
  constexpr int kHigh = kLow + kThreads * kPerThread - 1;
  std::mutex mu;
  std::vector<int> ports;
  std::atomic<int> errors = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kPerThread; ++j) {
        // Each name is used once; a repeated one would return to its existing port instead of
        // taking a new one.
        const std::string name = "route-" + std::to_string(i) + "-" + std::to_string(j);
        auto got =
            dir.ClaimTCP(this->PortLease(name, "s" + std::to_string(i)), kLow, kHigh, this->t0_);
        if (!got || !got->held) {
          ++errors;
          continue;
        }
        // Locked only after the claim has returned, so the lock protects the vector while the
        // claims themselves still race.
        std::lock_guard lock(mu);
        ports.push_back(got->lease.port);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  // A set drops duplicates, so equal sizes mean that no port was handed out twice.
  EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), ports.size());
  EXPECT_EQ(ports.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // With all 32 ports held, a 33rd name must be refused.
  auto full = dir.ClaimTCP(this->PortLease("one-more", "s"), kLow, kHigh, this->t0_);
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(full.error().Is(kLeaseUnavailable));
}

// Each test has to be listed here by its exact name, since only registered tests are run for an
// implementation.
REGISTER_TYPED_TEST_SUITE_P(DirectoryContract, ClaimRefusesIncompleteOrExpiredLeases,
                            LowestSessionWinsWhicheverClaimsFirst, HolderRefreshesItsOwnClaim,
                            ExpiredLeasesAreAbsent, RenewNeedsTheHolder,
                            RenewAfterExpiryUntilSomeoneElseClaims, ReleaseNeedsTheHolder,
                            NamesAreIndependent, ClaimTCPRefusesBadRanges,
                            ClaimTCPAssignsLowestFreePortUntilExhausted,
                            ClaimTCPKeepsOrTakesOverANameOnItsPort, TCPLookupRenewRelease,
                            ConcurrentClaimsAgree, ConcurrentPortClaimsNeverShareAPort);

}  // namespace zolmer::platform::routing
