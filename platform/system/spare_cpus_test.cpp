#include "platform/system/spare_cpus.h"

#include <gtest/gtest.h>

namespace platform::system {
namespace {

TEST(SpareCpus, LendsNoMoreThanAShareOrWhatIsFree) {
  SpareCpus spare(12, 3);
  // The named loans last to the end of the test, so the free count goes 12, 8, 6, 2 and, after the
  // fourth, 0.
  SpareCpus::Loan first = spare.borrow(10);
  EXPECT_EQ(first.count(), 4u);  // 12 among 3
  SpareCpus::Loan second = spare.borrow(2);
  EXPECT_EQ(second.count(), 2u);
  SpareCpus::Loan third = spare.borrow(10);
  EXPECT_EQ(third.count(), 4u);
  EXPECT_EQ(spare.borrow(10).count(), 2u);  // what is left, given back at once
  SpareCpus::Loan fourth = spare.borrow(10);
  EXPECT_EQ(fourth.count(), 2u);
  EXPECT_EQ(spare.borrow(1).count(), 0u);
}

// A share is rounded up: the last spare CPU is lent, not kept from every worker.
TEST(SpareCpus, ASpareCpuAmongTwoWorkersIsLent) {
  SpareCpus spare(1, 2);
  SpareCpus::Loan first = spare.borrow(1);
  EXPECT_EQ(first.count(), 1u);
  EXPECT_EQ(spare.borrow(1).count(), 0u);
  SpareCpus three_among_two(3, 2);
  EXPECT_EQ(three_among_two.borrow(3).count(), 2u);
}

TEST(SpareCpus, TakesBackWhatEndsOrIsNotUsed) {
  SpareCpus spare(5, 1);
  {
    SpareCpus::Loan loan = spare.borrow(5);
    EXPECT_EQ(loan.count(), 5u);
    loan.keep_only(2);
    EXPECT_EQ(loan.count(), 2u);
    // This temporary borrows the 3 just given back and returns them when the statement ends.
    EXPECT_EQ(spare.borrow(5).count(), 3u);
    SpareCpus::Loan moved = std::move(loan);
    EXPECT_EQ(moved.count(), 2u);
    EXPECT_EQ(loan.count(), 0u);
  }
  // All 5 are free again: 3 from keep_only and 2 from the moved loan.
  EXPECT_EQ(spare.borrow(9).count(), 5u);
}

// A sharer with nothing left lends its own CPU; the shares of those still at work grow.
TEST(SpareCpus, LendsTheCpusOfSharersWithNothingLeft) {
  SpareCpus spare(1, 3);
  SpareCpus::Loan first = spare.borrow(4);
  EXPECT_EQ(first.count(), 1u);
  spare.lend_own();
  spare.lend_own();
  // 3 CPUs for the one sharer left at work, one of them lent already.
  SpareCpus::Loan second = spare.borrow(4);
  EXPECT_EQ(second.count(), 2u);
  EXPECT_EQ(spare.borrow(1).count(), 0u);
  // With all lent, a sharer's CPU taken back is owed: the next one given back is its own.
  spare.take_own_back();
  second.keep_only(1);
  EXPECT_EQ(spare.borrow(4).count(), 0u);
  first.keep_only(0);
  SpareCpus::Loan third = spare.borrow(4);
  EXPECT_EQ(third.count(), 1u);  // two sharers at work share two CPUs
  spare.take_own_back();
  spare.take_own_back();  // no more lent: changes nothing
  EXPECT_EQ(spare.borrow(4).count(), 0u);
}

// Taken back at once where a CPU is free.
TEST(SpareCpus, TakesAnOwnCpuBackFromTheFreeOnes) {
  SpareCpus spare(2, 2);
  spare.lend_own();
  EXPECT_EQ(spare.borrow(9).count(), 3u);  // given back at once
  spare.take_own_back();
  EXPECT_EQ(spare.borrow(9).count(), 1u);  // a share again: 2 among 2
  SpareCpus::Loan a = spare.borrow(1);
  SpareCpus::Loan b = spare.borrow(1);
  EXPECT_EQ(a.count() + b.count(), 2u);
  EXPECT_EQ(spare.borrow(1).count(), 0u);
}

TEST(SpareCpus, NoneToLend) {
  SpareCpus none(0, 4);
  EXPECT_EQ(none.borrow(3).count(), 0u);
  SpareCpus without_sharers(3, 0);
  EXPECT_EQ(without_sharers.borrow(3).count(), 3u);
}

}  // namespace
}  // namespace platform::system
