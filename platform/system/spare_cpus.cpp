/*
 * Keeps a mutex-guarded count of idle CPUs that loans draw from and return to when trimmed or
 * destroyed. Between locked steps, free_ plus the CPUs out on loan equals spare_ + lent_own_ +
 * owed_. A loan holds a plain pointer to its lender, which must outlive it.
 */
#include "platform/system/spare_cpus.h"

#include <algorithm>
#include <utility>

namespace platform::system {

SpareCpus::SpareCpus(unsigned spare, unsigned sharers)
    : free_(spare), spare_(spare), sharers_(std::max(sharers, 1u)) {}

unsigned SpareCpus::share() const {
  // Needs mutex_ held. With 1 spare, 3 sharers and 2 of them lending, one is working and its share
  // is 3.
  const unsigned working = sharers_ > lent_own_ ? sharers_ - lent_own_ : 1;
  return (spare_ + lent_own_ + working - 1) / working;
}

SpareCpus::Loan SpareCpus::borrow(unsigned wanted) {
  const std::lock_guard lock(mutex_);
  const unsigned count = std::min({wanted, share(), free_});
  free_ -= count;
  return Loan(this, count);
}

void SpareCpus::lend_own() {
  const std::lock_guard lock(mutex_);
  ++lent_own_;
  ++free_;
}

void SpareCpus::take_own_back() {
  const std::lock_guard lock(mutex_);
  if (lent_own_ == 0) return;
  --lent_own_;
  if (free_ > 0) {
    --free_;
  } else {
    ++owed_;
  }
}

void SpareCpus::give_back(unsigned count) {
  const std::lock_guard lock(mutex_);
  // Debts are settled first: 2 given back with 1 owed add 1 to free_.
  const unsigned repaid = std::min(count, owed_);
  owed_ -= repaid;
  free_ += count - repaid;
}

SpareCpus::Loan::Loan(Loan&& other) noexcept
    : lender_(std::exchange(other.lender_, nullptr)), count_(std::exchange(other.count_, 0)) {}

SpareCpus::Loan::~Loan() {
  if (lender_ != nullptr && count_ > 0) lender_->give_back(count_);
}

void SpareCpus::Loan::keep_only(unsigned kept) {
  if (kept >= count_) return;
  if (lender_ != nullptr) lender_->give_back(count_ - kept);
  count_ = kept;
}

}  // namespace platform::system
