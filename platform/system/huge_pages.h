#pragma once

// Memory for a large buffer that lives as long as its owner, mapped on its own on a 2 MiB
// boundary and marked for transparent huge pages: the kernel then faults it in and frees
// it a 2 MiB page at a time, not 4 KiB at a time, which is most of what ending a process
// with many such buffers would cost.

#include <cstddef>

namespace platform::system {

class HugePageMemory {
 public:
  // No memory.
  HugePageMemory() = default;
  // `bytes` zeroed bytes (at least one page); std::bad_alloc when they cannot be mapped.
  explicit HugePageMemory(std::size_t bytes);
  ~HugePageMemory();
  HugePageMemory(HugePageMemory&& other) noexcept;
  HugePageMemory& operator=(HugePageMemory&& other) noexcept;
  HugePageMemory(const HugePageMemory&) = delete;
  HugePageMemory& operator=(const HugePageMemory&) = delete;

  // On a 2 MiB boundary; null when there is no memory.
  void* data() const { return data_; }
  // The bytes asked for, rounded up to whole 4 KiB pages.
  std::size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace platform::system
