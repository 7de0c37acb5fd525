/*
 * Tests the reading of the CPU, memory, thread and descriptor limits that bind the process. The
 * parsers are given literal text, good and malformed, and answer malformed text with an empty
 * result. cgroup_limits is pointed at temporary folders laid out like the root of a host, so its
 * cases do not depend on the machine. The remaining tests ask the running kernel: they narrow the
 * affinity mask or a resource limit, or open descriptors, and compare what is reported. A narrowed
 * mask or limit outlives the test that set it, so it has to be put back for the tests that follow.
 */
#include "platform/system/resources.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "platform/handles.h"
#include "testing/temp_dir.h"

namespace platform::system {
namespace {

// Reads to the end of the stream without asking for a size, since files in /proc report a size of
// zero. If the file cannot be opened the text is empty, and the callers' value_or defaults apply.
std::string read_status() {
  std::ifstream file("/proc/self/status");
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

TEST(CgroupMemberships, AreTheControllersAndThePathOfEveryLine) {
  using Groups = std::vector<std::pair<std::string, std::string>>;
  // Copies the groups into pairs of strings, so that whole lists can be compared, order included.
  const auto parsed = [](std::string_view text) {
    Groups groups;
    for (const auto& group : parse_cgroup_memberships(text)) {
      groups.emplace_back(group.controllers, group.path);
    }
    return groups;
  };
  // The v2 hierarchy has an empty controller list, and its line is kept rather than taken for a
  // malformed one.
  EXPECT_EQ(parsed("0::/user.slice/session-2.scope\n"),
            (Groups{{"", "/user.slice/session-2.scope"}}));
  // Controllers mounted together stay one unsplit string, "cpu,cpuacct", and a named hierarchy
  // keeps its "name=" prefix. The groups come in the order of the lines.
  EXPECT_EQ(
      parsed("4:memory:/docker/ab\n1:cpu,cpuacct:/\n9:name=systemd:/x\n0::/\n"),
      (Groups{{"memory", "/docker/ab"}, {"cpu,cpuacct", "/"}, {"name=systemd", "/x"}, {"", "/"}}));
  // A line without both colons, or with nothing after the second, is dropped.
  EXPECT_EQ(parsed("4:memory\n1:cpu:\nx\n"), Groups{});
  EXPECT_EQ(parsed(""), Groups{});
}

TEST(CpuMax, GivesTheQuotaInWholeCpusRoundedUp) {
  // Quota over period, rounded up: 150000 / 100000 is 1.5 and gives 2, and 1000 / 100000 is 0.01
  // and gives 1, so a small quota does not become zero CPUs. No limit, a zero period, a missing
  // field and a quota that is not a number all give nothing.
  const std::vector<std::pair<std::string, std::optional<unsigned>>> cases = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2u}, {"150000 100000", 2u},
      {"50000 100000\n", 1u},         {"1000 100000\n", 1u},   {"1500000 100000\n", 15u},
      {"100000 0\n", std::nullopt},   {"", std::nullopt},      {"100000\n", std::nullopt},
      {"x 100000\n", std::nullopt}};
  for (const auto& [text, cpus] : cases) EXPECT_EQ(parse_cpu_max(text), cpus) << text;
}

TEST(CfsQuota, GivesTheQuotaInWholeCpusRoundedUp) {
  struct Case {
    std::string quota;
    std::string period;
    std::optional<unsigned> cpus;
  };
  // In v1 the quota and the period are two files, and a quota of -1 means no limit. A quota just
  // over a whole CPU already counts as the next one: 100001 / 100000 gives 2, while 100000 /
  // 100000 gives 1. Either file being empty gives nothing, as does a zero period.
  const Case cases[] = {{"-1\n", "100000\n", std::nullopt}, {"200000\n", "100000\n", 2u},
                        {"150000\n", "100000\n", 2u},       {"100001\n", "100000\n", 2u},
                        {"100000\n", "100000\n", 1u},       {"1000\n", "100000\n", 1u},
                        {"100000\n", "0\n", std::nullopt},  {"", "100000\n", std::nullopt},
                        {"100000\n", "", std::nullopt}};
  for (const auto& [quota, period, cpus] : cases) {
    EXPECT_EQ(parse_cfs_quota(quota, period), cpus) << quota << "/" << period;
  }
}

TEST(ByteCount, IsANumberOrMax) {
  EXPECT_EQ(parse_byte_count("536870912\n"), 536870912u);
  EXPECT_EQ(parse_byte_count("max\n"), std::nullopt);
  // Trailing characters other than the newline spoil the whole number; it is not read as 12.
  EXPECT_EQ(parse_byte_count("12k\n"), std::nullopt);
  EXPECT_EQ(parse_byte_count(""), std::nullopt);
}

TEST(KibField, FindsTheWholeKeyAndGivesBytes) {
  // MemAvailableX stands before MemAvailable, so a search that matched only the start of a key
  // would stop there and give 1024 bytes.
  const std::string meminfo =
      "MemTotal:       65747400 kB\nMemFree:         1000000 kB\nMemAvailableX:  1 kB\n"
      "MemAvailable:   42000000 kB\nBuffers:          100 kB\n";
  EXPECT_EQ(parse_kib_field(meminfo, "MemAvailable"), 42000000ull * 1024);
  EXPECT_EQ(parse_kib_field(meminfo, "MemTotal"), 65747400ull * 1024);
  // The padding after the colon may mix tabs and spaces, as in /proc/self/status.
  EXPECT_EQ(parse_kib_field("Name:\tpelmora\nVmSize:\t  123456 kB\n", "VmSize"), 123456ull * 1024);
  EXPECT_EQ(parse_kib_field(meminfo, "SwapTotal"), std::nullopt);
  // A value in a unit other than kB is refused rather than scaled wrongly.
  EXPECT_EQ(parse_kib_field("VmSize: 12 MB\n", "VmSize"), std::nullopt);
}

constexpr std::uint64_t kMiB = 1 << 20;

// One made-up machine: the files to lay out under a temporary root, and what cgroup_limits must
// find there. An empty optional means that no limit applies, which differs from 0, a limit already
// reached.
struct Host {
  std::string name;
  std::map<std::string, std::string> files;  // path under the root: content
  std::optional<unsigned> cpus;
  // The limit less the usage at the level where that difference is smallest.
  std::optional<std::uint64_t> memory_left;
  // Defaults to no limit, so that cases without a pids controller can leave it out.
  std::optional<std::uint64_t> tasks_left = std::nullopt;
};

// The mountinfo line of a cgroup hierarchy: the part of it mounted (`root`) at `point`.
std::string mount_line(const std::string& root, const std::string& point, const std::string& type,
                       const std::string& options) {
  // The root and the mount point are the fourth and fifth fields. After the lone dash come the
  // type, the source and the options, and for v1 the options name the controllers. The ids are the
  // same in every line made here, so they cannot serve to tell mounts apart.
  return "33 25 0:29 " + root + " " + point + " rw,nosuid,nodev,noexec,relatime shared:9 - " +
         type + " " + type + " " + options + "\n";
}

// What v1 shows when no memory limit is set: 2^63 less a page of 4096 bytes. It has to be read as
// no limit, not as a huge amount left.
const std::string kNoV1Memory = "9223372036854771712\n";

// A group is bound by its own limits and by those of its ancestors up to the top of the mount. For
// memory the room is compared, not the limit: in the second case the group has 1024 - 10 = 1014
// MiB left but its parent 256 - 20 = 236 MiB, so 236 is the answer.
TEST(CgroupLimits, AreTheSmallestAlongTheChainInV1AndV2Hierarchies) {
  // This line has no optional field such as "shared:9" before the dash, so the fields after it can
  // only be found by looking for the dash, not by counting.
  const std::string tmpfs = "30 23 0:26 / /sys/fs/cgroup ro - tmpfs tmpfs ro,mode=755\n";
  // Details the cases turn on: a cpuset mount must not match a search for cpu; "\040" in mountinfo
  // stands for a space in the folder's name; in the hybrid case the v1 memory group has no limit,
  // so the 768 MiB come from the v2 one, and 250000 / 100000 gives 3 CPUs; /docker/abc is not
  // below /docker/ab, although the one string begins with the other; pids at "max" defer to the
  // parent, where 10 - 4 leaves 6.
  const std::vector<Host> hosts = {
      {"v1, a container without a cgroup namespace, beside a cpuset mount that is not cpu",
       {{"proc/self/cgroup",
         "12:memory:/docker/abc\n5:cpuset:/other\n4:cpu,cpuacct:/docker/abc\n"
         "1:name=systemd:/docker/abc\n"},
        {"proc/self/mountinfo",
         tmpfs + mount_line("/docker/abc", "/sys/fs/cgroup/systemd", "cgroup", "rw,name=systemd") +
             mount_line("/", "/sys/fs/cgroup/cpuset", "cgroup", "rw,cpuset") +
             mount_line("/docker/abc", "/sys/fs/cgroup/cpu,cpuacct", "cgroup", "rw,cpu,cpuacct") +
             mount_line("/docker/abc", "/sys/fs/cgroup/memory", "cgroup", "rw,memory")},
        {"sys/fs/cgroup/cpuset/other/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/cpuset/other/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "150000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "536870912\n"},
        {"sys/fs/cgroup/memory/memory.usage_in_bytes", "104857600\n"},
        // Above the mount's top: not the container's.
        {"sys/fs/cgroup/memory.limit_in_bytes", "1\n"}},
       2u,
       412 * kMiB},
      {"v1, seen from the host, with the limits on a parent",
       {{"proc/self/cgroup", "4:cpu,cpuacct:/a/b\n3:memory:/a/b\n"},
        {"proc/self/mountinfo",
         tmpfs + mount_line("/", "/sys/fs/cgroup/cpu\\040acct", "cgroup", "rw,cpuacct,cpu") +
             mount_line("/", "/sys/fs/cgroup/memory", "cgroup", "rw,memory")},
        {"sys/fs/cgroup/cpu acct/a/b/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu acct/a/b/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu acct/a/cpu.cfs_quota_us", "300000\n"},
        {"sys/fs/cgroup/cpu acct/a/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu acct/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu acct/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/memory/a/b/memory.limit_in_bytes", "1073741824\n"},
        {"sys/fs/cgroup/memory/a/b/memory.usage_in_bytes", "10485760\n"},
        {"sys/fs/cgroup/memory/a/memory.limit_in_bytes", "268435456\n"},
        {"sys/fs/cgroup/memory/a/memory.usage_in_bytes", "20971520\n"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", kNoV1Memory},
        {"sys/fs/cgroup/memory/memory.usage_in_bytes", "5368709120\n"}},
       3u,
       236 * kMiB},
      {"v2, with the CPU limit on a parent",
       {{"proc/self/cgroup", "0::/user.slice/x.scope\n"},
        {"proc/self/mountinfo", mount_line("/", "/sys/fs/cgroup", "cgroup2", "rw,nsdelegate")},
        {"sys/fs/cgroup/user.slice/x.scope/cpu.max", "max 100000\n"},
        {"sys/fs/cgroup/user.slice/x.scope/memory.max", "1073741824\n"},
        {"sys/fs/cgroup/user.slice/x.scope/memory.current", "25165824\n"},
        {"sys/fs/cgroup/user.slice/cpu.max", "200000 100000\n"},
        {"sys/fs/cgroup/user.slice/memory.max", "max\n"}},
       2u,
       1000 * kMiB},
      {"hybrid: CPU in v1, memory in the v2 hierarchy",
       {{"proc/self/cgroup", "4:cpu,cpuacct:/job\n3:memory:/job\n1:name=systemd:/job\n0::/job\n"},
        {"proc/self/mountinfo",
         tmpfs + mount_line("/", "/sys/fs/cgroup/unified", "cgroup2", "rw,nsdelegate") +
             mount_line("/", "/sys/fs/cgroup/cpu,cpuacct", "cgroup", "rw,cpu,cpuacct") +
             mount_line("/", "/sys/fs/cgroup/memory", "cgroup", "rw,memory")},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "250000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/memory/job/memory.limit_in_bytes", kNoV1Memory},
        {"sys/fs/cgroup/memory/job/memory.usage_in_bytes", "1073741824\n"},
        {"sys/fs/cgroup/unified/job/memory.max", "805306368\n"},
        {"sys/fs/cgroup/unified/job/memory.current", "0\n"}},
       3u,
       768 * kMiB},
      {"no limits",
       {{"proc/self/cgroup", "4:cpu,cpuacct:/\n3:memory:/\n0::/\n"},
        {"proc/self/mountinfo",
         tmpfs + mount_line("/", "/sys/fs/cgroup/unified", "cgroup2", "rw") +
             mount_line("/", "/sys/fs/cgroup/cpu,cpuacct", "cgroup", "rw,cpu,cpuacct") +
             mount_line("/", "/sys/fs/cgroup/memory", "cgroup", "rw,memory")},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", kNoV1Memory},
        {"sys/fs/cgroup/memory/memory.usage_in_bytes", "1073741824\n"},
        {"sys/fs/cgroup/unified/cpu.max", "max 100000\n"},
        {"sys/fs/cgroup/unified/memory.max", "max\n"}},
       std::nullopt,
       std::nullopt},
      {"a group outside what is mounted",
       {{"proc/self/cgroup", "4:cpu:/docker/abc\n0::/docker/abc\n"},
        {"proc/self/mountinfo",
         mount_line("/docker/ab", "/sys/fs/cgroup/cpu", "cgroup", "rw,cpu") +
             mount_line("/docker/ab", "/sys/fs/cgroup/unified", "cgroup2", "rw")},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/unified/memory.max", "1048576\n"}},
       std::nullopt,
       std::nullopt},
      {"v1 pids alone, the smaller limit on a parent",
       {{"proc/self/cgroup", "8:pids:/a/b\n1:name=systemd:/a/b\n"},
        {"proc/self/mountinfo",
         tmpfs + mount_line("/", "/sys/fs/cgroup/pids", "cgroup", "rw,pids") +
             mount_line("/", "/sys/fs/cgroup/systemd", "cgroup", "rw,name=systemd")},
        {"sys/fs/cgroup/pids/a/b/pids.max", "max\n"},
        {"sys/fs/cgroup/pids/a/b/pids.current", "3\n"},
        {"sys/fs/cgroup/pids/a/pids.max", "10\n"},
        {"sys/fs/cgroup/pids/a/pids.current", "4\n"},
        {"sys/fs/cgroup/pids/pids.max", "max\n"}},
       std::nullopt,
       std::nullopt,
       6u},
      {"v2 pids, the group's own limit reached",
       {{"proc/self/cgroup", "0::/job\n"},
        {"proc/self/mountinfo", mount_line("/", "/sys/fs/cgroup", "cgroup2", "rw")},
        {"sys/fs/cgroup/job/pids.max", "2\n"},
        {"sys/fs/cgroup/job/pids.current", "2\n"},
        {"sys/fs/cgroup/pids.max", "100\n"},
        {"sys/fs/cgroup/pids.current", "50\n"}},
       std::nullopt,
       std::nullopt,
       0u},
      {"nothing to read", {}, std::nullopt, std::nullopt},
  };
  for (const Host& host : hosts) {
    SCOPED_TRACE(host.name);
    // A fresh folder for each host, so that files of one case cannot be found by the next.
    const testing_support::TempDir root;
    for (const auto& [path, content] : host.files) {
      // The paths have no leading slash: joining an absolute path would replace the temporary root
      // and point at the machine's real files.
      std::filesystem::create_directories((root.path() / path).parent_path());
      testing_support::write_file(root / path, content);
    }
    // The root must work with and without a slash at its end.
    for (const std::string& spelling : {root.path().string(), root.path().string() + "/"}) {
      const CgroupLimits limits = cgroup_limits(spelling);
      EXPECT_EQ(limits.cpus, host.cpus);
      EXPECT_EQ(limits.memory_left, host.memory_left);
      EXPECT_EQ(limits.tasks_left, host.tasks_left);
    }
  }
}

// The affinity mask of the caller bounds the count, as `taskset` does for a process.
TEST(UsableCpus, FollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const int allowed = CPU_COUNT(&all);
  // Bounds rather than an exact number, so that a count lowered by something besides the mask
  // passes too.
  EXPECT_LE(usable_cpus(), static_cast<unsigned>(allowed));
  EXPECT_GE(usable_cpus(), 1u);

  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the first CPU from the present mask rather than CPU 0, which may not be among those
  // allowed; the kernel refuses a mask without a permitted CPU.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(usable_cpus(), 1u);
  // Without this the thread, and any it starts later, would stay on one CPU.
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

TEST(CountField, FindsTheWholeKey) {
  EXPECT_EQ(parse_count_field("Name:\tx\nThreads:\t7\n", "Threads"), 7u);
  // A longer key that begins with the wanted one is not a match.
  EXPECT_EQ(parse_count_field("ThreadsX:\t7\n", "Threads"), std::nullopt);
  EXPECT_EQ(parse_count_field("Threads:\tmany\n", "Threads"), std::nullopt);
}

// ulimit -u less the process's own threads; root is not held to it.
TEST(ThreadsLeft, FollowTheProcessLimit) {
  if (getuid() == 0) GTEST_SKIP() << "the process limit does not bind root";
  rlimit previous{};
  ASSERT_EQ(getrlimit(RLIMIT_NPROC, &previous), 0);
  // If the field cannot be read, the running thread itself still counts as one.
  const std::uint64_t own = parse_count_field(read_status(), "Threads").value_or(1);
  rlimit limited = previous;
  // Room for three more: with 1 thread the limit is 4, and 4 - 1 leaves 3.
  limited.rlim_cur = own + 3;
  ASSERT_EQ(setrlimit(RLIMIT_NPROC, &limited), 0);
  const auto left = threads_left();
  // Put back before the checks, as a failed ASSERT leaves the test at once and would keep the
  // lowered limit.
  ASSERT_EQ(setrlimit(RLIMIT_NPROC, &previous), 0);
  ASSERT_TRUE(left);
  // At most, since a tighter bound than this one may leave fewer.
  EXPECT_LE(*left, 3u);
}

// Exactly the descriptors open, as each number found open one by one tells, and N more
// after N are opened.
TEST(OpenDescriptorCount, IsExactlyTheDescriptorsOpen) {
  constexpr std::uint64_t kProbed = 1 << 16;
  const auto probed = [] {
    std::uint64_t open = 0;
    // F_GETFD changes nothing and fails on a number that is not open, so each open descriptor adds
    // one.
    for (int fd = 0; fd < static_cast<int>(kProbed); ++fd) open += fcntl(fd, F_GETFD) != -1;
    return open;
  };
  const std::uint64_t before = open_descriptor_count(kProbed);
  // A descriptor opened just to do the counting must not be counted, or the result would be one
  // more than the probe finds.
  EXPECT_EQ(before, probed());
  std::vector<platform::UniqueFd> opened;
  // Kept in the vector so that the three are still open at both counts below.
  for (int i = 0; i < 3; ++i) opened.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(open_descriptor_count(kProbed), before + 3);
  EXPECT_EQ(open_descriptor_count(kProbed), probed());
}

TEST(AvailableMemory, IsKnownAndFollowsTheAddressSpaceLimit) {
  const auto room = available_memory();
  ASSERT_TRUE(room.resident);
  EXPECT_GT(*room.resident, 0u);

  rlimit previous{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &previous), 0);
  // Address space already mapped, which the limit set below has to cover before it leaves any
  // room.
  const std::uint64_t mapped = parse_kib_field(read_status(), "VmSize").value_or(0);
  rlimit limited = previous;
  limited.rlim_cur = mapped + (std::uint64_t{256} << 20);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
  const auto limited_room = available_memory();
  // Put back before the checks, so that neither a failed one nor its message has to live with the
  // lowered limit.
  ASSERT_EQ(setrlimit(RLIMIT_AS, &previous), 0);
  ASSERT_TRUE(limited_room.address_space);
  EXPECT_LE(*limited_room.address_space, std::uint64_t{256} << 20);
  // The process may map a little more between reading VmSize and measuring, so up to 56 of the 256
  // MiB may be gone.
  EXPECT_GT(*limited_room.address_space, std::uint64_t{200} << 20);
}

}  // namespace
}  // namespace platform::system
