#include "masks/masks.h"

#include <sys/stat.h>

#include <string>

#include "cli/fail.h"
#include "cli/files.h"
#include "masks/mask_generator.h"
#include "masks/png_names.h"

namespace {

// Masks are written under the photos' own names, so a batch whose output folder is its
// input folder would replace every photo with its mask.
bool same_folder(const std::string& first, const std::string& second) {
  struct stat a {};
  struct stat b {};
  return ::stat(first.c_str(), &a) == 0 && ::stat(second.c_str(), &b) == 0 && S_ISDIR(a.st_mode) &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

void masks(const std::string& input_folder, const std::string& output_folder,
           const std::string& mode) {
  create_folder(output_folder);
  if (same_folder(input_folder, output_folder)) {
    fail("no puedo escribir en la carpeta de entrada " + output_folder);
  }
  const auto listing = list_folder(input_folder);
  if (!listing) fail("no puedo leer " + input_folder);
  const std::vector<std::string> names = select_png_names(*listing);

  {
    MaskGenerator generator(mode);
    for (const std::string& name : names) {
      generator.writeMask(join_path(input_folder, name), join_path(output_folder, name));
    }
    print_line("máscaras: " + std::to_string(names.size()));
  }
}
