#include "account/pgpool.h"

#include <stop_token>
#include <vector>

#include "base/random.h"

namespace zolmer::account {
namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting acquisition looks at its context when nothing wakes it.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);
// Bound on the rollback that ends a transaction on every way out.
constexpr auto kRollbackTimeout = std::chrono::seconds(5);

}  // namespace

const base::Error PgPool::kClosed = base::Error::New("closed pool");

PgLease::PgLease(PgLease&& o) noexcept
    : pool_(std::exchange(o.pool_, nullptr)), conn_(std::move(o.conn_)), expiry_(o.expiry_) {}

PgLease& PgLease::operator=(PgLease&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = std::exchange(o.pool_, nullptr);
    conn_ = std::move(o.conn_);
    expiry_ = o.expiry_;
  }
  return *this;
}

PgLease::~PgLease() { Release(); }

void PgLease::Release() {
  if (pool_ != nullptr && conn_ != nullptr) pool_->Return(std::move(conn_), expiry_);
  pool_ = nullptr;
  conn_.reset();
}

PgTx::~PgTx() { Rollback(); }

base::Result<PgRows> PgTx::Exec(const base::Context& ctx, std::string_view sql,
                                const PgParams& params) {
  if (done_ || !lease_) return base::Fail("tx is closed");
  return lease_->Exec(ctx, sql, params);
}

base::Result<void> PgTx::Commit(const base::Context& ctx) {
  if (done_ || !lease_) return base::Fail("tx is closed");
  done_ = true;
  auto r = lease_->Exec(ctx, "COMMIT");
  if (!r) {
    lease_.Release();
    return base::Fail(r.error());
  }
  // COMMIT of a failed transaction rolls back and says so only in its tag.
  if (r->CommandTag() == "ROLLBACK") {
    lease_.Release();
    return base::Fail("commit unexpectedly resulted in rollback");
  }
  lease_.Release();
  return {};
}

void PgTx::Rollback() {
  if (done_ || !lease_) return;
  done_ = true;
  if (!lease_->Broken()) {
    (void)lease_->Exec(base::Context::Background().WithTimeout(kRollbackTimeout), "ROLLBACK");
  }
  lease_.Release();
}

base::Result<std::unique_ptr<PgPool>> PgPool::New(PgPoolConfig config) {
  if (auto ok = PgCheckDSN(config.conn.dsn); !ok) return base::Fail(ok.error());
  if (config.max_conns < 1) config.max_conns = 1;
  config.min_conns = std::clamp(config.min_conns, 0, config.max_conns);
  return std::unique_ptr<PgPool>(new PgPool(std::move(config)));
}

PgPool::~PgPool() { Close(); }

Clock::time_point PgPool::NewExpiry() const {
  auto jitter =
      std::chrono::duration_cast<base::Duration>(config_.lifetime_jitter * base::RandomUnit());
  return Clock::now() + config_.max_lifetime + jitter;
}

base::Result<PgLease> PgPool::Acquire(const base::Context& ctx) {
  const auto start = Clock::now();
  bool empty = false;
  // Wakes waiters when the context is cancelled; no lock is taken, waits are sliced anyway.
  std::stop_callback on_cancel(ctx.StopToken(), [this] { cv_.notify_all(); });
  std::unique_lock lock(mu_);
  auto succeed = [&](std::unique_ptr<PgConn> conn, Clock::time_point expiry) {
    ++acquire_count_;
    acquire_duration_ += Clock::now() - start;
    if (empty) ++empty_acquire_count_;
    return PgLease(this, std::move(conn), expiry);
  };
  for (;;) {
    if (closed_) return base::Fail(kClosed);
    if (auto err = ctx.Err()) {
      ++canceled_acquires_;
      return base::Fail(*err);
    }
    if (!idle_.empty()) {
      Idle it = std::move(idle_.back());
      idle_.pop_back();
      ++acquired_;
      lock.unlock();
      const auto now = Clock::now();
      bool usable = now < it.expiry && !it.conn->Broken() && !it.conn->IdleInputPending();
      if (usable && now - it.idle_since > config_.health_check) {
        usable = it.conn->ExecScript(ctx, "").has_value() && !it.conn->Broken();
      }
      if (!usable) it.conn.reset();
      lock.lock();
      if (usable) return succeed(std::move(it.conn), it.expiry);
      --acquired_;
      --total_;
      cv_.notify_all();
      continue;
    }
    if (total_ < config_.max_conns) {
      ++total_;
      ++acquired_;
      ++opening_;
      empty = true;
      lock.unlock();
      auto conn = PgConn::Open(ctx, config_.conn);
      lock.lock();
      --opening_;
      if (conn) return succeed(std::move(*conn), NewExpiry());
      --total_;
      --acquired_;
      cv_.notify_all();
      if (ctx.Err()) ++canceled_acquires_;
      return base::Fail(conn.error());
    }
    empty = true;
    auto until = Clock::now() + kWaitSlice;
    if (auto dl = ctx.Deadline(); dl && *dl < until) until = *dl;
    cv_.wait_until(lock, until);
  }
}

void PgPool::Return(std::unique_ptr<PgConn> conn, Clock::time_point expiry) {
  std::vector<std::unique_ptr<PgConn>> drop;
  {
    std::lock_guard lock(mu_);
    --acquired_;
    const auto now = Clock::now();
    if (closed_ || conn->Broken() || conn->InTransaction() || now >= expiry) {
      --total_;
      drop.push_back(std::move(conn));
    } else {
      idle_.push_back(Idle{std::move(conn), expiry, now});
    }
    // Idle connections beyond the minimum close after a while; the oldest sit at the front.
    while (!idle_.empty() && total_ > config_.min_conns &&
           now - idle_.front().idle_since > config_.max_idle) {
      drop.push_back(std::move(idle_.front().conn));
      idle_.pop_front();
      --total_;
    }
    cv_.notify_all();
  }
}

base::Result<PgRows> PgPool::Exec(const base::Context& ctx, std::string_view sql,
                                  const PgParams& params) {
  auto lease = Acquire(ctx);
  if (!lease) return base::Fail(lease.error());
  return (*lease)->Exec(ctx, sql, params);
}

base::Result<PgTx> PgPool::Begin(const base::Context& ctx) {
  auto lease = Acquire(ctx);
  if (!lease) return base::Fail(lease.error());
  auto r = (*lease)->Exec(ctx, "BEGIN");
  if (!r) return base::Fail(r.error());
  return PgTx(std::move(*lease));
}

base::Result<void> PgPool::Ping(const base::Context& ctx) {
  auto lease = Acquire(ctx);
  if (!lease) return base::Fail(lease.error());
  auto r = (*lease)->ExecScript(ctx, "");
  if (!r) return base::Fail(r.error());
  return {};
}

PoolStats PgPool::Stats() const {
  std::lock_guard lock(mu_);
  PoolStats s;
  s.Acquired = acquired_ - opening_;
  s.Idle = static_cast<std::int32_t>(idle_.size());
  s.Total = total_;
  s.Max = config_.max_conns;
  s.AcquireCount = acquire_count_;
  s.AcquireDuration = acquire_duration_;
  s.EmptyAcquireCount = empty_acquire_count_;
  s.CanceledAcquires = canceled_acquires_;
  return s;
}

void PgPool::Close() {
  std::deque<Idle> drop;
  std::unique_lock lock(mu_);
  closed_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return acquired_ == 0; });
  total_ -= static_cast<int>(idle_.size());
  drop.swap(idle_);
  lock.unlock();
}

}  // namespace zolmer::account
