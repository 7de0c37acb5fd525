// The mask command's module entry (see cli/command_module.h).

#include "cli/command_module.h"
#include "masks/masks.h"

extern "C" [[gnu::visibility("default")]] void pelmora_mask_command(
    const std::string& input_folder, const std::string& output_folder, const std::string& mode) {
  masks(input_folder, output_folder, mode);
}
