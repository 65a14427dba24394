#pragma once

// A blocking pool of PostgreSQL connections. Callers run on the blocking pool or a plain thread.
// Nothing runs in the background: connections are opened on demand, and the upkeep (lifetime,
// idle close, health check) happens when a connection is acquired or released. A broken
// connection is closed, never pooled. Each component that talks to the database may build its own
// pool with its own settings.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "account/pgconn.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace zolmer::account {

// A snapshot of a pool.
struct PoolStats {
  std::int32_t Acquired = 0;  // connections lent out
  std::int32_t Idle = 0;      // idle connections
  std::int32_t Total = 0;     // lent out + being opened + idle
  std::int32_t Max = 0;
  std::int64_t AcquireCount = 0;       // successful acquisitions
  base::Duration AcquireDuration{0};   // total time the successful acquisitions took
  std::int64_t EmptyAcquireCount = 0;  // successful acquisitions that had to wait or open
  std::int64_t CanceledAcquires = 0;   // acquisitions given up because their context ended
};

struct PgPoolConfig {
  PgConnConfig conn;
  int max_conns = 4;
  int min_conns = 0;
  // A connection is closed once it is older than max_lifetime plus a random extra of up to
  // lifetime_jitter (so that connections do not all expire together).
  base::Duration max_lifetime = std::chrono::minutes(30);
  base::Duration lifetime_jitter = std::chrono::minutes(5);
  // Idle connections beyond min_conns close after this long.
  base::Duration max_idle = std::chrono::minutes(5);
  // A connection idle for longer than this is checked with a round trip before it is lent out.
  base::Duration health_check = std::chrono::seconds(30);
};

class PgPool;

// A connection lent out by a pool; it goes back when the lease ends.
class PgLease {
 public:
  PgLease() = default;
  PgLease(PgLease&& o) noexcept;
  PgLease& operator=(PgLease&& o) noexcept;
  ~PgLease();

  PgConn* operator->() const { return conn_.get(); }
  PgConn& operator*() const { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }
  // Gives the connection back now.
  void Release();

 private:
  friend class PgPool;
  PgLease(PgPool* pool, std::unique_ptr<PgConn> conn, std::chrono::steady_clock::time_point expiry)
      : pool_(pool), conn_(std::move(conn)), expiry_(expiry) {}
  PgPool* pool_ = nullptr;
  std::unique_ptr<PgConn> conn_;
  std::chrono::steady_clock::time_point expiry_;
};

// A transaction on a leased connection, rolled back when it ends without Commit.
class PgTx {
 public:
  PgTx(PgTx&&) noexcept = default;
  PgTx& operator=(PgTx&&) noexcept = default;
  ~PgTx();

  base::Result<PgRows> Exec(const base::Context& ctx, std::string_view sql,
                            const PgParams& params = {});
  base::Result<void> Commit(const base::Context& ctx);
  void Rollback();

 private:
  friend class PgPool;
  explicit PgTx(PgLease lease) : lease_(std::move(lease)) {}
  PgLease lease_;
  bool done_ = false;
};

class PgPool {
 public:
  // Checks the DSN; no connection is opened yet.
  static base::Result<std::unique_ptr<PgPool>> New(PgPoolConfig config);
  ~PgPool();
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  // Lends out a connection, waiting while every one is lent out, until ctx ends.
  base::Result<PgLease> Acquire(const base::Context& ctx);
  // One statement on a pooled connection.
  base::Result<PgRows> Exec(const base::Context& ctx, std::string_view sql,
                            const PgParams& params = {});
  // Begins a transaction on a pooled connection.
  base::Result<PgTx> Begin(const base::Context& ctx);
  // Checks that a pooled connection answers.
  base::Result<void> Ping(const base::Context& ctx);

  PoolStats Stats() const;
  const PgPoolConfig& config() const { return config_; }

  // Refuses new acquisitions, waits until every lent-out connection is back, closes them all.
  void Close();

  // Returned by Acquire after Close.
  static const base::Error kClosed;

 private:
  friend class PgLease;
  struct Idle {
    std::unique_ptr<PgConn> conn;
    std::chrono::steady_clock::time_point expiry;
    std::chrono::steady_clock::time_point idle_since;
  };

  explicit PgPool(PgPoolConfig config) : config_(std::move(config)) {}
  void Return(std::unique_ptr<PgConn> conn, std::chrono::steady_clock::time_point expiry);
  std::chrono::steady_clock::time_point NewExpiry() const;

  const PgPoolConfig config_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Idle> idle_;  // most recently returned at the back
  int total_ = 0;          // lent out + opening + idle
  int acquired_ = 0;       // lent out or being opened
  int opening_ = 0;
  bool closed_ = false;
  std::int64_t acquire_count_ = 0;
  base::Duration acquire_duration_{0};
  std::int64_t empty_acquire_count_ = 0;
  std::int64_t canceled_acquires_ = 0;
};

}  // namespace zolmer::account
