#include "platform/segmentation/xnnpack_memory.h"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace platform::segmentation {
namespace {

// In the initial block of thread-local data: a module's other thread-local data is made on
// a thread's first use of it, where memory that fails ends the process in the loader.
thread_local RuntimeReserve* reserve __attribute__((tls_model("initial-exec"))) = nullptr;

// Each allocation from the block is preceded by its size, for a later reallocation.
constexpr std::size_t kHeader = 16;

void* allocate(void* /*context*/, std::size_t size) {
  if (void* memory = std::malloc(size)) return memory;
  return reserve != nullptr ? reserve->take(kHeader, size) : nullptr;
}

void deallocate(void* /*context*/, void* pointer) {
  // What the block gave goes with the block.
  if (reserve != nullptr && reserve->holds(pointer)) return;
  std::free(pointer);
}

void* reallocate(void* context, void* pointer, std::size_t size) {
  if (pointer == nullptr) return allocate(context, size);
  if (reserve != nullptr && reserve->holds(pointer)) {
    void* moved = allocate(context, size);
    if (moved != nullptr) {
      std::memcpy(moved, pointer, std::min(size, RuntimeReserve::size_of(pointer)));
    }
    return moved;
  }
  if (void* moved = std::realloc(pointer, size)) return moved;
  if (reserve == nullptr) return nullptr;
  // A failed realloc keeps the old block: it goes back to the C library once copied.
  void* taken = reserve->take(kHeader, size);
  if (taken != nullptr) {
    std::memcpy(taken, pointer, std::min(size, ::malloc_usable_size(pointer)));
    std::free(pointer);
  }
  return taken;
}

void* aligned_allocate(void* /*context*/, std::size_t alignment, std::size_t size) {
  void* memory = nullptr;
  if (::posix_memalign(&memory, std::max(alignment, sizeof(void*)), size) == 0) return memory;
  return reserve != nullptr ? reserve->take(std::max(alignment, kHeader), size) : nullptr;
}

const xnn_allocator kAllocator = {.context = nullptr,
                                  .allocate = allocate,
                                  .reallocate = reallocate,
                                  .deallocate = deallocate,
                                  .aligned_allocate = aligned_allocate,
                                  .aligned_deallocate = deallocate};

}  // namespace

const xnn_allocator* xnnpack_allocator() { return &kAllocator; }

RuntimeReserve::RuntimeReserve(std::size_t bytes)
    : block_(std::make_unique_for_overwrite<std::byte[]>(bytes)), size_(bytes) {
  reserve = this;
}

RuntimeReserve::~RuntimeReserve() { reserve = nullptr; }

void* RuntimeReserve::take(std::size_t alignment, std::size_t size) {
  const auto base = reinterpret_cast<std::uintptr_t>(block_.get());
  const std::uintptr_t start = (base + used_ + kHeader + alignment - 1) & ~(alignment - 1);
  if (start - base > size_ || size > size_ - (start - base)) return nullptr;
  // From the block's own pointer, not from an integer, so that it keeps where it came from.
  std::byte* const at = block_.get() + (start - base);
  std::memcpy(at - kHeader, &size, sizeof size);
  used_ = start - base + size;
  drawn_on_ = true;
  return at;
}

bool RuntimeReserve::holds(const void* pointer) const {
  const auto at = reinterpret_cast<std::uintptr_t>(pointer);
  const auto base = reinterpret_cast<std::uintptr_t>(block_.get());
  return at >= base && at < base + size_;
}

std::size_t RuntimeReserve::size_of(const void* pointer) {
  std::size_t size = 0;
  std::memcpy(&size, static_cast<const std::byte*>(pointer) - kHeader, sizeof size);
  return size;
}

}  // namespace platform::segmentation
