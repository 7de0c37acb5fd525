#include "masks/masks.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "cli/fail.h"
#include "cli/files.h"
#include "masks/mask_batch.h"
#include "masks/mask_generator.h"
#include "masks/png_names.h"
#include "platform/system/resources.h"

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
  const std::uint64_t count = std::min<std::uint64_t>(
      {platform::system::usable_cpus(), images, std::max<std::uint64_t>(memory_holds, 1)});
  return {.count = static_cast<unsigned>(std::max<std::uint64_t>(count, 1)),
          .room_for_a_thread = memory_holds > count};
}

// The folder the masks really go to: that of a name joined onto the output operand the
// way the batch joins every name (an empty operand is the current folder).
std::filesystem::path destination_folder(const std::string& output_folder) {
  return std::filesystem::path(join_path(output_folder, "mask.png")).parent_path();
}

// Masks are written under the photos' own names, so a batch whose output folder is its
// input folder would replace every photo with its mask.
bool writes_into(const std::string& input_folder, const std::string& output_folder) {
  std::error_code error;
  const std::filesystem::path destination = destination_folder(output_folder);
  return std::filesystem::is_directory(input_folder, error) &&
         std::filesystem::equivalent(input_folder, destination, error) && !error;
}

void masks_of(const std::string& input_folder, const std::string& output_folder,
              const std::string& mode) {
  create_folder(output_folder);
  if (writes_into(input_folder, output_folder)) {
    fail("no puedo escribir en la carpeta de entrada " + output_folder);
  }
  const auto listing = list_folder(input_folder);
  if (!listing) fail("no puedo leer " + input_folder);
  const std::vector<std::string> names = select_png_names(*listing);

  std::vector<MaskJob> jobs;
  jobs.reserve(names.size());
  for (const std::string& name : names) {
    jobs.push_back({join_path(input_folder, name), join_path(output_folder, name)});
  }
  const Workers workers = workers_for(names.size());
  std::vector<MaskGenerator> generators = make_mask_generators(mode, workers.count);
  make_masks(jobs, generators, workers.room_for_a_thread);
  print_line("máscaras: " + std::to_string(names.size()));
}

}  // namespace

void masks(const std::string& input_folder, const std::string& output_folder,
           const std::string& mode) {
  try {
    masks_of(input_folder, output_folder, mode);
  } catch (const std::bad_alloc&) {
    fail("Vision: " + std::system_category().message(ENOMEM));
  }
}
