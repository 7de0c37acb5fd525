#pragma once

// The network as it runs: the operators of the graph with every RELU folded into the
// operator that writes its input, and the HARD_SWISHes and ADDs that can be folded into
// the host operator that writes their input or one of their operands, cut into units that run one
// after the other (a run of XNNPACK operators, one subgraph, or one operator on the host), and the
// place of every tensor in one arena of floats, shared by tensors that are never needed at once.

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
  std::size_t arena_floats = 0;
};

constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);

// The graph input, output and logits keep their place for the whole pass and after it.
ExecutionPlan plan_execution(const ModelGraph& graph);

}  // namespace platform::segmentation
