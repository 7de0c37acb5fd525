#pragma once

// The operators that run on the tool's own kernels (kernels/) rather than in XNNPACK. Each
// is one row of kHostOperators (host_operators.cpp): a predicate that says whether an
// operator of the graph is one it runs, and a factory that packs its weights and gives its
// run. A new host operator is one kernel file and one row.

#include <functional>
#include <span>

#include "platform/segmentation/model_graph.h"

namespace platform::segmentation {

// An operator's run: `inputs` are the floats of its inputs in the operator's order (null
// for an absent one), then its addend if it has one, `output` where its output goes.
using HostRun = std::function<void(std::span<const float* const> inputs, float* output)>;

// Whether `op` runs on the host: a row of the table takes it. Its shapes are checked when
// the graph is defined (define_steps) as for the operators XNNPACK runs.
bool runs_on_host(const ModelGraph& graph, const Operator& op);

// Whether the run of `op`, which runs_on_host, can finish its output with a folded ADD
// (the operator's `addend`, passed after its inputs) and, for a convolution, a folded
// HARD_SWISH.
bool supports_finish(const ModelGraph& graph, const Operator& op);

// The run of an operator that runs_on_host, made by the first row that takes it.
HostRun make_host_run(const ModelGraph& graph, const Operator& op);

}  // namespace platform::segmentation
