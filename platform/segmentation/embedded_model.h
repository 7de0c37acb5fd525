#pragma once

// The models embedded in the binary.

#include <cstdint>
#include <span>

namespace platform::segmentation {

// The bytes of the person segmentation network embedded in the binary at build time
// (MediaPipe Selfie Segmentation, general model, 256 x 256, TFLite).
std::span<const std::uint8_t> embedded_model();

// The bytes of the salient-object network of the accurate level (U-2-Netp, 320 x 320,
// ONNX).
std::span<const std::uint8_t> embedded_saliency_model();

}  // namespace platform::segmentation
