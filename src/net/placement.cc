/*
 * Spreads connections over I/O contexts by keeping a count of the connections seated on each. Pick
 * reads the counts and reserves nothing: a count rises in Seat and falls when the claim that Seat
 * returned is destroyed, so a caller picks, then seats, and holds the claim as long as the
 * connection lasts. FillFrom moves the position at which Pick begins its scan.
 */
#include "net/placement.h"

#include <algorithm>
#include <atomic>
#include <cassert>

namespace zolmer::net {

// The counts are shared with the claims, which may end after the placement.
struct Placement::Counts {
  // Atomics cannot be moved, and claims point into the vector, so it gets its final size here.
  explicit Counts(std::size_t n) : seated(n) {}
  std::vector<std::atomic<std::size_t>> seated;
  std::atomic<std::size_t> first{0};  // where Pick begins
};

Placement::Placement(std::vector<boost::asio::any_io_executor> contexts, std::size_t per_context)
    : contexts_(std::move(contexts)),
      per_context_(std::max<std::size_t>(1, per_context)),
      counts_(std::make_shared<Counts>(contexts_.size())) {
  assert(!contexts_.empty());
}

boost::asio::any_io_executor Placement::Pick() const {
  const std::size_t first = counts_->first.load(std::memory_order_relaxed);
  std::size_t fewest = first;
  std::size_t fewest_seated = SIZE_MAX;
  // The first context below its share wins, even if a later one is emptier: with a share of 2 and
  // counts 2, 1, 0 from position 0, context 1 is returned.
  for (std::size_t k = 0; k < contexts_.size(); ++k) {
    const std::size_t i = (first + k) % contexts_.size();
    const std::size_t n = counts_->seated[i].load(std::memory_order_relaxed);
    if (n < per_context_) return contexts_[i];
    // The strict comparison keeps the earliest of equals in scan order.
    if (n < fewest_seated) {
      fewest = i;
      fewest_seated = n;
    }
  }
  return contexts_[fewest];
}

void Placement::FillFrom(const boost::asio::any_io_executor& where) {
  if (const std::size_t i = IndexOf(where); i < contexts_.size()) {
    counts_->first.store(i, std::memory_order_relaxed);
  }
}

std::size_t Placement::IndexOf(const boost::asio::any_io_executor& ex) const {
  return static_cast<std::size_t>(std::find(contexts_.begin(), contexts_.end(), ex) -
                                  contexts_.begin());
}

std::shared_ptr<void> Placement::Seat(const boost::asio::any_io_executor& where) {
  const std::size_t i = IndexOf(where);
  if (i == contexts_.size()) return nullptr;  // not one of ours: nothing to count
  auto* seat = &counts_->seated[i];
  seat->fetch_add(1, std::memory_order_relaxed);
  // The claim keeps the counts alive and gives its seat back when it ends.
  return std::shared_ptr<void>(seat, [counts = counts_](std::atomic<std::size_t>* s) {
    s->fetch_sub(1, std::memory_order_relaxed);
  });
}

std::size_t Placement::seated(std::size_t i) const {
  return counts_->seated[i].load(std::memory_order_relaxed);
}

}  // namespace zolmer::net
