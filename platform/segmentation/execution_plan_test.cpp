// The execution plan of the embedded model: its arena never gives one place to two tensors
// that are needed at once.

#include "platform/segmentation/execution_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <vector>

#include "platform/segmentation/embedded_model.h"
#include "platform/segmentation/host_operators.h"
#include "platform/segmentation/model_graph.h"
#include "platform/segmentation/model_reader.h"
#include "platform/segmentation/onnx_reader.h"
#include "platform/system/cpu_features.h"

namespace platform::segmentation {
namespace {

// Every tensor of the plan inside the arena, and no two that are needed at once in the same
// floats, but for those the plan shares on purpose: a concatenation's input at its channels
// of the output, an ADD's output in its operand's place. Returns the floats of all the
// tensors side by side.
std::size_t check_places(const ModelGraph& graph, const ExecutionPlan& plan) {
  const std::size_t n = graph.tensors.size(), last = plan.steps.size();
  // Each step after those that write what it reads, which write it once.
  // The concatenations a convolution reads in parts: never made, so no place.
  std::vector<bool> unmade(n, false);
  for (const Operator& op : plan.steps) {
    if (!op.joined.empty()) unmade[static_cast<std::size_t>(op.inputs[0])] = true;
  }
  std::vector<bool> written(n, false);
  written[static_cast<std::size_t>(graph.input)] = true;
  for (const Operator& op : plan.steps) {
    for (const int in : op.joined) {
      EXPECT_TRUE(written[static_cast<std::size_t>(in)]) << "step " << op.index << " joins " << in;
    }
    for (const int in : op.inputs) {
      if (in >= 0 && graph.tensors[static_cast<std::size_t>(in)].data.empty()) {
        EXPECT_TRUE(written[static_cast<std::size_t>(in)])
            << "step " << op.index << " reads " << in;
      }
    }
    if (op.addend >= 0) {
      EXPECT_TRUE(written[static_cast<std::size_t>(op.addend)]);
    }
    EXPECT_FALSE(written[static_cast<std::size_t>(op.output)]) << op.output;
    written[static_cast<std::size_t>(op.output)] = true;
  }
  // The tensors that share one place, joined.
  std::vector<std::size_t> family(n);
  std::iota(family.begin(), family.end(), 0);
  const auto root = [&](std::size_t t) {
    while (family[t] != t) t = family[t];
    return t;
  };
  for (const Operator& op : plan.steps) {
    const auto out = static_cast<std::size_t>(op.output);
    if (op.kind == OperatorKind::concatenate) {
      std::size_t first = 0;
      for (const int in : op.inputs) {
        const auto i = static_cast<std::size_t>(in);
        if (plan.pixel_strides[i] != graph.tensors[i].shape.back()) {
          EXPECT_EQ(plan.offsets[i], plan.offsets[out] + first) << "slice " << i;
          EXPECT_EQ(plan.pixel_strides[i], graph.tensors[out].shape.back()) << "slice " << i;
          family[root(i)] = root(out);
        }
        first += graph.tensors[i].shape.back();
      }
    }
    if (op.kind == OperatorKind::add) {
      for (const int in : op.inputs) {
        const auto i = static_cast<std::size_t>(in);
        if (plan.offsets[i] == plan.offsets[out]) family[root(i)] = root(out);
      }
    }
  }
  std::vector<std::size_t> begin(n, last + 1), end(n, 0);
  auto live = [&](int t, std::size_t step) {
    const auto i = static_cast<std::size_t>(t);
    if (t < 0 || !graph.tensors[i].data.empty()) return;
    if (unmade[i]) {
      EXPECT_EQ(plan.offsets[i], kNowhere) << "a joined concatenation has a place: " << i;
      return;
    }
    begin[i] = std::min(begin[i], step);
    end[i] = std::max(end[i], step);
  };
  for (const int t : {graph.input, graph.output, graph.logits}) {
    live(t, 0);
    live(t, last);
  }
  for (std::size_t s = 0; s < last; ++s) {
    for (const int in : plan.steps[s].inputs) live(in, s);
    for (const int in : plan.steps[s].joined) live(in, s);
    live(plan.steps[s].addend, s);
    live(plan.steps[s].output, s);
  }
  // The floats a tensor spans, from its first to its last pixel.
  const auto span_of = [&](std::size_t t) {
    const Shape& shape = graph.tensors[t].shape;
    const std::size_t pixels = element_count(shape) / shape.back();
    return (pixels - 1) * plan.pixel_strides[t] + shape.back();
  };
  std::size_t total = 0;
  for (std::size_t a = 0; a < n; ++a) {
    if (begin[a] > last) continue;
    EXPECT_NE(plan.offsets[a], kNowhere) << a;
    if (plan.offsets[a] == kNowhere) continue;
    const std::size_t size_a = span_of(a);
    total += element_count(graph.tensors[a].shape);
    EXPECT_LE(plan.offsets[a] + size_a, plan.arena_floats) << a;
    for (std::size_t b = 0; b < a; ++b) {
      if (begin[b] > last || begin[a] > end[b] || begin[b] > end[a]) continue;
      if (root(a) == root(b)) continue;
      const std::size_t size_b = span_of(b);
      EXPECT_TRUE(plan.offsets[a] + size_a <= plan.offsets[b] ||
                  plan.offsets[b] + size_b <= plan.offsets[a])
          << "tensors " << a << " and " << b;
    }
  }
  return total;
}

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

  const std::size_t total = check_places(*graph, plan);
  // Shared: far less than every tensor side by side.
  EXPECT_LT(plan.arena_floats, total / 2);
}

// U-2-Netp: every resized map is written straight into its channels of the concatenation
// that reads it, or read where it is by the convolution that reads that concatenation in
// parts, every residual ADD writes over its operand, and the side outputs read the
// decoder's maps as soon as they are made, so the arena holds far less than its maps at
// 320 x 320 side by side (a 64-channel map is 6.6 M floats).
TEST(ExecutionPlan, ConcatenatedAndAddedMapsShareTheirPlaces) {
  auto graph = read_onnx_model(embedded_saliency_model());
  ASSERT_TRUE(graph) << graph.error();
  const ExecutionPlan plan = plan_execution(*graph);
  std::size_t doublings = 0, slices = 0, adds = 0, in_place = 0, folded = 0;
  std::vector<std::size_t> writer(graph->tensors.size(), plan.steps.size());
  for (std::size_t s = 0; s < plan.steps.size(); ++s) {
    writer[static_cast<std::size_t>(plan.steps[s].output)] = s;
  }
  for (const Operator& op : plan.steps) {
    if (op.kind == OperatorKind::concatenate) {
      for (const int in : op.inputs) {
        const auto i = static_cast<std::size_t>(in);
        const bool doubled = writer[i] < plan.steps.size() &&
                             plan.steps[writer[i]].kind == OperatorKind::resize_bilinear &&
                             runs_on_host(*graph, plan.steps[writer[i]]);
        doublings += doubled;
        const bool joined = plan.offsets[static_cast<std::size_t>(op.output)] == kNowhere;
        slices += doubled && (joined || plan.pixel_strides[i] != graph->tensors[i].shape.back());
      }
    }
    folded += op.addend >= 0;
    if (op.kind == OperatorKind::add) {
      ++adds;
      in_place += plan.offsets[static_cast<std::size_t>(op.output)] ==
                      plan.offsets[static_cast<std::size_t>(op.inputs[0])] ||
                  plan.offsets[static_cast<std::size_t>(op.output)] ==
                      plan.offsets[static_cast<std::size_t>(op.inputs[1])];
    }
  }
  // The 34 doublings, and on x86 the 4 side outputs stretched to 320 x 320 for the last
  // concatenation (on arm64 those stay in XNNPACK).
  EXPECT_EQ(doublings, PELMORA_X86_PATHS ? 38u : 34u);
  EXPECT_EQ(slices, doublings);
  // The 11 residual ADDs: folded into the convolution that makes an operand, or in place.
  EXPECT_EQ(folded + adds, 11u);
  EXPECT_EQ(in_place, adds);
  // A third of the maps that are made (the joined concatenations, never made, are not
  // counted: with them it is under a quarter).
  const std::size_t total = check_places(*graph, plan);
  EXPECT_LT(plan.arena_floats, total / 3);
  // The 128-channel concatenation at 320 x 320 (13.1 M floats) is never made: its
  // convolution reads the encoder's first-stage map and the doubled one where they are.
  EXPECT_LT(plan.arena_floats, std::size_t{20'300'000});
}

// U-2-Netp's concatenations that only a Winograd convolution reads are read by it in parts
// and never made.
TEST(ExecutionPlan, ConcatenationsReadOnlyByAWinogradConvolutionAreNeverMade) {
  auto graph = read_onnx_model(embedded_saliency_model());
  ASSERT_TRUE(graph) << graph.error();
  const ExecutionPlan plan = plan_execution(*graph);
  std::vector<int> readers(graph->tensors.size(), 0);
  for (const Operator& op : plan.steps) {
    for (const int in : op.inputs) {
      if (in >= 0) ++readers[static_cast<std::size_t>(in)];
    }
  }
  std::size_t joined = 0, made = 0;
  bool widest_joined = false;
  for (const Operator& op : plan.steps) {
    if (op.joined.empty()) continue;
    const auto t = static_cast<std::size_t>(op.inputs[0]);
    ++joined;
    EXPECT_TRUE(runs_on_host(*graph, op) && reads_joined_input(*graph, op));
    EXPECT_EQ(readers[t], 1) << t;
    EXPECT_EQ(plan.offsets[t], kNowhere) << t;
    std::size_t channels = 0;
    for (const int in : op.joined)
      channels += graph->tensors[static_cast<std::size_t>(in)].shape[3];
    EXPECT_EQ(channels, graph->tensors[t].shape[3]) << t;
    widest_joined = widest_joined || graph->tensors[t].shape == Shape{1, 320, 320, 128};
  }
  for (const Operator& op : plan.steps) {
    if (op.kind == OperatorKind::concatenate &&
        plan.offsets[static_cast<std::size_t>(op.output)] != kNowhere) {
      ++made;
    }
  }
  EXPECT_TRUE(widest_joined);
  EXPECT_GT(joined, made);
  check_places(*graph, plan);
}

// Every convolution of U-2-Netp runs on the host: the 3 x 3 ones by Winograd's transform,
// those with a single output channel (the side outputs) too, and its one 1 x 1 (6 to 1)
// on the pointwise kernel, so that no XNNPACK operator keeps buffers of a map's size.
TEST(ExecutionPlan, U2NetpConvolutionsRunOnTheHost) {
  auto graph = read_onnx_model(embedded_saliency_model());
  ASSERT_TRUE(graph) << graph.error();
  std::size_t three_by_three = 0, one_output = 0, one_by_one = 0;
  for (const Operator& op : graph->operators) {
    if (op.kind != OperatorKind::conv_2d) continue;
    const Shape& w = graph->tensors[static_cast<std::size_t>(op.inputs[1])].shape;
    EXPECT_TRUE(runs_on_host(*graph, op)) << "operator " << op.index << ", filter " << shape_text(w)
                                          << ", dilation " << op.dilation_h;
    three_by_three += w[1] == 3 && w[2] == 3;
    one_output += w[1] == 3 && w[2] == 3 && w[0] == 1;
    one_by_one += w[1] == 1 && w[2] == 1;
  }
  EXPECT_EQ(three_by_three, 118u);
  EXPECT_EQ(one_output, 6u);
  EXPECT_EQ(one_by_one, 1u);
}

}  // namespace
}  // namespace platform::segmentation
