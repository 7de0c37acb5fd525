#include "platform/segmentation/embedded_model.h"

#include <cstdint>
#include <span>

// Defined in the generated embedded_model.S: the bytes of the model file.
extern "C" const std::uint8_t pelmora_segmentation_model_begin[];
extern "C" const std::uint8_t pelmora_segmentation_model_end[];

namespace platform::segmentation {

std::span<const std::uint8_t> embedded_model() {
  return {pelmora_segmentation_model_begin, pelmora_segmentation_model_end};
}

}  // namespace platform::segmentation
