#pragma once

// Room for libraries that cannot fail in order: a process-wide allocator setting, and a
// probe that tells whether threads and memory can still be had before such a library
// starts threads of its own.

#include <cstddef>

namespace platform::system {

// One malloc arena for the whole process. A thread's first allocation would otherwise
// reserve an arena of 64 MiB of address space of its own, taking the room a probe found.
void use_one_malloc_arena();

// Whether `threads` threads can be started together while `bytes` of address space are
// held beside them; all are released again before it returns.
bool threads_and_memory_free(int threads, std::size_t bytes);

}  // namespace platform::system
