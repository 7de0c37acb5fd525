#include "platform/system/resources.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <fstream>
#include <iterator>

namespace platform::system {
namespace {

std::string read_status() {
  std::ifstream file("/proc/self/status");
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

TEST(CgroupPath, IsTheUnifiedHierarchysLine) {
  EXPECT_EQ(parse_cgroup_v2_path("0::/user.slice/session-2.scope\n"),
            "/user.slice/session-2.scope");
  EXPECT_EQ(parse_cgroup_v2_path("4:memory:/docker/ab\n1:cpu:/\n0::/\n"), "/");
  EXPECT_EQ(parse_cgroup_v2_path("4:memory:/docker/ab\n1:cpu,cpuacct:/x\n"), std::nullopt);
  EXPECT_EQ(parse_cgroup_v2_path(""), std::nullopt);
}

TEST(CpuMax, GivesTheQuotaInWholeCpusRoundedUp) {
  const std::vector<std::pair<std::string, std::optional<unsigned>>> cases = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2u}, {"150000 100000", 2u},
      {"50000 100000\n", 1u},         {"1000 100000\n", 1u},   {"1500000 100000\n", 15u},
      {"100000 0\n", std::nullopt},   {"", std::nullopt},      {"100000\n", std::nullopt},
      {"x 100000\n", std::nullopt}};
  for (const auto& [text, cpus] : cases) EXPECT_EQ(parse_cpu_max(text), cpus) << text;
}

TEST(ByteCount, IsANumberOrMax) {
  EXPECT_EQ(parse_byte_count("536870912\n"), 536870912u);
  EXPECT_EQ(parse_byte_count("max\n"), std::nullopt);
  EXPECT_EQ(parse_byte_count("12k\n"), std::nullopt);
  EXPECT_EQ(parse_byte_count(""), std::nullopt);
}

TEST(KibField, FindsTheWholeKeyAndGivesBytes) {
  const std::string meminfo =
      "MemTotal:       65747400 kB\nMemFree:         1000000 kB\nMemAvailableX:  1 kB\n"
      "MemAvailable:   42000000 kB\nBuffers:          100 kB\n";
  EXPECT_EQ(parse_kib_field(meminfo, "MemAvailable"), 42000000ull * 1024);
  EXPECT_EQ(parse_kib_field(meminfo, "MemTotal"), 65747400ull * 1024);
  EXPECT_EQ(parse_kib_field("Name:\tpelmora\nVmSize:\t  123456 kB\n", "VmSize"), 123456ull * 1024);
  EXPECT_EQ(parse_kib_field(meminfo, "SwapTotal"), std::nullopt);
  EXPECT_EQ(parse_kib_field("VmSize: 12 MB\n", "VmSize"), std::nullopt);
}

// The affinity mask of the caller bounds the count, as `taskset` does for a process.
TEST(UsableCpus, FollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const int allowed = CPU_COUNT(&all);
  EXPECT_LE(usable_cpus(), static_cast<unsigned>(allowed));
  EXPECT_GE(usable_cpus(), 1u);

  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(usable_cpus(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

TEST(AvailableMemory, IsKnownAndFollowsTheAddressSpaceLimit) {
  const auto room = available_memory();
  ASSERT_TRUE(room.resident);
  EXPECT_GT(*room.resident, 0u);

  rlimit previous{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &previous), 0);
  const std::uint64_t mapped = parse_kib_field(read_status(), "VmSize").value_or(0);
  rlimit limited = previous;
  limited.rlim_cur = mapped + (std::uint64_t{256} << 20);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
  const auto limited_room = available_memory();
  ASSERT_EQ(setrlimit(RLIMIT_AS, &previous), 0);
  ASSERT_TRUE(limited_room.address_space);
  EXPECT_LE(*limited_room.address_space, std::uint64_t{256} << 20);
  EXPECT_GT(*limited_room.address_space, std::uint64_t{200} << 20);
}

}  // namespace
}  // namespace platform::system
