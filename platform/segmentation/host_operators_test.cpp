// Every host operator against XNNPACK on a tiny model of that one operator, on each vector
// path: a kernel that claims XNNPACK's sums in XNNPACK's order must give the same bits;
// the block deconvolution, which sums in its own order, the same values but for rounding.
// And the table takes what it should: each model's operator runs on the host.

#include "platform/segmentation/host_operators.h"

#include <gtest/gtest.h>
#include <xnnpack.h>

#include <cmath>
#include <cstring>
#include <span>
#include <vector>

#include "platform/segmentation/execution_plan.h"
#include "platform/segmentation/model_reader.h"
#include "platform/segmentation/xnnpack_graph.h"
#include "testing/tiny_models.h"
#include "testing/vector_paths.h"

namespace platform::segmentation {
namespace {

namespace tiny = testing_support::tiny;

// XNNPACK may read this many floats past the end of a tensor.
constexpr std::size_t kSlack = 16;

std::vector<float> input_for(std::size_t count) {
  std::vector<float> input(count + kSlack);
  for (std::size_t i = 0; i < count; ++i) input[i] = std::sin(0.37f * static_cast<float>(i)) * 3;
  return input;
}

// The operators run by XNNPACK on `input` (the first input of the first), into `output`
// (the output of the last).
void run_in_xnnpack(const ModelGraph& g, std::span<const Operator> ops, const float* input,
                    float* output) {
  const Operator& op = ops.front();
  ASSERT_EQ(xnn_initialize(nullptr), xnn_status_success);
  xnn_subgraph_t subgraph = nullptr;
  ASSERT_EQ(xnn_create_subgraph(static_cast<std::uint32_t>(g.tensors.size()), 0, &subgraph),
            xnn_status_success);
  std::vector<bool> written(g.tensors.size(), false);
  written[static_cast<std::size_t>(op.inputs[0])] = true;
  const auto externals = define_steps(g, ops, written, subgraph);
  ASSERT_TRUE(externals) << externals.error();
  xnn_runtime_t runtime = nullptr;
  const xnn_status made = xnn_create_runtime_v2(subgraph, nullptr, 0, &runtime);
  ASSERT_EQ(made, xnn_status_success);
  std::vector<xnn_external_value> values;
  std::vector<std::vector<float>> between;
  for (const int t : *externals) {
    float* place = output;
    if (t == op.inputs[0]) {
      place = const_cast<float*>(input);
    } else if (t != ops.back().output) {
      between.emplace_back(element_count(g.tensors[static_cast<std::size_t>(t)].shape) + kSlack);
      place = between.back().data();
    }
    values.push_back({static_cast<std::uint32_t>(t), place});
  }
  const bool ran = xnn_setup_runtime(runtime, values.size(), values.data()) == xnn_status_success &&
                   xnn_invoke_runtime(runtime) == xnn_status_success;
  xnn_delete_runtime(runtime);
  xnn_delete_subgraph(subgraph);
  ASSERT_TRUE(ran);
}

// Tensor `t` as a run reads it, dense: `data` for the model's input `input`, else its
// constant data, or none.
InputMap map_of(const ModelGraph& g, int t, int input, const float* data) {
  const Tensor& tensor = g.tensors[static_cast<std::size_t>(t)];
  const float* place = t == input ? data : tensor.data.empty() ? nullptr : tensor.data.data();
  return {place, tensor.shape.empty() ? 1 : tensor.shape.back()};
}

OutputMap dense_output(const ModelGraph& g, int t, float* data) {
  return {data, g.tensors[static_cast<std::size_t>(t)].shape.back()};
}

// The first `count` outputs of the host's run against XNNPACK's: the same bits where the
// kernel claims XNNPACK's order of sums, else within rounding; and nothing stored past them.
void expect_xnnpacks_result(const std::vector<float>& on_host, const std::vector<float>& in_xnnpack,
                            std::size_t count, bool xnnpack_order) {
  std::size_t differ = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const bool same = xnnpack_order ? std::memcmp(&on_host[i], &in_xnnpack[i], sizeof(float)) == 0
                                    : std::abs(on_host[i] - in_xnnpack[i]) <=
                                          1e-5f * (1 + std::abs(in_xnnpack[i]));
    if (!same && ++differ <= 3) {
      ADD_FAILURE() << "output " << i << ": host " << on_host[i] << ", XNNPACK " << in_xnnpack[i];
    }
  }
  EXPECT_EQ(differ, 0u) << "of " << count;
  EXPECT_EQ(on_host[count], 1234.5f) << "a store past the output";
}

using HostOperatorOnEveryPath = testing_support::OnEveryPath;
PELMORA_ON_EVERY_PATH(HostOperatorOnEveryPath, system::every_vector_path());

TEST_P(HostOperatorOnEveryPath, GivesXnnpacksBits) {
  for (const tiny::HostModel& host_model : tiny::host_operator_models()) {
    SCOPED_TRACE(host_model.name);
    auto graph = read_model(tiny::build(host_model.model));
    ASSERT_TRUE(graph) << graph.error();
    ASSERT_EQ(graph->operators.size(), 3u);
    const Operator& op = graph->operators[1];
    ASSERT_TRUE(runs_on_host(*graph, op));

    const std::vector<float> input =
        input_for(element_count(graph->tensors[static_cast<std::size_t>(op.inputs[0])].shape));
    const std::size_t out_count =
        element_count(graph->tensors[static_cast<std::size_t>(op.output)].shape);
    std::vector<InputMap> inputs;
    for (const int t : op.inputs) inputs.push_back(map_of(*graph, t, op.inputs[0], input.data()));
    std::vector<float> on_host(out_count + kSlack, 1234.5f);
    make_host_run(*graph, op)(inputs, dense_output(*graph, op.output, on_host.data()));
    std::vector<float> in_xnnpack(out_count + kSlack, -1234.5f);
    run_in_xnnpack(*graph, {&op, 1}, input.data(), in_xnnpack.data());

    expect_xnnpacks_result(on_host, in_xnnpack, out_count, host_model.xnnpack_order);
  }
}

// A host operator followed by a HARD_SWISH, an ADD of its output and its input, or both:
// the plan folds them into the operator, whose run then gives the bits of the operators
// in XNNPACK (on x86: XNNPACK's arm64 kernels round a 5 x 5 depthwise convolution otherwise).
TEST_P(HostOperatorOnEveryPath, FoldedOperatorsGiveXnnpacksBits) {
  for (const tiny::HostModel& host_model : tiny::folded_models()) {
    SCOPED_TRACE(host_model.name);
    auto graph = read_model(tiny::build(host_model.model));
    ASSERT_TRUE(graph) << graph.error();
    const std::size_t ops = graph->operators.size();
    ASSERT_GE(ops, 4u);
    const Operator& op = graph->operators[1];
    const Operator& last = graph->operators[ops - 2];
    const bool adds = last.kind == OperatorKind::add;

    const ExecutionPlan plan = plan_execution(*graph);
    ASSERT_EQ(plan.steps.size(), 3u) << "not folded";
    const Operator& folded = plan.steps[1];
    ASSERT_EQ(folded.index, op.index);
    EXPECT_EQ(folded.addend, adds ? op.inputs[0] : -1);
    EXPECT_EQ(folded.hard_swish, graph->operators[2].kind == OperatorKind::hard_swish);
    EXPECT_EQ(folded.output, last.output);
    ASSERT_TRUE(runs_on_host(*graph, folded));

    const std::vector<float> input =
        input_for(element_count(graph->tensors[static_cast<std::size_t>(op.inputs[0])].shape));
    const std::size_t out_count =
        element_count(graph->tensors[static_cast<std::size_t>(last.output)].shape);
    std::vector<InputMap> inputs;
    for (const int t : folded.inputs) {
      inputs.push_back(map_of(*graph, t, op.inputs[0], input.data()));
    }
    if (adds) inputs.push_back(map_of(*graph, op.inputs[0], op.inputs[0], input.data()));
    std::vector<float> on_host(out_count + kSlack, 1234.5f);
    make_host_run(*graph, folded)(inputs, dense_output(*graph, last.output, on_host.data()));
    std::vector<float> in_xnnpack(out_count + kSlack, -1234.5f);
    run_in_xnnpack(*graph, {graph->operators.data() + 1, ops - 2}, input.data(), in_xnnpack.data());

    expect_xnnpacks_result(on_host, in_xnnpack, out_count, host_model.xnnpack_order);
  }
}

}  // namespace
}  // namespace platform::segmentation
