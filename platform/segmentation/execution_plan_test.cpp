// The execution plan of the embedded model: its arena never gives one place to two tensors
// that are needed at once.

#include "platform/segmentation/execution_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "platform/segmentation/embedded_model.h"
#include "platform/segmentation/model_graph.h"
#include "platform/segmentation/model_reader.h"
#include "platform/system/cpu_features.h"

namespace platform::segmentation {
namespace {

TEST(ExecutionPlan, TensorsNeededAtOnceNeverShareTheArena) {
  auto graph = read_model(embedded_model());
  ASSERT_TRUE(graph) << graph.error();
  const ExecutionPlan plan = plan_execution(*graph);
  // The RELUs after a convolution are gone, and every 1 x 1 convolution runs on the host.
  // So do the other convolutions, the products by a factor per channel, and the depthwise ones,
  // whose channels are all multiples of 8.
  std::size_t relus = 0, host = 0, expected = 0;
  for (const Operator& op : plan.steps) relus += op.kind == OperatorKind::relu;
  for (const Unit& unit : plan.units) host += unit.host;
  for (const Operator& op : graph->operators) {
    // Every MUL scales a map by a factor per channel, every resize doubles a map, and the
    // transposed convolution's kernel is its stride.
    expected += op.kind == OperatorKind::conv_2d || op.kind == OperatorKind::depthwise_conv_2d ||
                op.kind == OperatorKind::multiply || op.kind == OperatorKind::resize_bilinear ||
                op.kind == OperatorKind::transpose_conv_bias;
  }
  EXPECT_EQ(relus, 0u);
  EXPECT_EQ(host, expected);
  // The ADDs are folded into the host operator that writes one of their operands, but for
  // the three whose operands are both read again (by the next squeeze-and-excitation block).
  // On x86 every HARD_SWISH is folded into the convolution that writes its input.
  std::size_t adds = 0, folded = 0, swishes = 0, swishing = 0;
  for (const Operator& op : plan.steps) {
    adds += op.kind == OperatorKind::add;
    folded += op.addend >= 0;
    swishes += op.kind == OperatorKind::hard_swish;
    swishing += op.hard_swish;
  }
  EXPECT_EQ(adds, 3u);
  EXPECT_EQ(folded, 11u);
  constexpr std::size_t kSwishes = 11;
  EXPECT_EQ(swishes, PELMORA_X86_PATHS ? 0u : kSwishes);
  EXPECT_EQ(swishing, PELMORA_X86_PATHS ? kSwishes : 0u);
  EXPECT_GT(host, 50u);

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
    live(plan.steps[s].addend, s);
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
