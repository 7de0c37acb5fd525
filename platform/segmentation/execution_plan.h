#pragma once

// The network as it runs: the operators of the graph with every RELU folded into the
// operator that writes its input, and the HARD_SWISHes and ADDs that can be folded into
// the host operator that writes their input or one of their operands, cut into units that run one
// after the other (a run of XNNPACK operators, one subgraph, or one operator on the host), and the
// place of every tensor in one arena of floats, shared by tensors that are never needed at once.
// Some tensors share the place of another on purpose: an input of a concatenation that is
// written and read only by host operators that take pixel strides is placed as its slice
// of the concatenation's output, and the output of an ADD takes the place of an operand
// that no later step reads. Each is kept only where it makes the arena no larger.

#include <cstddef>
#include <vector>

#include "platform/segmentation/model_graph.h"

namespace platform::segmentation {

struct Unit {
  std::size_t first = 0, count = 0;  // steps
  bool host = false;                 // one step, run on the host
};

struct ExecutionPlan {
  std::vector<Operator> steps;
  std::vector<Unit> units;
  // Per tensor: its first float in the arena, or kNowhere (constants, unused tensors).
  std::vector<std::size_t> offsets;
  // Per tensor with a place: the floats from one of its pixels to the next. Its channels,
  // but for a map placed as its channels' slice of a concatenation's output (which then
  // has nothing to copy): that output's channels.
  std::vector<std::size_t> pixel_strides;
  std::size_t arena_floats = 0;
};

constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);

// The graph input, output and logits keep their place for the whole pass and after it.
ExecutionPlan plan_execution(const ModelGraph& graph);

}  // namespace platform::segmentation
