#pragma once

#include <mutex>

namespace platform::system {

// The CPUs of the process that no worker of a batch occupies, lent for a while to a
// worker that splits one image's work over threads. Each worker borrows no more than its
// share of them, so that images in flight side by side get alike help. Thread-safe.
class SpareCpus {
 public:
  // `spare` CPUs, shared among `sharers` workers (at least one counts).
  SpareCpus(unsigned spare, unsigned sharers);
  SpareCpus(const SpareCpus&) = delete;
  SpareCpus& operator=(const SpareCpus&) = delete;

  // CPUs lent until it ends; count may be 0.
  class Loan {
   public:
    Loan() = default;
    Loan(Loan&& other) noexcept;
    Loan& operator=(Loan&&) = delete;
    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;
    ~Loan();

    unsigned count() const { return count_; }
    // Gives back what the borrower could not put to use, keeping `kept`.
    void keep_only(unsigned kept);

   private:
    friend class SpareCpus;
    Loan(SpareCpus* lender, unsigned count) : lender_(lender), count_(count) {}
    SpareCpus* lender_ = nullptr;
    unsigned count_ = 0;
  };

  // Up to `wanted` CPUs, within the borrower's share and what is free now.
  Loan borrow(unsigned wanted);

 private:
  void give_back(unsigned count);

  std::mutex mutex_;
  unsigned free_;
  const unsigned share_;
};

}  // namespace platform::system
