#pragma once

// The operators that run on the tool's own kernels (kernels/) rather than in XNNPACK. Each
// is one row of kHostOperators (host_operators.cpp): a predicate that says whether an
// operator of the graph is one it runs, and a factory that packs its weights and gives its
// run. A new host operator is one kernel file and one row.

#include <cstddef>
#include <functional>
#include <span>

#include "platform/segmentation/model_graph.h"

namespace platform::segmentation {

// A map as a run sees it: its first float, and the floats from one pixel to the next (its
// channels, or more where the execution plan made it a slice of a wider map).
struct InputMap {
  const float* data = nullptr;
  std::size_t pixel_stride = 0;
};
struct OutputMap {
  float* data = nullptr;
  std::size_t pixel_stride = 0;
};

// An operator's run: `inputs` are its inputs in the operator's order (null data for an
// absent one), then its addend if it has one, then its joined maps, `output` where its
// output goes. Every map
// is dense (a pixel stride of its channels) but where the operator's row takes strides.
using HostRun = std::function<void(std::span<const InputMap> inputs, OutputMap output)>;

// Whether `op` runs on the host: a row of the table takes it. Its shapes are checked when
// the graph is defined (define_steps) as for the operators XNNPACK runs.
bool runs_on_host(const ModelGraph& graph, const Operator& op);

// Whether the run of `op`, which runs_on_host, can finish its output with a folded ADD
// (the operator's `addend`, passed after its inputs) and, for a convolution, a folded
// HARD_SWISH.
bool supports_finish(const ModelGraph& graph, const Operator& op);

// Whether the run of `op`, which runs_on_host, reads each map input with its pixel stride,
// and whether it writes its output with one.
bool reads_pixel_strides(const ModelGraph& graph, const Operator& op);
bool writes_pixel_strides(const ModelGraph& graph, const Operator& op);

// Whether the run of `op`, which runs_on_host, can read its input 0 as the channel
// segments of the maps in `joined` (passed after its inputs and addend), with their pixel
// strides.
bool reads_joined_input(const ModelGraph& graph, const Operator& op);

// The run of an operator that runs_on_host, made by the first row that takes it.
HostRun make_host_run(const ModelGraph& graph, const Operator& op);

}  // namespace platform::segmentation
