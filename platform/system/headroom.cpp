#include "platform/system/headroom.h"

#include <malloc.h>

#include <latch>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace platform::system {

void use_one_malloc_arena() { mallopt(M_ARENA_MAX, 1); }

// Under a sanitizer the allocator is the sanitizer's own: glibc's was never set up, and two
// threads trimming it would set it up at once.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PELMORA_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELMORA_SANITIZER_ALLOCATOR 1
#endif

void return_free_memory() {
#ifndef PELMORA_SANITIZER_ALLOCATOR
  malloc_trim(0);
#endif
}

bool threads_and_memory_free(int threads, std::size_t bytes) {
  std::latch release(1);
  std::vector<std::thread> started;
  bool ok = true;
  try {
    // Untouched, so it costs address space and no pages; kept from the optimiser, which
    // may drop an allocation nothing reads.
    const auto room = std::make_unique_for_overwrite<std::byte[]>(bytes);
    asm volatile("" : : "r"(room.get()) : "memory");
    started.reserve(static_cast<std::size_t>(threads));
    for (int i = 0; i < threads; ++i) started.emplace_back([&release] { release.wait(); });
  } catch (const std::system_error&) {
    ok = false;
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  release.count_down();
  for (std::thread& thread : started) thread.join();
  return ok;
}

}  // namespace platform::system
