#pragma once

// Room for libraries that cannot fail in order: a process-wide allocator setting, and a
// probe that tells whether threads and memory can still be had before such a library
// starts threads of its own.

#include <cstddef>

namespace platform::system {

// One malloc arena for the whole process. A thread's first allocation would otherwise
// reserve an arena of 64 MiB of address space of its own, taking the room a probe found.
void use_one_malloc_arena();

// Hands the memory malloc holds free, in every arena, back to the kernel. A thread that
// is done with its buffers frees their pages then, beside the others' work, rather than
// the kernel one 4 KiB page after another at the process's end.
void return_free_memory();

// Whether `threads` threads can be started together while `bytes` of address space are
// held beside them; all are released again before it returns.
bool threads_and_memory_free(int threads, std::size_t bytes);

}  // namespace platform::system
