#pragma once

// The ONNX reader: the bytes of an ONNX model (opset 11, one fixed input size) to the plain
// graph of model_graph.h, channels last.

#include <cstdint>
#include <span>

#include "platform/expected.h"
#include "platform/segmentation/model_graph.h"

namespace platform::segmentation {

// Reads an ONNX model with a float input [1, 3, H, W] of fixed size and takes its first
// output, a map [1, 1, H, W]. The chains of Shape, Gather, Unsqueeze, Slice, Cast and
// Concat that work out sizes from shapes are evaluated here, at that fixed size, so the
// graph holds only Conv, Relu, Add, MaxPool, Resize, Concat and Sigmoid, laid out channels
// last, with the convolution weights turned to [O, kh, kw, I]. Every attribute and shape
// those use is checked; anything else, or bytes that are not a model, fails with a
// description. Operators the first output does not need are left out. The bytes are not
// needed after the call.
Expected<ModelGraph> read_onnx_model(std::span<const std::uint8_t> model);

}  // namespace platform::segmentation
