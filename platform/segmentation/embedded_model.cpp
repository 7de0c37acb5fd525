/*
 * Each function pairs two linker symbols into a read-only view of bytes that live as long as the
 * program, so nothing is copied or freed.
 */
#include "platform/segmentation/embedded_model.h"

#include <cstdint>
#include <span>

// Defined in the generated embedded_*.S: the bytes of the model files.
extern "C" const std::uint8_t pelmora_segmentation_model_begin[];
extern "C" const std::uint8_t pelmora_segmentation_model_end[];
extern "C" const std::uint8_t pelmora_saliency_model_begin[];
extern "C" const std::uint8_t pelmora_saliency_model_end[];

namespace platform::segmentation {

std::span<const std::uint8_t> embedded_model() {
  // The length is end minus begin, so both symbols must bound the same model.
  return {pelmora_segmentation_model_begin, pelmora_segmentation_model_end};
}

std::span<const std::uint8_t> embedded_saliency_model() {
  return {pelmora_saliency_model_begin, pelmora_saliency_model_end};
}

}  // namespace platform::segmentation
