#pragma once

// The model reader: the bytes of a TFLite model to the plain graph of model_graph.h.

#include <cstdint>
#include <span>

#include "platform/expected.h"
#include "platform/segmentation/model_graph.h"

namespace platform::segmentation {

// Reads a TFLite model. The bytes are checked with the FlatBuffers verifier before anything
// is read and are not needed after the call. Every operator, tensor type and option is
// checked against what the engine supports; shapes are checked by the XNNPACK mapping.
Expected<ModelGraph> read_model(std::span<const std::uint8_t> model);

}  // namespace platform::segmentation
