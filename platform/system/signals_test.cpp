#include "platform/system/signals.h"

#include <gtest/gtest.h>

#include <csignal>

namespace platform::system {
namespace {

volatile std::sig_atomic_t delivered = 0;

void count_delivery(int) { delivered = delivered + 1; }

TEST(TerminationSignalsHeld, DefersASignalUntilTheEndOfTheScope) {
  struct sigaction counting {};
  counting.sa_handler = count_delivery;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGTERM, &counting, &previous), 0);
  delivered = 0;
  {
    TerminationSignalsHeld held;
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_EQ(delivered, 0);
  }
  EXPECT_EQ(delivered, 1);
  ASSERT_EQ(sigaction(SIGTERM, &previous, nullptr), 0);
}

}  // namespace
}  // namespace platform::system
