#include "masks/masks.h"

#include <sys/stat.h>

#include <exception>
#include <new>
#include <string>
#include <vector>

#include "cli/fail.h"
#include "cli/files.h"
#include "cli/messages.h"
#include "masks/batch_sizing.h"
#include "masks/mask_batch.h"
#include "masks/mask_generator.h"
#include "masks/png_names.h"
#include "platform/system/atomic_file.h"
#include "platform/system/signals.h"
#include "platform/system/spare_cpus.h"

namespace {

// Masks are written under the photos' own names, so a batch whose output folder is its
// input folder would replace every photo with its mask. The folders are compared as
// opened, by device and inode, so that no spelling of either path can hide it.
bool writes_into(const std::string& input_folder, const platform::system::OpenFolder& output) {
  if (!output) return false;
  const platform::system::OpenFolder input = platform::system::open_folder(input_folder);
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
  // to be written fails with the cause, a message about the folder rather than the photo.
  platform::system::OpenFolder output = make_folder(output_folder);
  if (!output) {
    output = platform::Failure{message::output_folder(
        output_folder.empty() ? std::string(".") : output_folder, output.error())};
  }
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
  const Workers workers = workers_for(names.size(), worker_needs(quality_of(mode)));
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
    fail(message::kVisionOutOfMemory);
  } catch (const std::exception& error) {
    fail(message::vision(error.what()));
  }
}
