#pragma once

// The model embedded in the binary.

#include <cstdint>
#include <span>

namespace platform::segmentation {

// The bytes of the network embedded in the binary at build time (MediaPipe Selfie
// Segmentation, general model, 256 x 256).
std::span<const std::uint8_t> embedded_model();

}  // namespace platform::segmentation
