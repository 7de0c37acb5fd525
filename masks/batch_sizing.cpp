#include "masks/batch_sizing.h"

#include <algorithm>

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// How many images the workers may run ahead of the oldest one not yet named, per worker:
// enough that a slow photo at the head of the queue keeps few cores idle. On ordinary
// photos with a 6000 x 4000 one every twenty names, 4 x N took 2.5x less time than N and
// 8 x N 1.6x less than 4 x N; on photos of like sizes 2 x N to 8 x N are alike.
constexpr std::size_t kWindowPerWorker = 8;
// Descriptors left to the libraries beyond those the process holds when the batch starts.
constexpr std::uint64_t kSpareDescriptors = 2;

}  // namespace

WorkerNeeds worker_needs(platform::segmentation::Quality quality) {
  // What one worker may need at most, whatever the photo: the decode keeps a working copy
  // of at most 1024 pixels a side and streams the rest, so this is mostly the networks'
  // weights and buffers, with room to spare: about 16 MB resident a worker for the selfie
  // network, and at the accurate level a U-2-Netp runtime of some 120 MB more (its maps at
  // 320 x 320 and its weights): 142 MB for one worker on 6000 x 4000 photos, and 170 MB of
  // address space (bench/README.md). Workers share the runtimes, but where the memory holds
  // fewer workers than there are runtimes for, each has one of its own. Its address space
  // is larger: the thread's stack and the allocator's arena for it are reserved whole.
  if (quality == platform::segmentation::Quality::accurate) {
    return {.resident = 176 * kMiB, .address_space = 320 * kMiB};
  }
  return {.resident = 32 * kMiB, .address_space = 160 * kMiB};
}

Workers workers_for(std::size_t images, unsigned cpus, const platform::system::MemoryRoom& room,
                    const WorkerNeeds& needs, std::optional<std::uint64_t> threads_left) {
  std::uint64_t memory_holds = UINT64_MAX;
  if (room.resident) memory_holds = std::min(memory_holds, *room.resident / needs.resident);
  if (room.address_space) {
    memory_holds = std::min(memory_holds, *room.address_space / needs.address_space);
  }
  // Each worker of several runs on a thread of its own; a lone one runs on the main thread
  // when there is none to be had. The threads that flush beside them and the helpers are
  // made where they can be, and their work done by the worker where they cannot.
  const std::uint64_t threads = threads_left.value_or(UINT64_MAX);
  const std::uint64_t count = std::max<std::uint64_t>(
      std::min<std::uint64_t>({cpus, images, std::max<std::uint64_t>(memory_holds, 1),
                               std::max<std::uint64_t>(threads, 1)}),
      1);
  // A helper needs far less than a worker; counting it as one keeps well within the room.
  const std::uint64_t helpers_fit = std::min<std::uint64_t>({cpus, memory_holds, threads});
  return {.count = static_cast<unsigned>(count),
          .spare_cpus = static_cast<unsigned>(helpers_fit > count ? helpers_fit - count : 0),
          .room_for_a_thread = memory_holds > count && threads > 0};
}

Workers workers_for(std::size_t images, const WorkerNeeds& needs) {
  const platform::system::Resources now = platform::system::resources_now();
  return workers_for(images, now.cpus, now.memory, needs, now.threads);
}

// An image in the window holds one descriptor at most at any time, whichever worker has
// it: its source while it is decoded, then its mask until the mask is named. Each worker
// may need one more for a moment: the C library reads the number of CPUs from a file at
// the first allocations of new threads. So the window is what the descriptor limit
// leaves beside those held already (the standard streams, the output folder), a few
// spare and one for each worker; and at least one image, which alone fails with its
// cause if even that cannot be had.
std::size_t window_for(std::size_t workers, std::optional<std::uint64_t> descriptor_limit,
                       std::uint64_t descriptors_open) {
  std::size_t window = kWindowPerWorker * workers;
  if (descriptor_limit) {
    const std::uint64_t kept = descriptors_open + kSpareDescriptors + workers;
    const std::uint64_t free = *descriptor_limit > kept ? *descriptor_limit - kept : 0;
    window = static_cast<std::size_t>(std::clamp<std::uint64_t>(free, 1, window));
  }
  return window;
}

std::size_t window_for(std::size_t workers) {
  const std::optional<std::uint64_t> limit = platform::system::open_file_limit();
  return window_for(workers, limit, limit ? platform::system::open_descriptor_count(*limit) : 0);
}
