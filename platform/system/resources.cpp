#include "platform/system/resources.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

namespace platform::system {
namespace {

constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\n");
  return text.substr(first, last - first + 1);
}

// The first line of `rest`, which then begins after it.
std::string_view next_line(std::string_view& rest) {
  const auto end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return {};
  return value;
}

// The whole of a small kernel file; empty when it cannot be read.
std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream file(path);
  if (!file) return {};
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return {};
  return text;
}

// The folders of the process's cgroup and of every cgroup above it, innermost first;
// a limit anywhere on that chain applies to the process.
std::vector<std::string> cgroup_chain() {
  std::vector<std::string> chain;
  const auto listing = read_small_file("/proc/self/cgroup");
  if (!listing) return chain;
  auto path = parse_cgroup_v2_path(*listing);
  if (!path) return chain;
  std::string relative = *path;
  while (true) {
    chain.push_back(std::string(kCgroupRoot) + relative);
    if (relative.empty() || relative == "/") break;
    relative.erase(relative.rfind('/'));
  }
  return chain;
}

unsigned affinity_cpus() {
  // The mask is sized for the kernel's CPU count, which may exceed CPU_SETSIZE.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 1;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    if (::sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return static_cast<unsigned>(std::max(count, 1));
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  return 1;
}

std::optional<std::uint64_t> address_space_left() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
  const auto status = read_small_file("/proc/self/status");
  const auto mapped = status ? parse_kib_field(*status, "VmSize") : std::nullopt;
  if (!mapped) return {};
  return limit.rlim_cur > *mapped ? limit.rlim_cur - *mapped : 0;
}

void keep_smaller(std::optional<std::uint64_t>& least, std::optional<std::uint64_t> value) {
  if (value && (!least || *value < *least)) least = value;
}

}  // namespace

unsigned usable_cpus() {
  unsigned cpus = affinity_cpus();
  for (const std::string& folder : cgroup_chain()) {
    const auto text = read_small_file(folder + "/cpu.max");
    const auto quota = text ? parse_cpu_max(*text) : std::nullopt;
    if (quota) cpus = std::min(cpus, *quota);
  }
  return std::max(cpus, 1U);
}

MemoryRoom available_memory() {
  MemoryRoom room;
  if (const auto meminfo = read_small_file("/proc/meminfo")) {
    keep_smaller(room.resident, parse_kib_field(*meminfo, "MemAvailable"));
  }
  for (const std::string& folder : cgroup_chain()) {
    const auto max_text = read_small_file(folder + "/memory.max");
    const auto limit = max_text ? parse_byte_count(*max_text) : std::nullopt;
    if (!limit) continue;
    const auto current_text = read_small_file(folder + "/memory.current");
    const auto current = current_text ? parse_byte_count(*current_text) : std::nullopt;
    keep_smaller(room.resident, *limit - std::min(*limit, current.value_or(0)));
  }
  room.address_space = address_space_left();
  return room;
}

std::optional<std::uint64_t> open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
  return limit.rlim_cur;
}

std::optional<std::string> parse_cgroup_v2_path(std::string_view proc_self_cgroup) {
  std::string_view rest = proc_self_cgroup;
  while (!rest.empty()) {
    const std::string_view line = next_line(rest);
    if (line.starts_with("0::/")) return std::string(trimmed(line.substr(3)));
  }
  return {};
}

std::optional<unsigned> parse_cpu_max(std::string_view cpu_max) {
  const std::string_view line = trimmed(cpu_max);
  const auto blank = line.find(' ');
  if (blank == std::string_view::npos) return {};
  const auto quota = parse_number(line.substr(0, blank));
  const auto period = parse_number(trimmed(line.substr(blank + 1)));
  if (!quota || !period || *period == 0) return {};
  const std::uint64_t cpus = (*quota + *period - 1) / *period;
  return static_cast<unsigned>(
      std::clamp<std::uint64_t>(cpus, 1, std::numeric_limits<unsigned>::max()));
}

std::optional<std::uint64_t> parse_byte_count(std::string_view text) {
  return parse_number(trimmed(text));
}

std::optional<std::uint64_t> parse_kib_field(std::string_view text, std::string_view key) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::string_view line = next_line(rest);
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::string_view value = trimmed(line.substr(key.size() + 1));
    if (!value.ends_with(" kB")) return {};
    const auto kib = parse_number(trimmed(value.substr(0, value.size() - 3)));
    if (!kib || *kib > std::numeric_limits<std::uint64_t>::max() / 1024) return {};
    return *kib * 1024;
  }
  return {};
}

}  // namespace platform::system
