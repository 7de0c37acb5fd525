#pragma once

// The operator mapping: the plain graph of a model defined as an XNNPACK subgraph, one
// XNNPACK node per operator, with every shape checked on the way.

#include <cstdint>
#include <utility>

#include "platform/expected.h"
#include "platform/segmentation/model_graph.h"

struct xnn_subgraph;

namespace platform::segmentation {

// External value ids of the subgraph: the input, the output and the logits.
constexpr std::uint32_t kInputId = 0;
constexpr std::uint32_t kOutputId = 1;
constexpr std::uint32_t kLogitsId = 2;
constexpr std::uint32_t kExternalIds = 3;

// Output size and leading / trailing padding of one spatial axis of a convolution or
// pooling, as TensorFlow defines them.
struct AxisGeometry {
  std::size_t out = 0;
  std::uint32_t before = 0;
  std::uint32_t after = 0;
};
// Fails (nullopt-like: out == 0) on a zero stride, dilation or kernel, or a VALID kernel
// larger than its input.
AxisGeometry conv_axis(std::size_t in, std::size_t kernel, std::size_t stride, std::size_t dilation,
                       Padding padding);

// The clamp range of a fused activation.
std::pair<float, float> activation_range(Activation activation);

// Defines `graph` in `subgraph`, whose static values then point into `graph`'s constants
// (so `graph` must outlive every runtime made from it). Returns whether the logits are an
// external output (kLogitsId).
Expected<bool> define_subgraph(const ModelGraph& graph, xnn_subgraph* subgraph);

}  // namespace platform::segmentation
