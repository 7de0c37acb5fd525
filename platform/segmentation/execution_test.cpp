// The host's pointwise convolution against the sums it documents, on shapes at and past
// the edges of its tiles; and the execution plan of the embedded model: its arena never
// gives one place to two tensors that are needed at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "platform/segmentation/embedded_model.h"
#include "platform/segmentation/execution_plan.h"
#include "platform/segmentation/model_graph.h"
#include "platform/segmentation/model_reader.h"
#include "platform/segmentation/pointwise_convolution.h"

namespace platform::segmentation {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

struct PointwiseCase {
  std::size_t pixels, channels_in, channels_out;
  float low, high;
};

// Around the four pixels of a step and the sixteen outputs of a tile, and the clamps.
const PointwiseCase kPointwiseCases[] = {
    {1, 1, 1, -kInf, kInf}, {3, 5, 7, -kInf, kInf},   {4, 16, 16, 0, kInf},
    {5, 16, 17, 0, 6},      {8, 24, 15, -kInf, kInf}, {9, 128, 24, 0, kInf},
    {7, 24, 88, -1, 1},     {6, 3, 32, -kInf, kInf},  {13, 96, 33, 0, kInf},
};

TEST(PointwiseConvolution, MakesTheSumsItDocuments) {
  for (const PointwiseCase& c : kPointwiseCases) {
    SCOPED_TRACE(testing::Message() << c.pixels << " pixels, " << c.channels_in << " to "
                                    << c.channels_out << " channels");
    std::vector<float> input(c.pixels * c.channels_in), weights(c.channels_out * c.channels_in),
        bias(c.channels_out);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.37f * i) * 3;
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = std::cos(1.3f * i);
    for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = 0.1f * static_cast<float>(i) - 1;
    const PointwiseConvolution conv(c.channels_in, c.channels_out, weights.data(), bias.data(),
                                    c.low, c.high);
    // A guard value after the output shows a store past its end.
    std::vector<float> output(c.pixels * c.channels_out + 1, 1234.5f);
    conv.run(input.data(), output.data(), c.pixels);
    for (std::size_t p = 0; p < c.pixels; ++p) {
      for (std::size_t n = 0; n < c.channels_out; ++n) {
        float acc = bias[n];
        for (std::size_t k = 0; k < c.channels_in; ++k) {
          acc = std::fma(input[p * c.channels_in + k], weights[n * c.channels_in + k], acc);
        }
        ASSERT_EQ(output[p * c.channels_out + n], std::min(std::max(acc, c.low), c.high))
            << "pixel " << p << ", channel " << n;
      }
    }
    EXPECT_EQ(output.back(), 1234.5f);
  }
}

TEST(ExecutionPlan, TensorsNeededAtOnceNeverShareTheArena) {
  auto graph = read_model(embedded_model());
  ASSERT_TRUE(graph) << graph.error();
  const ExecutionPlan plan = plan_execution(*graph);
  // The RELUs after a convolution are gone, and every 1 x 1 convolution runs on the host.
  std::size_t relus = 0, host = 0, pointwise = 0;
  for (const Operator& op : plan.steps) relus += op.kind == OperatorKind::relu;
  for (const Unit& unit : plan.units) host += unit.host;
  for (const Operator& op : graph->operators) {
    const Shape& w =
        graph->tensors[static_cast<std::size_t>(op.inputs[1 % op.inputs.size()])].shape;
    pointwise += op.kind == OperatorKind::conv_2d && w[1] == 1 && w[2] == 1;
  }
  EXPECT_EQ(relus, 0u);
  EXPECT_EQ(host, pointwise);
  EXPECT_GT(host, 30u);

  const std::size_t n = graph->tensors.size(), last = plan.steps.size();
  std::vector<std::size_t> begin(n, last + 1), end(n, 0);
  auto live = [&](int t, std::size_t step) {
    const auto i = static_cast<std::size_t>(t);
    if (t < 0 || !graph->tensors[i].data.empty()) return;
    begin[i] = std::min(begin[i], step);
    end[i] = std::max(end[i], step);
  };
  for (const int t : {graph->input, graph->output, graph->logits}) {
    live(t, 0);
    live(t, last);
  }
  for (std::size_t s = 0; s < last; ++s) {
    for (const int in : plan.steps[s].inputs) live(in, s);
    live(plan.steps[s].output, s);
  }
  std::size_t total = 0;
  for (std::size_t a = 0; a < n; ++a) {
    if (begin[a] > last) continue;
    ASSERT_NE(plan.offsets[a], kNowhere) << a;
    const std::size_t size_a = element_count(graph->tensors[a].shape);
    total += size_a;
    ASSERT_LE(plan.offsets[a] + size_a, plan.arena_floats) << a;
    for (std::size_t b = 0; b < a; ++b) {
      if (begin[b] > last || begin[a] > end[b] || begin[b] > end[a]) continue;
      const std::size_t size_b = element_count(graph->tensors[b].shape);
      EXPECT_TRUE(plan.offsets[a] + size_a <= plan.offsets[b] ||
                  plan.offsets[b] + size_b <= plan.offsets[a])
          << "tensors " << a << " and " << b;
    }
  }
  // Shared: far less than every tensor side by side.
  EXPECT_LT(plan.arena_floats, total / 2);
}

}  // namespace
}  // namespace platform::segmentation
