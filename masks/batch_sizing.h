#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/segmentation/segmenter.h"
#include "platform/system/resources.h"

// How many workers a batch runs and how far ahead of the naming they may go: pure
// functions of what the machine gives, beside the calls that read it from the machine.

struct Workers {
  unsigned count = 1;
  // CPUs beyond the workers', that the memory has room for: they help with large masks.
  unsigned spare_cpus = 0;
  // Room for the thread of one more worker: then a lone worker may run on a thread of its
  // own while the main thread waits for the disk.
  bool room_for_a_thread = false;
};

// What one worker may need at most, resident and in address space, at a quality level.
struct WorkerNeeds {
  std::uint64_t resident = 0;
  std::uint64_t address_space = 0;
};
WorkerNeeds worker_needs(platform::segmentation::Quality quality);

// One worker per CPU, but no more than there are images, than `room` can hold of workers
// that need `needs` each or than there are `threads_left` for (none: unlimited), and at
// least one.
Workers workers_for(std::size_t images, unsigned cpus, const platform::system::MemoryRoom& room,
                    const WorkerNeeds& needs,
                    std::optional<std::uint64_t> threads_left = std::nullopt);
// The same for the CPUs the process may use, the memory it can still have and the threads
// it may still start.
Workers workers_for(std::size_t images, const WorkerNeeds& needs);

// How many images the workers may hold between the oldest one not yet named and the
// newest one taken: eight per worker, within what the descriptor limit (none: unlimited)
// leaves beside `descriptors_open`, and at least one.
std::size_t window_for(std::size_t workers, std::optional<std::uint64_t> descriptor_limit,
                       std::uint64_t descriptors_open);
// The same for the process's limit and the descriptors it holds now.
std::size_t window_for(std::size_t workers);
