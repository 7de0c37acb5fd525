#include "platform/system/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <utility>

namespace platform::system {
namespace {

constexpr std::size_t kSmallPage = std::size_t{4} << 10;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t round_up(std::size_t bytes, std::size_t to) { return (bytes + to - 1) / to * to; }

}  // namespace

HugePageMemory::HugePageMemory(std::size_t bytes) {
  const std::size_t size = round_up(bytes == 0 ? 1 : bytes, kSmallPage);
  if (size < bytes || size > SIZE_MAX - kHugePage) throw std::bad_alloc();
  // A huge page more than asked for, so that a 2 MiB boundary lies in it; what lies before
  // the boundary and after the end is given back at once. The end keeps small pages:
  // rounding it up to a huge page would cost up to 2 MiB of memory for little.
  const std::size_t reserved = size + kHugePage;
  void* const mapped =
      ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = round_up(start, kHugePage);
  if (aligned > start) ::munmap(mapped, aligned - start);
  const std::size_t after = start + reserved - (aligned + size);
  // From the mapping's own pointer, not from an integer, so that the pointer keeps where
  // it came from.
  char* const first = static_cast<char*>(mapped) + (aligned - start);
  if (after > 0) ::munmap(first + size, after);
  data_ = first;
  size_ = size;
  // Only advice: where the kernel has transparent huge pages off or none free, the
  // memory is the same, in small pages.
  ::madvise(data_, size_, MADV_HUGEPAGE);
}

HugePageMemory::~HugePageMemory() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

HugePageMemory::HugePageMemory(HugePageMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

HugePageMemory& HugePageMemory::operator=(HugePageMemory&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

}  // namespace platform::system
