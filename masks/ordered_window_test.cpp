#include "masks/ordered_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr std::chrono::milliseconds kInterval{1};

void no_wait() {}

TEST(OrderedWindow, ResultsPutDownOutOfOrderAreTakenInJobOrder) {
  OrderedWindow<int> window(4, 4);
  for (std::size_t i = 0; i < 4; ++i) ASSERT_EQ(window.claim(), i);
  for (int i = 3; i >= 0; --i) window.put(static_cast<std::size_t>(i), i * 10);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(window.take(i, kInterval, no_wait), static_cast<int>(i) * 10);
    window.named(i);
  }
}

TEST(OrderedWindow, AWorkerGoesNoFurtherThanTheWindowPastTheOldestNotNamed) {
  OrderedWindow<int> window(6, 2);
  ASSERT_EQ(window.claim(), 0u);
  ASSERT_EQ(window.claim(), 1u);
  std::atomic<bool> claimed = false;
  std::optional<std::size_t> third;
  std::thread worker([&] {
    third = window.claim();
    claimed = true;
  });
  // The window is full until job 0 is named, however long the worker waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(claimed);
  window.put(1, 1);
  window.put(0, 0);
  EXPECT_EQ(window.take(0, kInterval, no_wait), 0);
  EXPECT_FALSE(claimed) << "taken is not named: the result's file is still open";
  window.named(0);
  worker.join();
  EXPECT_EQ(third, 2u);
}

// A worker is told when it waits with every job taken, and when a job dropped after a
// shortage at the head gives it work again; a wait for room in the window is no idleness.
TEST(OrderedWindow, TellsAWorkerWhenItHasNothingLeftAndWhenItHasAgain) {
  OrderedWindow<int> window(3, 2);
  std::vector<bool> told;
  const auto idle = [&](bool now) { told.push_back(now); };
  ASSERT_EQ(window.claim(idle), 0u);
  ASSERT_EQ(window.claim(idle), 1u);
  std::atomic<bool> idle_now = false;
  std::optional<std::size_t> third;
  std::optional<std::size_t> fourth;
  std::thread worker([&] {
    third = window.claim(idle);  // once job 0 is named: the window was full, not the jobs
    fourth = window.claim([&](bool now) {
      told.push_back(now);
      idle_now = now;
    });
  });
  window.put(0, 0);
  EXPECT_EQ(window.take(0, kInterval, no_wait), 0);
  window.named(0);
  while (!idle_now) std::this_thread::yield();
  EXPECT_EQ(third, 2u);
  // Job 1 is made again alone; job 2, dropped, is to be taken again.
  window.put(1, 1);
  window.put(2, 2);
  window.clear_after(1);
  window.resume();
  worker.join();
  EXPECT_EQ(fourth, 2u);
  EXPECT_EQ(told, (std::vector<bool>{true, false}));
  window.stop();
  EXPECT_EQ(window.claim(idle), std::nullopt);
}

TEST(OrderedWindow, TheWaitForTheHeadCallsBackWhileNoResultComes) {
  OrderedWindow<int> window(1, 1);
  ASSERT_EQ(window.claim(), 0u);
  int calls = 0;
  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    window.put(0, 7);
  });
  EXPECT_EQ(window.take(0, kInterval, [&] { ++calls; }), 7);
  worker.join();
  EXPECT_GT(calls, 0);
}

TEST(OrderedWindow, MadeAgainAloneDropsTheWorkAheadAndTakesItAgain) {
  OrderedWindow<int> window(5, 4);
  for (std::size_t i = 0; i < 4; ++i) ASSERT_EQ(window.claim(), i);
  for (std::size_t i = 0; i < 4; ++i) window.put(i, static_cast<int>(i));
  ASSERT_EQ(window.take(0, kInterval, no_wait), 0);  // say, a shortage
  window.clear_after(0);
  // Made again on the naming thread while no worker takes a job.
  window.resume();
  window.named(0);
  // Jobs 1 to 3 were dropped: they are handed out again, in order.
  for (std::size_t i = 1; i < 5; ++i) ASSERT_EQ(window.claim(), i);
  window.put(1, 100);
  EXPECT_EQ(window.take(1, kInterval, no_wait), 100);
}

TEST(OrderedWindow, StopReleasesAWaitingWorkerAndHandsOutNothingMore) {
  OrderedWindow<int> window(3, 1);
  ASSERT_EQ(window.claim(), 0u);
  std::optional<std::size_t> claimed = 99;
  std::thread worker([&] { claimed = window.claim(); });
  window.stop();
  worker.join();
  EXPECT_EQ(claimed, std::nullopt);
  EXPECT_EQ(window.claim(), std::nullopt);
}

// Workers of random speeds, with one job made again alone: every job is named once, in
// order, with its own result, and no worker ever holds a job beyond the window.
TEST(OrderedWindow, WorkersOfRandomSpeedsNameEveryJobOnceInOrder) {
  constexpr std::size_t kJobs = 200;
  constexpr std::size_t kWindow = 6;
  constexpr std::size_t kRedone = 37;
  OrderedWindow<std::size_t> window(kJobs, kWindow);
  std::atomic<std::size_t> naming = 0;  // raised before the window moves
  std::atomic<bool> beyond_window = false;
  std::vector<std::thread> workers;
  for (unsigned seed = 0; seed < 3; ++seed) {
    workers.emplace_back([&, seed] {
      std::minstd_rand random(seed);
      while (const auto index = window.claim()) {
        if (*index >= naming + kWindow) beyond_window = true;
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
        window.put(*index, *index);
      }
    });
  }
  for (std::size_t i = 0; i < kJobs; ++i) {
    std::size_t result = window.take(i, kInterval, no_wait);
    if (i == kRedone) {
      window.clear_after(i);
      result = i;
      window.resume();
    }
    EXPECT_EQ(result, i);
    naming = i + 1;
    window.named(i);
  }
  window.stop();
  for (std::thread& worker : workers) worker.join();
  EXPECT_FALSE(beyond_window);
}

}  // namespace
