#pragma once

// What share of the machine the process may use: CPUs and memory, as the kernel's
// affinity mask, cgroup v2 limits and resource limits allow. The parse functions take
// the text of the kernel's files so that they can be checked without those files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::system {

// The CPUs the process may run on: its affinity mask (so `taskset` counts) and the CPU
// quota of its cgroup and every cgroup above it, rounded up. At least 1.
unsigned usable_cpus();

// The memory the process can still obtain, in bytes; empty where nothing says.
struct MemoryRoom {
  // The smallest of the kernel's MemAvailable and each enclosing cgroup's memory.max
  // less its memory.current.
  std::optional<std::uint64_t> resident;
  // The address-space limit (ulimit -v) less what is mapped: reserved address space
  // counts here although it takes no memory.
  std::optional<std::uint64_t> address_space;
};
MemoryRoom available_memory();

// How many descriptors the process may have open at once (ulimit -n); empty when
// unlimited.
std::optional<std::uint64_t> open_file_limit();

// The cgroup v2 path ("/a/b") in the text of /proc/self/cgroup (its "0::" line).
std::optional<std::string> parse_cgroup_v2_path(std::string_view proc_self_cgroup);

// The CPUs a cgroup's cpu.max ("quota period") allows, rounded up; empty for "max" or
// text that is not such a line.
std::optional<unsigned> parse_cpu_max(std::string_view cpu_max);

// A byte count file of a cgroup (memory.max, memory.current); empty for "max" or text
// that is not a number.
std::optional<std::uint64_t> parse_byte_count(std::string_view text);

// The value in bytes of a "Key:   N kB" line of /proc/meminfo or /proc/self/status.
std::optional<std::uint64_t> parse_kib_field(std::string_view text, std::string_view key);

}  // namespace platform::system
