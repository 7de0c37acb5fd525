#pragma once

// What share of the machine the process may use: CPUs and memory, as the kernel's
// affinity mask, cgroup limits (v1 and v2) and resource limits allow. The parse functions
// take the text of the kernel's files so that they can be checked without those files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::system {

// The CPUs the process may run on: its affinity mask (so `taskset` counts) and the CPU
// quota of its cgroup and every cgroup above it, rounded up (see cgroup_limits). At least 1.
unsigned usable_cpus();

// The memory the process can still obtain, in bytes; empty where nothing says.
struct MemoryRoom {
  // The smallest of the kernel's MemAvailable and the memory left in each enclosing
  // cgroup (see cgroup_limits).
  std::optional<std::uint64_t> resident;
  // The address-space limit (ulimit -v) less what is mapped: reserved address space
  // counts here although it takes no memory.
  std::optional<std::uint64_t> address_space;
};
MemoryRoom available_memory();

// How many more threads the process may start, empty where nothing says: the process
// limit (ulimit -u, which binds users other than root and counts every thread of the user,
// so that this is at most what it leaves) less the threads of this process, and what the
// pids controller of each enclosing cgroup leaves (see cgroup_limits).
std::optional<std::uint64_t> threads_left();

// The three above together, from one reading of the cgroups, for sizing a batch.
struct Resources {
  unsigned cpus;
  MemoryRoom memory;
  std::optional<std::uint64_t> threads;
};
Resources resources_now();

// How many descriptors the process may have open at once (ulimit -n); empty when
// unlimited.
std::optional<std::uint64_t> open_file_limit();

// How many descriptors the process holds open now, of the first `limit` numbers: those
// listed in /proc/self/fd, or where that cannot be read, those found one by one.
std::uint64_t open_descriptor_count(std::uint64_t limit);

// What the cgroups of the process allow, empty where none sets a limit: the smallest
// along the chain from its own group up to the top of what is mounted of each hierarchy,
// as a limit anywhere above applies too. Read, as the Go, Java and Rust runtimes do, in
// v1 hierarchies (the "cpu" one's cpu.cfs_quota_us / cpu.cfs_period_us, the "memory"
// one's memory.limit_in_bytes less memory.usage_in_bytes, the "pids" one's pids.max less
// pids.current) and in the v2 one (cpu.max, memory.max less memory.current, pids.max less
// pids.current), on hosts with either or both (hybrid): the groups
// from /proc/self/cgroup, where their hierarchies are mounted from /proc/self/mountinfo.
// Every path is taken under `root`: "/" on the running system, a fixture tree in tests.
struct CgroupLimits {
  std::optional<unsigned> cpus;  // rounded up
  std::optional<std::uint64_t> memory_left;
  std::optional<std::uint64_t> tasks_left;  // processes and threads
};
CgroupLimits cgroup_limits(const std::string& root = "/");

// One line of /proc/self/cgroup: "id:controllers:path".
struct CgroupMembership {
  std::string controllers;  // comma-separated ("cpu,cpuacct"); empty for v2's "0::" line
  std::string path;         // in the hierarchy ("/a/b")
};
std::vector<CgroupMembership> parse_cgroup_memberships(std::string_view proc_self_cgroup);

// The CPUs a cgroup's cpu.max ("quota period") allows, rounded up; empty for "max" or
// text that is not such a line.
std::optional<unsigned> parse_cpu_max(std::string_view cpu_max);

// The CPUs that cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us allow, rounded up;
// empty for a quota of -1 (none) or text that is not a number.
std::optional<unsigned> parse_cfs_quota(std::string_view quota, std::string_view period);

// A byte count file of a cgroup (memory.max, memory.current, memory.limit_in_bytes);
// empty for "max" or text that is not a number.
std::optional<std::uint64_t> parse_byte_count(std::string_view text);

// The value of a "Key:   N" line of /proc/self/status.
std::optional<std::uint64_t> parse_count_field(std::string_view text, std::string_view key);

// The value in bytes of a "Key:   N kB" line of /proc/meminfo or /proc/self/status.
std::optional<std::uint64_t> parse_kib_field(std::string_view text, std::string_view key);

}  // namespace platform::system
