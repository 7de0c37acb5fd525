#include "masks/batch_sizing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// What the sizing counts a worker for (see batch_sizing.cpp).
constexpr std::uint64_t kWorker = 32 * kMiB;
constexpr std::uint64_t kWorkerAddresses = 160 * kMiB;
const WorkerNeeds kBalanced = worker_needs(platform::segmentation::Quality::balanced);

struct WorkersCase {
  std::string name;
  std::size_t images;
  unsigned cpus;
  platform::system::MemoryRoom room;
  Workers expected;
  std::optional<std::uint64_t> threads_left = std::nullopt;
};

TEST(WorkersFor, OnePerCpuWithinTheImagesAndTheMemory) {
  const WorkersCase cases[] = {
      {"no limit: one per CPU", 10, 4, {}, {4, 0, true}},
      {"as many images as CPUs", 4, 4, {}, {4, 0, true}},
      {"fewer images: the other CPUs help", 2, 4, {}, {2, 2, true}},
      {"no image still has one", 0, 4, {}, {1, 3, true}},
      {"one CPU", 10, 1, {}, {1, 0, true}},
      {"memory for three exactly",
       10,
       8,
       {.resident = 3 * kWorker, .address_space = std::nullopt},
       {3, 0, false}},
      {"a byte short of three",
       10,
       8,
       {.resident = 3 * kWorker - 1, .address_space = std::nullopt},
       {2, 0, false}},
      {"memory for four, three images",
       3,
       8,
       {.resident = 4 * kWorker, .address_space = std::nullopt},
       {3, 1, true}},
      {"no memory still has one",
       10,
       8,
       {.resident = 0, .address_space = std::nullopt},
       {1, 0, false}},
      {"addresses for two exactly",
       10,
       8,
       {.resident = std::nullopt, .address_space = 2 * kWorkerAddresses},
       {2, 0, false}},
      {"the smaller room counts",
       10,
       8,
       {.resident = 5 * kWorker, .address_space = 4 * kWorkerAddresses},
       {4, 0, false}},
      // ulimit -u or a cgroup's pids.max: a worker of several needs a thread of its own.
      {"threads for three exactly", 10, 8, {}, {3, 0, true}, 3},
      {"threads for three, two images: one helps", 2, 8, {}, {2, 1, true}, 3},
      {"threads for one: a lone worker on it", 10, 8, {}, {1, 0, true}, 1},
      {"no thread: the main thread alone", 10, 8, {}, {1, 0, false}, 0},
      {"more threads than CPUs", 10, 4, {}, {4, 0, true}, 100},
      {"memory binds before threads",
       10,
       8,
       {.resident = 2 * kWorker, .address_space = std::nullopt},
       {2, 0, false},
       5},
  };
  for (const WorkersCase& c : cases) {
    const Workers workers = workers_for(c.images, c.cpus, c.room, kBalanced, c.threads_left);
    EXPECT_EQ(workers.count, c.expected.count) << c.name;
    EXPECT_EQ(workers.spare_cpus, c.expected.spare_cpus) << c.name;
    EXPECT_EQ(workers.room_for_a_thread, c.expected.room_for_a_thread) << c.name;
  }
}

TEST(WorkersFor, TheAccurateLevelsTwoNetworksFitFewerWorkers) {
  // Its second network needs far more than the balanced level's one: a container of 1 GiB
  // or 2 GiB of addresses runs every balanced worker but fewer accurate ones, and one at
  // least with too little for one.
  using platform::segmentation::Quality;
  const WorkerNeeds accurate = worker_needs(Quality::accurate);
  EXPECT_EQ(kBalanced.resident, kWorker);
  EXPECT_EQ(kBalanced.address_space, kWorkerAddresses);
  EXPECT_GE(accurate.resident, 5 * kBalanced.resident);
  const platform::system::MemoryRoom gib{.resident = 1024 * kMiB, .address_space = std::nullopt};
  EXPECT_EQ(workers_for(20, 15, gib, kBalanced).count, 15u);
  EXPECT_EQ(workers_for(20, 15, gib, accurate).count, 1024 * kMiB / accurate.resident);
  const platform::system::MemoryRoom addresses{.resident = std::nullopt,
                                               .address_space = 2048 * kMiB};
  EXPECT_EQ(workers_for(20, 15, addresses, accurate).count, 2048 * kMiB / accurate.address_space);
  const platform::system::MemoryRoom little{.resident = accurate.resident - 1,
                                            .address_space = std::nullopt};
  EXPECT_EQ(workers_for(20, 15, little, accurate).count, 1u);
  EXPECT_EQ(
      workers_for(20, 15, {.resident = accurate.resident, .address_space = std::nullopt}, accurate)
          .count,
      1u);
  EXPECT_EQ(workers_for(20, 15, {.resident = 2 * accurate.resident, .address_space = std::nullopt},
                        accurate)
                .count,
            2u);
  // A 1 GiB container on 15 CPUs: five accurate workers, each of which may hold a U-2-Netp
  // runtime of its own (one per three CPUs), 142 MB a worker measured: 710 MB. A sixth
  // starts only at six times the need, not a byte before.
  EXPECT_EQ(workers_for(20, 15, gib, accurate).count, 5u);
  EXPECT_GE(accurate.resident, 142'000'000u * 6 / 5);
  const std::uint64_t six = 6 * accurate.resident;
  EXPECT_EQ(
      workers_for(20, 15, {.resident = six - 1, .address_space = std::nullopt}, accurate).count,
      5u);
  EXPECT_EQ(workers_for(20, 15, {.resident = six, .address_space = std::nullopt}, accurate).count,
            6u);
}

struct WindowCase {
  std::string name;
  std::size_t workers;
  std::optional<std::uint64_t> limit;
  std::uint64_t open;
  std::size_t expected;
};

// With more descriptors open than the limit allows, a plain unsigned subtraction would wrap to a
// huge window; that row expects 1.
TEST(WindowFor, EightPerWorkerWithinTheDescriptorsLeft) {
  // Four workers keep 2 spare and one each beside the 3 open: 9 of the limit.
  const WindowCase cases[] = {
      {"unlimited", 4, std::nullopt, 3, 32},
      {"a large limit", 4, 1024, 3, 32},
      {"a limit that leaves 32 exactly", 4, 41, 3, 32},
      {"one fewer", 4, 40, 3, 31},
      {"a limit that leaves one", 4, 10, 3, 1},
      {"a limit that leaves none still has one", 4, 9, 3, 1},
      {"more open than the limit", 4, 5, 30, 1},
      {"one worker", 1, std::nullopt, 3, 8},
  };
  for (const WindowCase& c : cases) {
    EXPECT_EQ(window_for(c.workers, c.limit, c.open), c.expected) << c.name;
  }
}

}  // namespace
