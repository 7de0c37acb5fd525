#pragma once

#include <mutex>

namespace platform::system {

// The CPUs of the process that no worker of a batch occupies, lent for a while to a
// worker that splits one image's work over threads, and those of workers with nothing
// left to do. Each worker borrows no more than its share of them, so that images in
// flight side by side get alike help. Thread-safe.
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

  // A sharer with nothing left to do lends its own CPU as a spare one, and the others'
  // shares grow, until it takes it back to work again: at once where it is free, else as
  // soon as a borrower gives one back (meanwhile the sharer's thread runs beside a lent one).
  void lend_own();
  void take_own_back();

 private:
  void give_back(unsigned count);
  unsigned share() const;

  std::mutex mutex_;
  unsigned free_;
  const unsigned spare_;
  const unsigned sharers_;
  unsigned lent_own_ = 0;  // sharers' own CPUs lent
  unsigned owed_ = 0;      // own CPUs taken back while lent: the next given back are theirs
};

}  // namespace platform::system
