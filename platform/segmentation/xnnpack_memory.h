#pragma once

// The memory XNNPACK works with. This XNNPACK does not check every allocation it makes
// while it builds a runtime, and crashes where one fails; so while a runtime is built,
// what the C library refuses it is given from a block reserved beforehand, and the
// runtime that needed it is reported out of memory and deleted by its maker.

#include <xnnpack.h>

#include <cstddef>
#include <memory>

namespace platform::segmentation {

// The allocator to hand xnn_initialize: the C library's, drawing on the calling thread's
// RuntimeReserve, if any, where that fails.
const xnn_allocator* xnnpack_allocator();

// A block that XNNPACK's allocations on this thread fall back on for as long as it lives.
// Everything built on it must be deleted before it goes.
class RuntimeReserve {
 public:
  // std::bad_alloc where `bytes` cannot be had. One per thread at a time.
  explicit RuntimeReserve(std::size_t bytes);
  ~RuntimeReserve();
  RuntimeReserve(const RuntimeReserve&) = delete;
  RuntimeReserve& operator=(const RuntimeReserve&) = delete;

  // Whether anything came from the block: the C library had no memory for it.
  bool drawn_on() const { return drawn_on_; }

  // An allocation from the block, aligned to `alignment` (a power of 2); null when it
  // has no room left.
  void* take(std::size_t alignment, std::size_t size);
  // Whether `pointer` lies in the block.
  bool holds(const void* pointer) const;
  // The size asked for a pointer the block gave.
  static std::size_t size_of(const void* pointer);

 private:
  std::unique_ptr<std::byte[]> block_;
  std::size_t size_;
  std::size_t used_ = 0;
  bool drawn_on_ = false;
};

}  // namespace platform::segmentation
