#include "platform/system/resources.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

namespace platform::system {
namespace {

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

// The whole elements of a comma-separated list, so that "cpuset" is not "cpu".
bool lists(std::string_view list, std::string_view element) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (list.substr(0, comma) == element) return true;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

// A path field of /proc/self/mountinfo, where blanks and backslashes are octal escapes.
std::string unescaped(std::string_view field) {
  const auto octal = [](char digit) { return digit >= '0' && digit <= '7'; };
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                (field[i + 3] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

// A cgroup file system mounted: which part of its hierarchy (`root`), where, and whether
// v2 or v1 with which controllers (the super options list them).
struct CgroupMount {
  std::string root;
  std::string point;
  bool unified = false;
  std::string options;
};

std::vector<CgroupMount> parse_cgroup_mounts(std::string_view mountinfo) {
  std::vector<CgroupMount> mounts;
  std::string_view rest = mountinfo;
  while (!rest.empty()) {
    std::string_view line = next_line(rest);
    // "id parent major:minor root point options [optional fields] - type source super".
    std::vector<std::string_view> fields;
    while (!line.empty()) {
      const auto blank = line.find(' ');
      fields.push_back(line.substr(0, blank));
      line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    }
    // The optional fields, if any, end with a lone "-".
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (separator + 3 >= fields.size()) continue;
    const std::string_view type = fields[separator + 1];
    if (type != "cgroup" && type != "cgroup2") continue;
    mounts.push_back({.root = unescaped(fields[3]),
                      .point = unescaped(fields[4]),
                      .unified = type == "cgroup2",
                      .options = std::string(fields[separator + 3])});
  }
  return mounts;
}

// The folders, innermost first, of the group at `path` and of every group above it that
// the mount shows (a container sees only its own part of a hierarchy); none when the
// group lies outside what is mounted.
std::vector<std::string> group_chain(const CgroupMount& mount, std::string_view path,
                                     std::string_view root_prefix) {
  std::string_view relative;
  if (mount.root == "/") {
    relative = path;
  } else if (path.starts_with(mount.root) &&
             (path.size() == mount.root.size() || path[mount.root.size()] == '/')) {
    relative = path.substr(mount.root.size());
  } else {
    return {};
  }
  std::vector<std::string> chain;
  std::string folder = std::string(root_prefix) + mount.point;
  const std::size_t top = folder.size();
  folder += relative;
  while (folder.size() > top && folder.back() == '/') folder.pop_back();
  while (true) {
    chain.push_back(folder);
    if (folder.size() <= top) break;
    folder.erase(std::max(folder.rfind('/'), top));
  }
  return chain;
}

template <typename Number>
void keep_smaller(std::optional<Number>& least, std::optional<Number> value) {
  if (value && (!least || *value < *least)) least = value;
}

// cgroup v1 shows "no limit" as the largest count of pages, about 2^63 bytes.
constexpr std::uint64_t kNoV1MemoryLimit = std::uint64_t{1} << 62;

// What a limit file less a usage file leaves; empty without a limit.
std::optional<std::uint64_t> room_left(const std::string& limit_file,
                                       const std::string& usage_file) {
  const auto limit_text = read_small_file(limit_file);
  const auto limit = limit_text ? parse_byte_count(*limit_text) : std::nullopt;
  if (!limit || *limit >= kNoV1MemoryLimit) return {};
  const auto usage_text = read_small_file(usage_file);
  const auto usage = usage_text ? parse_byte_count(*usage_text) : std::nullopt;
  return *limit - std::min(*limit, usage.value_or(0));
}

// The controllers of a v1 hierarchy that limit what the process may have.
struct Controllers {
  bool cpu = false;
  bool memory = false;
  bool pids = false;
};

// The limits that one folder of a hierarchy sets.
void read_group(const std::string& folder, bool unified, Controllers controllers,
                CgroupLimits& limits) {
  // pids.max reads "max" or a count, as memory.max does.
  const auto tasks_left = [&] { return room_left(folder + "/pids.max", folder + "/pids.current"); };
  if (unified) {
    const auto cpu_max = read_small_file(folder + "/cpu.max");
    keep_smaller(limits.cpus, cpu_max ? parse_cpu_max(*cpu_max) : std::nullopt);
    keep_smaller(limits.memory_left, room_left(folder + "/memory.max", folder + "/memory.current"));
    keep_smaller(limits.tasks_left, tasks_left());
    return;
  }
  const auto [cpu, memory, pids] = controllers;
  if (pids) keep_smaller(limits.tasks_left, tasks_left());
  if (cpu) {
    const auto quota = read_small_file(folder + "/cpu.cfs_quota_us");
    const auto period = read_small_file(folder + "/cpu.cfs_period_us");
    keep_smaller(limits.cpus, quota && period ? parse_cfs_quota(*quota, *period) : std::nullopt);
  }
  if (memory) {
    keep_smaller(limits.memory_left,
                 room_left(folder + "/memory.limit_in_bytes", folder + "/memory.usage_in_bytes"));
  }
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

unsigned usable_cpus(const CgroupLimits& limits) {
  const unsigned cpus =
      std::min(affinity_cpus(), limits.cpus.value_or(std::numeric_limits<unsigned>::max()));
  return std::max(cpus, 1U);
}

MemoryRoom available_memory(const CgroupLimits& limits) {
  MemoryRoom room;
  if (const auto meminfo = read_small_file("/proc/meminfo")) {
    keep_smaller(room.resident, parse_kib_field(*meminfo, "MemAvailable"));
  }
  keep_smaller(room.resident, limits.memory_left);
  room.address_space = address_space_left();
  return room;
}

std::optional<std::uint64_t> threads_left(const CgroupLimits& limits) {
  std::optional<std::uint64_t> left = limits.tasks_left;
  rlimit limit{};
  // The kernel does not hold root to the limit.
  if (::getuid() != 0 && ::getrlimit(RLIMIT_NPROC, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY) {
    const auto status = read_small_file("/proc/self/status");
    const auto own = status ? parse_count_field(*status, "Threads") : std::nullopt;
    const std::uint64_t running = own.value_or(1);
    keep_smaller(left, std::optional<std::uint64_t>(
                           limit.rlim_cur > running ? limit.rlim_cur - running : 0));
  }
  return left;
}

}  // namespace

unsigned usable_cpus() { return usable_cpus(cgroup_limits()); }
MemoryRoom available_memory() { return available_memory(cgroup_limits()); }
std::optional<std::uint64_t> threads_left() { return threads_left(cgroup_limits()); }

Resources resources_now() {
  const CgroupLimits limits = cgroup_limits();
  return {.cpus = usable_cpus(limits),
          .memory = available_memory(limits),
          .threads = threads_left(limits)};
}

CgroupLimits cgroup_limits(const std::string& root) {
  const std::string_view root_prefix =
      std::string_view(root).substr(0, root.find_last_not_of('/') + 1);
  const std::string proc = std::string(root_prefix) + "/proc/self/";
  const auto memberships_text = read_small_file(proc + "cgroup");
  const auto mountinfo = read_small_file(proc + "mountinfo");
  if (!memberships_text || !mountinfo) return {};
  const std::vector<CgroupMount> mounts = parse_cgroup_mounts(*mountinfo);
  CgroupLimits limits;
  for (const CgroupMembership& group : parse_cgroup_memberships(*memberships_text)) {
    const bool unified = group.controllers.empty();
    const Controllers controllers{.cpu = lists(group.controllers, "cpu"),
                                  .memory = lists(group.controllers, "memory"),
                                  .pids = lists(group.controllers, "pids")};
    if (!unified && !controllers.cpu && !controllers.memory && !controllers.pids) continue;
    // A v1 hierarchy's mount lists its controllers: any one of the group's finds it.
    const char* const controller = controllers.cpu ? "cpu" : controllers.memory ? "memory" : "pids";
    for (const CgroupMount& mount : mounts) {
      if (mount.unified != unified) continue;
      if (!unified && !lists(mount.options, controller)) continue;
      const auto chain = group_chain(mount, group.path, root_prefix);
      if (chain.empty()) continue;
      // Another mount of the same hierarchy shows the same files.
      for (const std::string& folder : chain) read_group(folder, unified, controllers, limits);
      break;
    }
  }
  return limits;
}

std::optional<std::uint64_t> open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
  return limit.rlim_cur;
}

std::uint64_t open_descriptor_count(std::uint64_t limit) {
  if (DIR* listing = ::opendir("/proc/self/fd")) {
    std::uint64_t count = 0;
    while (const dirent* entry = ::readdir(listing)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(listing);
    // The listing's own descriptor is among those it lists.
    return count > 0 ? count - 1 : 0;
  }
  // Without /proc, or without a descriptor to read it with: probed, up to a bound that
  // keeps a huge limit from costing a million calls.
  constexpr std::uint64_t kProbed = 1 << 16;
  std::uint64_t count = 0;
  for (std::uint64_t fd = 0; fd < std::min(limit, kProbed); ++fd) {
    if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++count;
  }
  return count;
}

std::vector<CgroupMembership> parse_cgroup_memberships(std::string_view proc_self_cgroup) {
  std::vector<CgroupMembership> groups;
  std::string_view rest = proc_self_cgroup;
  while (!rest.empty()) {
    const std::string_view line = next_line(rest);
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos || line.substr(second + 1, 1) != "/") continue;
    groups.push_back({.controllers = std::string(line.substr(first + 1, second - first - 1)),
                      .path = std::string(trimmed(line.substr(second + 1)))});
  }
  return groups;
}

std::optional<unsigned> parse_cpu_max(std::string_view cpu_max) {
  const std::string_view line = trimmed(cpu_max);
  const auto blank = line.find(' ');
  if (blank == std::string_view::npos) return {};
  return parse_cfs_quota(line.substr(0, blank), line.substr(blank + 1));
}

std::optional<unsigned> parse_cfs_quota(std::string_view quota_text, std::string_view period_text) {
  const auto quota = parse_number(trimmed(quota_text));
  const auto period = parse_number(trimmed(period_text));
  if (!quota || !period || *period == 0) return {};
  const std::uint64_t cpus = (*quota + *period - 1) / *period;
  return static_cast<unsigned>(
      std::clamp<std::uint64_t>(cpus, 1, std::numeric_limits<unsigned>::max()));
}

std::optional<std::uint64_t> parse_byte_count(std::string_view text) {
  return parse_number(trimmed(text));
}

namespace {

// The value of the "Key:   value" line of /proc/self/status or /proc/meminfo; empty
// without one.
std::optional<std::string_view> field_value(std::string_view text, std::string_view key) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::string_view line = next_line(rest);
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    return trimmed(line.substr(key.size() + 1));
  }
  return {};
}

}  // namespace

std::optional<std::uint64_t> parse_count_field(std::string_view text, std::string_view key) {
  const auto value = field_value(text, key);
  return value ? parse_number(*value) : std::nullopt;
}

std::optional<std::uint64_t> parse_kib_field(std::string_view text, std::string_view key) {
  const auto value = field_value(text, key);
  if (!value || !value->ends_with(" kB")) return {};
  const auto kib = parse_number(trimmed(value->substr(0, value->size() - 3)));
  if (!kib || *kib > std::numeric_limits<std::uint64_t>::max() / 1024) return {};
  return *kib * 1024;
}

}  // namespace platform::system
