/*
 * Checks HugePageMemory against the kernel's view of the address space as well as its own
 * accessors. One helper reads a mapping's flags from smaps, and the other asks mincore whether a
 * page is still mapped. The tests cover a fresh buffer, then its passage through moves to its
 * release, and last a refused mapping. That last case runs in a forked child, which reports back
 * through its exit code alone.
 */
#include "platform/system/huge_pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace platform::system {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// The "VmFlags:" line of the mapping that holds `address`, from /proc/self/smaps.
std::string vm_flags_at(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  // Set by each "from-to" header and kept for the lines below it, so the flags found belong to the
  // mapping holding the address. A line such as "AnonHugePages:" does not parse as two numbers and
  // leaves it alone.
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2) {
      inside = from <= at && at < to;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line;
    }
  }
  return "";
}

bool mapped(const void* address) {
  unsigned char resident = 0;
  // mincore takes only a page-aligned address, so 0x201fff becomes 0x201000. It reports ENOMEM for
  // an unmapped page; another error counts as mapped, so it cannot pass for a release.
  void* page =
      reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) & ~std::uintptr_t{4095});
  return ::mincore(page, 1, &resident) == 0 || errno != ENOMEM;
}

TEST(HugePageMemory, ZeroedWritableAlignedAndAdvised) {
  // Sizes about the page sizes, and a network's buffer.
  for (const std::size_t bytes : {std::size_t{1}, std::size_t{4096}, std::size_t{4097},
                                  kHugePage - 1, kHugePage, kHugePage + 1, std::size_t{4587904}}) {
    SCOPED_TRACE(bytes);
    HugePageMemory memory(bytes);
    ASSERT_NE(memory.data(), nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory.data()) % kHugePage, 0u);
    // For example, 4097 bytes give 8192, two small pages.
    EXPECT_EQ(memory.size(), (bytes + 4095) / 4096 * 4096);
    auto* bytes_of = static_cast<unsigned char*>(memory.data());
    EXPECT_TRUE(
        std::all_of(bytes_of, bytes_of + memory.size(), [](unsigned char b) { return b == 0; }));
    bytes_of[memory.size() - 1] = 1;
    EXPECT_NE(vm_flags_at(bytes_of).find(" hg"), std::string::npos) << vm_flags_at(bytes_of);
    // Nothing around it is left mapped for it.
    EXPECT_FALSE(mapped(bytes_of + memory.size()));
  }
}

TEST(HugePageMemory, OwnedOnceAndGivenBack) {
  HugePageMemory first(kHugePage + 4096);
  const void* const data = first.data();
  HugePageMemory second(std::move(first));
  EXPECT_EQ(first.data(), nullptr);
  EXPECT_EQ(first.size(), 0u);
  EXPECT_EQ(second.data(), data);
  HugePageMemory third(4096);
  // Kept because the assignment below unmaps this buffer, after which only the address can be
  // checked.
  const void* const replaced = third.data();
  third = std::move(second);
  EXPECT_EQ(third.data(), data);
  EXPECT_FALSE(mapped(replaced));
  { const HugePageMemory gone = std::move(third); }
  EXPECT_FALSE(mapped(data));
}

TEST(HugePageMemory, NoAddressSpaceIsBadAlloc) {
  // In a child, since the limit is the process's.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    // Well below what the child already maps plus 64 MiB.
    std::ifstream status("/proc/self/status");
    std::size_t mapped_kib = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmSize:")) mapped_kib = std::stoul(line.substr(7));
    }
    // With 32 MiB to spare, the 64 MiB request fails, while the 16 MiB one fits even with its
    // extra 2 MiB.
    limit.rlim_cur = (mapped_kib << 10) + (std::size_t{32} << 20);
    ::setrlimit(RLIMIT_AS, &limit);
    // Stays 2 if the large request is wrongly granted; 3 means the small one was refused.
    int code = 2;
    try {
      const HugePageMemory memory(std::size_t{64} << 20);
    } catch (const std::bad_alloc&) {
      code = 0;
    }
    // Just under the limit still maps, the huge page it reserves besides included.
    try {
      const HugePageMemory memory(std::size_t{16} << 20);
    } catch (const std::bad_alloc&) {
      code = 3;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace platform::system
