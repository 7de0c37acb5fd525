#pragma once

// The operator mapping: operators of the plain graph defined as XNNPACK nodes, one node
// per operator, with every shape checked on the way.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "platform/expected.h"
#include "platform/segmentation/model_graph.h"

struct xnn_subgraph;

namespace platform::segmentation {

// Output size and leading / trailing padding of one spatial axis of a convolution or
// pooling, as TensorFlow defines them.
struct AxisGeometry {
  std::size_t out = 0;
  std::uint32_t before = 0;
  std::uint32_t after = 0;
};
// Fails on a zero stride, dilation or kernel, or a VALID kernel larger than its input.
Expected<AxisGeometry> conv_axis(std::size_t in, std::size_t kernel, std::size_t stride,
                                 std::size_t dilation, Padding padding);

// The clamp range of a fused activation.
std::pair<float, float> activation_range(Activation activation);

// Which input of a MUL is a factor per channel of the other, a map [1, H, W, C] larger
// than one pixel: 0 or 1, or -1 when it is not such a product.
int channel_scale_of(const ModelGraph& graph, const Operator& op);

// Defines `steps`, operators of `graph` in the order they run, in `subgraph`, whose
// static values then point into `graph`'s constants (so `graph` must outlive every
// runtime made from it). Every tensor that is not a constant is an external value whose
// id is its index (the subgraph has graph.tensors.size() external ids). `written` marks
// the tensors written so far (the graph input at first) and gains the steps' outputs.
// Without a subgraph the steps are only checked. Returns the external values used.
Expected<std::vector<int>> define_steps(const ModelGraph& graph, std::span<const Operator> steps,
                                        std::vector<bool>& written, xnn_subgraph* subgraph);

}  // namespace platform::segmentation
