#include "masks/ordered_batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the pretended jobs come to.
struct Plan {
  std::set<std::size_t> failing{};          // fail wherever they are made
  std::set<std::size_t> short_beside{};     // a shortage unless made alone
  std::set<std::size_t> short_alone{};      // a shortage even when made alone
  std::set<std::size_t> workers_unready{};  // workers whose begin() fails
  std::set<std::size_t> failing_finish{};   // fail when finished
};

Plan failing(std::set<std::size_t> jobs) { return {.failing = std::move(jobs)}; }
Plan short_beside(std::set<std::size_t> jobs, std::set<std::size_t> failing = {}) {
  return {.failing = std::move(failing), .short_beside = std::move(jobs)};
}
Plan short_alone(std::set<std::size_t> jobs) { return {.short_alone = std::move(jobs)}; }
Plan unready(std::set<std::size_t> workers) { return {.workers_unready = std::move(workers)}; }
Plan failing_finish(std::set<std::size_t> jobs) { return {.failing_finish = std::move(jobs)}; }

struct FakeResult {
  std::size_t job = 0;
  bool fails = false;
  bool shortage = false;
  bool alone = false;
  bool finished = false;
};

// Makes results at random speeds, so that they come in out of order; with `finishing`,
// finishes them on the side at random speeds too.
struct FakeWorker {
  const Plan* plan;
  std::size_t index;
  std::atomic<int>* made_alone;
  std::atomic<int>* ended;
  bool finishing = false;
  bool has_ended = false;
  std::minstd_rand random{static_cast<unsigned>(index) + 1};
  std::minstd_rand finish_random{static_cast<unsigned>(index) + 100};

  std::vector<bool> idle_told = {};  // by the worker's own thread

  void idle(bool now) { idle_told.push_back(now); }
  bool finishes() const { return finishing; }
  FakeResult finish(FakeResult result) {
    std::this_thread::sleep_for(std::chrono::microseconds(finish_random() % 300));
    result.finished = true;
    result.fails = result.fails || plan->failing_finish.count(result.job) > 0;
    return result;
  }

  bool begin() { return plan->workers_unready.count(index) == 0; }
  void end() {
    EXPECT_FALSE(has_ended) << "worker " << index;
    has_ended = true;
    ++*ended;
  }
  FakeResult make(std::size_t job, bool alone) {
    if (alone) ++*made_alone;
    // Only the naming thread makes a job once a worker has ended, and then alone.
    EXPECT_TRUE(alone || !has_ended) << "worker " << index << " job " << job;
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
    return {.job = job,
            .fails = plan->failing.count(job) > 0,
            .shortage =
                plan->short_alone.count(job) > 0 || (!alone && plan->short_beside.count(job) > 0),
            .alone = alone};
  }
};

struct FakeProgress {
  static constexpr std::chrono::milliseconds kRefresh{1};
  std::vector<std::size_t> updates;
  void update(std::size_t done) { updates.push_back(done); }
};

struct Case {
  std::string name;
  std::size_t jobs;
  std::size_t workers;
  std::size_t window;
  Plan plan;
  std::size_t named;  // the jobs before the one that ends the batch, or all
  std::optional<std::string> failure;
  int made_alone;
};

TEST(OrderedBatch, NamesInJobOrderAndEndsAtTheFirstFailureInThatOrder) {
  const Case cases[] = {
      {"all named", 100, 4, 8, Plan(), 100, std::nullopt, 0},
      {"more workers than jobs", 3, 8, 64, Plan(), 3, std::nullopt, 0},
      {"a window of one", 20, 3, 1, Plan(), 20, std::nullopt, 0},
      {"the first job fails", 50, 4, 8, failing({0}), 0, "job 0", 0},
      {"the last job fails", 50, 4, 8, failing({49}), 49, "job 49", 0},
      {"the first of two failures in job order", 100, 4, 8, failing({61, 37}), 37, "job 37", 0},
      {"shortages met beside other work are made again alone and pass", 100, 4, 8,
       short_beside({20, 50, 99}), 100, std::nullopt, 3},
      {"a shortage that comes again alone ends the batch", 100, 4, 8, short_alone({30}), 30,
       "job 30", 1},
      {"a failure behind a shortage made again", 100, 4, 8, short_beside({40}, {41}), 41, "job 41",
       1},
      {"a worker that cannot begin leaves its jobs to the others", 60, 3, 8, unready({1}), 60,
       std::nullopt, 0},
      {"a result that fails when finished", 80, 4, 8, failing_finish({33}), 33, "job 33", 0},
  };
  for (const bool finishing : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(finishing ? "finished on the side" : "no finishing");
      // Without finishing, the failure of a finish does not happen.
      if (!finishing && !c.plan.failing_finish.empty()) continue;
      std::atomic<int> made_alone = 0;
      std::atomic<int> ended = 0;
      std::vector<FakeWorker> workers;
      for (std::size_t i = 0; i < c.workers; ++i) {
        workers.push_back({&c.plan, i, &made_alone, &ended, finishing});
      }
      OrderedBatch<FakeWorker> batch(c.jobs, c.window);
      ASSERT_EQ(batch.start(workers), workers.size()) << c.name;
      std::vector<std::size_t> named;
      auto name = [&](FakeResult result) -> Named {
        // Every result is finished before it is named, but one made again alone.
        EXPECT_EQ(result.finished, finishing && !result.alone) << c.name << " job " << result.job;
        if (result.fails || result.shortage) {
          return {.outcome = platform::Failure{"job " + std::to_string(result.job)},
                  .shortage = result.shortage};
        }
        named.push_back(result.job);
        return {.outcome = platform::Done{}};
      };
      FakeProgress progress;
      EXPECT_EQ(batch.run(name, progress), c.failure) << c.name;
      std::vector<std::size_t> in_order(c.named);
      for (std::size_t i = 0; i < c.named; ++i) in_order[i] = i;
      EXPECT_EQ(named, in_order) << c.name;
      EXPECT_EQ(made_alone, c.made_alone) << c.name;
      // Each worker that began ends once, by the time the batch has stopped.
      EXPECT_EQ(ended, static_cast<int>(c.workers - c.plan.workers_unready.size())) << c.name;
      // The line counts each job named, never back.
      for (std::size_t i = 1; i < progress.updates.size(); ++i) {
        EXPECT_LE(progress.updates[i - 1], progress.updates[i]) << c.name;
      }
      if (!c.failure) {
        ASSERT_FALSE(progress.updates.empty()) << c.name;
        EXPECT_EQ(progress.updates.back(), c.jobs) << c.name;
      }
      // A worker is idle once every job is taken (unless the batch ends first), busy again
      // only for a job dropped after a shortage and taken anew.
      for (std::size_t i = 0; i < workers.size(); ++i) {
        const std::vector<bool>& told = workers[i].idle_told;
        for (std::size_t k = 0; k < told.size(); ++k) {
          EXPECT_EQ(told[k], k % 2 == 0) << c.name << ", worker " << i;
        }
        if (c.made_alone == 0) {
          EXPECT_LE(told.size(), 1u) << c.name << ", worker " << i;
        }
        if (c.plan.workers_unready.count(i) > 0) {
          EXPECT_TRUE(told.empty()) << c.name;
        }
      }
    }
  }
}

}  // namespace
