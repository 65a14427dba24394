// The store's identity security, privacy jobs, route directory, rate limiter and webhook queue on
// many threads at once, with workspaces and members coming and going in between; then a check
// that nothing of a deleted workspace or removed member is left and that no credential id is held
// twice. Built with ThreadSanitizer by `./dev tsan`, where any unsynchronised access is reported.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "account/errors.h"
#include "account/memstore.h"
#include "platform/identity/secrets.h"

namespace zolmer::account {
namespace {

namespace identity = platform::identity;
namespace routing = platform::routing;
namespace webhooks = platform::webhooks;

// The run makes 12 * 1200 = 14,400 operations in total. The pools of names and ids below are small
// on purpose of collision: threads must often meet on the same record.
constexpr int kThreads = 12;
constexpr int kOpsPerThread = 1200;
constexpr int kAccounts = 8;
// The 24 credential ids are shared by 16 people, so different identities keep trying to save the
// same id. The check at the end of the test depends on that contention.
constexpr int kCredentials = 24;

// One identity in one workspace. An owner and a member of the same workspace are two entries with
// the same account_id.
struct Person {
  std::string account_id;
  std::string identity_id;
};

// State shared by the threads. The test fills accounts, people and secret before the threads start
// and nobody changes them afterwards, so they are read without a lock. The two lists of deleted
// ids grow during the run and are guarded by gone_mu.
struct Fixture {
  std::shared_ptr<MemStore> store = NewMemStore();
  std::vector<Account> accounts;
  std::vector<Person> people;  // owners and members of the long-lived workspaces
  std::string secret;

  // Workspaces and members that were deleted while the others worked.
  std::mutex gone_mu;
  std::vector<std::string> gone_accounts;
  std::vector<std::string> gone_identities;
};

std::string Credential(int i) { return "credential-" + std::to_string(i); }

// Gives a workspace, its owner and a member something of every kind, then deletes it (directly or
// through a privacy job) or removes the member.
void Churn(Fixture& f, const std::string& unique, int how) {
  MemStore& s = *f.store;
  // An hour outlasts the run, so records that are missing at the end were removed by the deletion
  // and did not just expire.
  const base::Time later = base::Now() + std::chrono::hours(1);
  auto a = s.CreateAccount("", "churn-" + unique, "pro");
  ASSERT_TRUE(a.has_value());
  // The unique part is the thread and operation number, such as "3-117", so no two calls ask for
  // the same address or workspace name.
  auto m = s.ProvisionMember(a->id, "churn-" + unique + "@example.com", "member");
  ASSERT_TRUE(m.has_value());
  // The owner and the member get the same set of records, because deleting the workspace must
  // clear both while removing the member must clear just one.
  for (const std::string& person : {a->identity_id, m->identity_id}) {
    ASSERT_TRUE(s.SetTOTP(person, f.secret, {"digest"}, true, 0).has_value());
    ASSERT_TRUE(s.IssueIdentityToken(person, identity::kResetPassword, later).has_value());
    (void)s.SavePasskey({.id = "churn-credential-" + unique + person, .identity_id = person});
    ASSERT_TRUE(s.PutWebAuthnCeremony(
                     {.id = "pk_" + unique + person, .identity_id = person, .expires_at = later})
                    .has_value());
  }
  (void)s.Claim({.name = "churn-" + unique,
                 .relay_id = "r",
                 .internal_url = "http://r",
                 .account_id = a->id,
                 .session_id = "s",
                 .expires_at = later},
                base::Now());
  (void)s.ClaimTCP({.name = "churn-" + unique,
                    .relay_id = "r",
                    .internal_url = "http://r",
                    .account_id = a->id,
                    .session_id = "s",
                    .expires_at = later},
                   40000, 40063, base::Now());
  ASSERT_TRUE(s.CreateWebhookEndpoint(a->id, "https://hooks.example.com/", {"a.*"}).has_value());
  ASSERT_TRUE(s.EnqueueWebhook(a->id, unique, "a.b", "{}").has_value());
  ASSERT_TRUE(s.PutOIDCCeremony({.state_hash = "state-" + unique,
                                 .account_id = a->id,
                                 .nonce_hash = "n",
                                 .verifier = "v",
                                 .expires_at = later})
                  .has_value());
  // An export is already queued when the deletion follows, so deletion also meets a workspace with
  // a job outstanding.
  ASSERT_TRUE(s.RequestPrivacyJob(base::Context(), a->id, "export").has_value());

  // Held through the deletion as well as the bookkeeping, so deletions made by this function run
  // one at a time. The other kinds of work carry on beside them.
  std::lock_guard lock(f.gone_mu);
  // Only the member goes. The workspace and its owner stay, so neither is listed as gone.
  if (how == 0) {
    ASSERT_TRUE(s.RemoveMember(a->id, m->id).has_value());
    f.gone_identities.push_back(m->identity_id);
    return;
  }
  // The request only queues the job. A worker in case 10 or the loop after the join carries it
  // out, which is why the ids can be listed now and checked at the end.
  if (how == 1) {
    ASSERT_TRUE(s.RequestPrivacyJob(base::Context(), a->id, "delete").has_value());
    // Some worker runs it; until then the workspace stays, so it is checked only when gone.
  } else {
    ASSERT_TRUE(s.DeleteAccount(a->id).has_value());
  }
  f.gone_accounts.push_back(a->id);
  f.gone_identities.push_back(a->identity_id);
  f.gone_identities.push_back(m->identity_id);
}

// One thread's work: a random mix of operations on the long-lived people. Results that depend on
// what other threads just did are discarded. Assertions cover only the calls that must succeed, or
// must fail in a known way, under any interleaving.
void Worker(Fixture& f, int thread, std::barrier<>& start) {
  // Each thread gets its own fixed seed, 7 for thread 0 and 104736 for thread 1, so the threads
  // draw different sequences. The interleaving still varies between runs.
  std::mt19937 rng(static_cast<unsigned>(thread) * 104729u + 7u);
  // Gives a number from 0 to n - 1, so n must be positive.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  MemStore& s = *f.store;
  const base::Context ctx;
  // Holds every thread until all have arrived, so the early ones do not finish much of their work
  // alone.
  start.arrive_and_wait();
  for (int op = 0; op < kOpsPerThread; ++op) {
    const Person& p = f.people[pick(static_cast<int>(f.people.size()))];
    const std::string unique = std::to_string(thread) + "-" + std::to_string(op);
    const base::Time now = base::Now();
    const base::Time later = now + std::chrono::minutes(10);
    // Only four session names exist, so one thread often comes back to a lease under the session
    // that claimed it, and often under another one.
    const std::string session = "session-" + std::to_string(pick(4));
    // Values 0 to 12 have their own case, and 13 to 15 fall to the default, which gives plain
    // lookups 3 of 16 operations.
    switch (pick(16)) {
      case 0: {
        auto token = s.IssueIdentityToken(p.identity_id, identity::kVerifyEmail, later);
        ASSERT_TRUE(token.has_value());
        (void)s.ConsumeIdentityToken(*token, identity::kVerifyEmail, now);
        break;
      }
      case 1:
        // The secret is replaced in one of eight rounds only, so most rounds use and read a setup
        // that is already there. The codes tried are fixed, and whether they are accepted does not
        // matter.
        if (pick(8) == 0) {
          ASSERT_TRUE(s.SetTOTP(p.identity_id, f.secret, {"a", "b"}, true, 0).has_value());
        }
        (void)s.ConsumeTOTP(p.identity_id, "000000", now);
        (void)s.ConsumeRecoveryCode(p.identity_id, "AAAAA-BBBBB-CCCCC");
        (void)s.TOTP(p.identity_id);
        (void)s.IdentityByID(p.identity_id);
        break;
      case 2: {
        const std::string id = Credential(pick(kCredentials));
        // One in three operations deletes, which frees ids for other identities to take over.
        if (pick(3) == 0) {
          (void)s.DeletePasskey(p.identity_id, id);
        } else {
          (void)s.SavePasskey({.id = id,
                               .identity_id = p.identity_id,
                               .sign_count = static_cast<std::uint32_t>(op)});
        }
        (void)s.Passkeys(p.identity_id);
        break;
      }
      case 3: {
        // Sixteen ids are shared by all threads, so a ceremony may be overwritten, or consumed on
        // behalf of another person than the one who stored it.
        const std::string id = "pk_" + std::to_string(pick(16));
        if (pick(2) == 0) {
          ASSERT_TRUE(
              s.PutWebAuthnCeremony(
                   {.id = id, .identity_id = p.identity_id, .kind = "login", .expires_at = later})
                  .has_value());
        } else {
          (void)s.ConsumeWebAuthnCeremony(id, p.identity_id, "login", now);
        }
        break;
      }
      case 4: {
        const std::string state = "state-" + std::to_string(pick(16));
        if (pick(2) == 0) {
          (void)s.PutOIDCCeremony({.state_hash = state,
                                   .account_id = p.account_id,
                                   .nonce_hash = "n",
                                   .verifier = "v",
                                   .expires_at = later});
        } else {
          (void)s.ConsumeOIDCCeremony(state, now);
        }
        (void)s.OrganizationOIDC(p.account_id);
        break;
      }
      case 5: {
        // Eight names are contested by twelve relays, one per thread. The assertion on Claim asks
        // only that the call succeeds, not that this relay ends up holding the name.
        const std::string name = "route-" + std::to_string(pick(8));
        switch (pick(4)) {
          case 0:
            ASSERT_TRUE(s.Claim({.name = name,
                                 .relay_id = "relay-" + std::to_string(thread),
                                 .internal_url = "http://relay.internal",
                                 .account_id = p.account_id,
                                 .session_id = session,
                                 .expires_at = later},
                                now)
                            .has_value());
            break;
          case 1:
            (void)s.Renew(name, "relay-" + std::to_string(thread), session, later);
            break;
          case 2:
            (void)s.Release(name, "relay-" + std::to_string(thread), session);
            break;
          default:
            (void)s.Lookup(name, now);
        }
        break;
      }
      case 6: {
        // The lease lives 0 to 49 milliseconds, so leases run out while other threads look them up
        // or claim the same ports.
        const routing::TCPLease lease{.name = "tcp-" + std::to_string(pick(8)),
                                      .relay_id = "relay-" + std::to_string(thread),
                                      .internal_url = "http://relay.internal",
                                      .account_id = p.account_id,
                                      .session_id = session,
                                      .expires_at = now + std::chrono::milliseconds(pick(50))};
        // The range 41000 to 41015 has 16 ports and does not overlap the one in Churn, so these
        // leases stay out of the port check at the end.
        if (auto got = s.ClaimTCP(lease, 41000, 41015, now); got && got->held) {
          (void)s.LookupTCP(got->lease.port, now);
          if (pick(2) == 0) (void)s.ReleaseTCP(got->lease.port, lease.relay_id, session);
        } else if (!got) {
          // Two failures are legitimate: no lease was available, or the lease was over before it
          // began. When pick(50) gives 0, expires_at equals now and is not after it.
          ASSERT_TRUE(got.error().Is(routing::kLeaseUnavailable) || !lease.expires_at.After(now));
        }
        break;
      }
      case 7:
        // Mostly new client addresses, so the buckets are swept now and then.
        for (int i = 0; i < 4; ++i) {
          (void)s.Allow(ctx, "route\n" + unique + "-" + std::to_string(i), 3,
                        std::chrono::milliseconds(5), now);
        }
        (void)s.Allow(ctx, "route\nshared", 1000, std::chrono::seconds(1), now);
        break;
      case 8:
        // Must succeed, because the people in the fixture belong to workspaces that are never
        // deleted.
        ASSERT_TRUE(s.EnqueueWebhook(p.account_id, unique, "a.b", "{}").has_value());
        break;
      case 9: {
        // A claim is not tied to p: it may return a delivery of a workspace that Churn is deleting
        // on another thread.
        auto claimed = s.ClaimWebhookDelivery(ctx, now);
        if (claimed) {
          // The delivery's workspace may have been deleted since the claim.
          auto done = s.CompleteWebhookDelivery(claimed->delivery, pick(2) ? 200 : 500,
                                                pick(2) ? "" : "endpoint returned HTTP 500", now);
          ASSERT_TRUE(done || done.error().Is(webhooks::kWebhookNotFound));
        }
        (void)s.WebhookDeliveries(p.account_id, 10, pick(20));
        (void)s.WebhookEndpoints(p.account_id);
        break;
      }
      case 10:
        // Queues exports only, so the long-lived workspaces survive. The processing call that
        // follows takes whatever job is next, including deletions queued by Churn.
        if (pick(4) == 0) {
          ASSERT_TRUE(s.RequestPrivacyJob(ctx, p.account_id, "export").has_value());
        }
        (void)s.ProcessNextPrivacyJob(ctx, now);
        break;
      case 11: {
        (void)s.PutSession(Session{.token = "sess-" + unique,
                                   .identity_id = p.identity_id,
                                   .account_id = p.account_id,
                                   .expires_at = later});
        // This is a snapshot. Another thread may revoke the chosen session before the calls below
        // reach it, so their results are ignored.
        auto mine = s.SessionsForIdentity(p.identity_id);
        if (!mine.empty()) {
          const Session& one = mine[pick(static_cast<int>(mine.size()))];
          if (pick(2) == 0) {
            (void)s.UpdateSessionAuthentication(one.id, now, now);
          } else {
            (void)s.RevokeIdentitySession(p.identity_id, one.id);
          }
        }
        break;
      }
      case 12:
        // One in 16 * 6 = 96 operations churns, about 150 of the 14,400, spread evenly over the
        // three ways to delete.
        if (pick(6) == 0) Churn(f, unique, pick(3));
        break;
      default:
        (void)s.IdentityByEmail("owner-" + std::to_string(pick(kAccounts)) + "@example.com");
        (void)s.Passkeys(p.identity_id);
        break;
    }
  }
}

// Sets up eight lasting workspaces, runs the workers, finishes the pending deletions and only then
// looks for leftovers. The order matters: a check before the last deletion job would find data
// that is still legitimately there.
TEST(MemStorePlatformStressTest, ConcurrentSecurityAndClusterOperationsLeaveNoTraces) {
  Fixture f;
  f.secret = *identity::GenerateTOTPSecret();
  for (int i = 0; i < kAccounts; ++i) {
    auto a = f.store->CreateAccount("owner-" + std::to_string(i) + "@example.com",
                                    "acct-" + std::to_string(i), "pro");
    ASSERT_TRUE(a.has_value());
    auto m =
        f.store->ProvisionMember(a->id, "member-" + std::to_string(i) + "@example.com", "member");
    ASSERT_TRUE(m.has_value());
    ASSERT_TRUE(f.store->CreateWebhookEndpoint(a->id, "https://hooks.example.com/", {"a.*"}));
    f.accounts.push_back(*a);
    f.people.push_back({a->id, a->identity_id});
    f.people.push_back({a->id, m->identity_id});
  }

  // The count must equal the number of threads started below, or the workers would wait at the
  // barrier forever.
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because t changes with the loop. The fixture and the
    // barrier are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&f, t, &start] { Worker(f, t, start); });
  }
  for (auto& t : threads) t.join();
  // Whatever deletion jobs are still pending run now.
  for (;;) {
    // Only kNoPrivacyJob ends the loop. A job that fails with another error does not keep the
    // remaining ones from running.
    auto ran = f.store->ProcessNextPrivacyJob(base::Context(), base::Now());
    if (!ran && ran.error().Is(kNoPrivacyJob)) break;
  }

  MemStore& s = *f.store;
  const base::Time now = base::Now();
  // A credential id belongs to one identity at most.
  std::map<std::string, std::string> holder;
  for (const Person& p : f.people) {
    auto keys = s.Passkeys(p.identity_id);
    ASSERT_TRUE(keys.has_value());
    for (const auto& c : *keys) {
      EXPECT_EQ(c.identity_id, p.identity_id);
      // emplace leaves an existing entry alone and reports false, so the second holder of a
      // credential id is the one that fails the expectation.
      auto [it, fresh] = holder.emplace(c.id, p.identity_id);
      EXPECT_TRUE(fresh) << c.id << " is held by two identities";
    }
  }
  // Covers removed members as well as the owners and members of deleted workspaces, whichever of
  // the three ways they went.
  for (const std::string& id : f.gone_identities) {
    EXPECT_FALSE(s.IdentityByID(id).has_value());
    EXPECT_FALSE(s.TOTP(id).has_value());
    EXPECT_TRUE(s.Passkeys(id)->empty());
    EXPECT_TRUE(s.SessionsForIdentity(id).empty());
  }
  for (const std::string& id : f.gone_accounts) {
    EXPECT_FALSE(s.AccountByID(id).has_value());
    // For a deleted workspace the listing is expected to succeed with nothing in it, not to return
    // an error.
    EXPECT_TRUE(s.WebhookEndpoints(id)->empty());
    EXPECT_TRUE(s.WebhookDeliveries(id, 100, 0)->empty());
  }
  // These are the 64 ports that Churn claims from. A workspace that only lost its member still
  // exists and may keep its lease, so the check is that the holder exists, not that the port is
  // free.
  for (int port = 40000; port <= 40063; ++port) {
    auto lease = s.LookupTCP(port, now);
    ASSERT_TRUE(lease.has_value());
    if (*lease) {
      EXPECT_TRUE(s.AccountByID((*lease)->account_id).has_value()) << "a lease outlived " << port;
    }
  }
}

}  // namespace
}  // namespace zolmer::account
