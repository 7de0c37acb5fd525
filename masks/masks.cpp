#include "masks/masks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "cli/fail.h"
#include "cli/files.h"
#include "cli/messages.h"
#include "masks/mask_batch.h"
#include "masks/mask_generator.h"
#include "masks/png_names.h"
#include "platform/image/atomic_file.h"
#include "platform/system/resources.h"
#include "platform/system/signals.h"
#include "platform/system/spare_cpus.h"

namespace {

// What one worker may need at most, whatever the photo: the decode keeps a working copy
// of at most 1024 pixels a side and streams the rest, so this is mostly the network's
// weights and buffers (about 16 MB resident a worker measured on 6000 x 4000 photos, see
// bench/), with room to spare. Its address space is larger: the thread's stack and the
// allocator's arena for it are reserved whole.
constexpr std::uint64_t kWorkerBytes = std::uint64_t{32} << 20;
constexpr std::uint64_t kWorkerAddressSpace = std::uint64_t{160} << 20;

struct Workers {
  unsigned count = 1;
  // CPUs beyond the workers', that the memory has room for: they help with large masks.
  unsigned spare_cpus = 0;
  // Room for the thread of one more worker: then a lone worker may run on a thread of its
  // own while the main thread waits for the disk.
  bool room_for_a_thread = false;
};

// One worker per CPU the process may use, but no more than there are images or than the
// memory it can still have can hold.
Workers workers_for(std::size_t images) {
  std::uint64_t memory_holds = UINT64_MAX;
  const platform::system::MemoryRoom room = platform::system::available_memory();
  if (room.resident) memory_holds = std::min(memory_holds, *room.resident / kWorkerBytes);
  if (room.address_space) {
    memory_holds = std::min(memory_holds, *room.address_space / kWorkerAddressSpace);
  }
  const unsigned cpus = platform::system::usable_cpus();
  const std::uint64_t count = std::max<std::uint64_t>(
      std::min<std::uint64_t>({cpus, images, std::max<std::uint64_t>(memory_holds, 1)}), 1);
  // A helper needs far less than a worker; counting it as one keeps well within the room.
  const std::uint64_t helpers_fit = std::min<std::uint64_t>(cpus, memory_holds);
  return {.count = static_cast<unsigned>(count),
          .spare_cpus = static_cast<unsigned>(helpers_fit > count ? helpers_fit - count : 0),
          .room_for_a_thread = memory_holds > count};
}

// Masks are written under the photos' own names, so a batch whose output folder is its
// input folder would replace every photo with its mask. The folders are compared as
// opened, by device and inode, so that no spelling of either path can hide it.
bool writes_into(const std::string& input_folder, const platform::image::OpenFolder& output) {
  if (!output) return false;
  const platform::image::OpenFolder input = platform::image::open_folder(input_folder);
  struct stat input_status {};
  struct stat output_status {};
  return input && ::fstat(input->get(), &input_status) == 0 &&
         ::fstat(output->get(), &output_status) == 0 &&
         input_status.st_dev == output_status.st_dev && input_status.st_ino == output_status.st_ino;
}

void masks_of(const std::string& input_folder, const std::string& output_folder,
              const std::string& mode) {
  // Opened once: every mask is made relative to it, so a rename or a swap of the path
  // during the run cannot send one anywhere else. When it cannot be had, the first mask
  // to be written fails with the cause.
  const platform::image::OpenFolder output = make_folder(output_folder);
  if (writes_into(input_folder, output)) {
    fail(message::output_is_input(output_folder));
  }
  platform::system::clean_up_on_fatal_signals();
  const auto listing = list_folder(input_folder);
  if (!listing) fail(message::cannot_read(input_folder));
  const std::vector<std::string> names = select_png_names(*listing);

  std::vector<MaskJob> jobs;
  jobs.reserve(names.size());
  for (const std::string& name : names) {
    jobs.push_back({join_path(input_folder, name), {&output, name}});
  }
  const Workers workers = workers_for(names.size());
  platform::system::SpareCpus spare(workers.spare_cpus, workers.count);
  std::vector<MaskGenerator> generators = make_mask_generators(mode, workers.count, &spare);
  make_masks(jobs, generators, workers.room_for_a_thread);
  print_line("máscaras: " + std::to_string(names.size()));
}

}  // namespace

void masks(const std::string& input_folder, const std::string& output_folder,
           const std::string& mode) {
  try {
    masks_of(input_folder, output_folder, mode);
  } catch (const std::bad_alloc&) {
    fail(message::vision(std::system_category().message(ENOMEM)));
  }
}
