/*
 * Keeps a count of free CPUs under a mutex: a loan takes some out, and its destructor or keep_only
 * puts them back through a raw pointer, so the SpareCpus must outlive its loans.
 */
#include "platform/system/spare_cpus.h"

#include <algorithm>
#include <utility>

namespace platform::system {

// The share is rounded up, so 5 CPUs among 3 sharers give 2 each; zero sharers are taken as one,
// which avoids a division by zero.
SpareCpus::SpareCpus(unsigned spare, unsigned sharers)
    : free_(spare), share_((spare + std::max(sharers, 1u) - 1) / std::max(sharers, 1u)) {}

SpareCpus::Loan SpareCpus::borrow(unsigned wanted) {
  const std::lock_guard lock(mutex_);
  const unsigned count = std::min({wanted, share_, free_});
  free_ -= count;
  return Loan(this, count);
}

void SpareCpus::give_back(unsigned count) {
  const std::lock_guard lock(mutex_);
  free_ += count;
}

// The source is left with no lender and a count of 0, so the CPUs are given back once.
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
