// One tiny model per operator path that the embedded model does not take, as TFLite's own
// operator tests do: float32 weights, a bias left out, fused activations, and the resize
// and transposed-convolution modes the engine refuses. And the plain graph the reader
// makes, checked without XNNPACK.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/segmentation/embedded_model.h"
#include "platform/segmentation/model_reader.h"
#include "platform/segmentation/network.h"
#include "testing/tiny_models.h"

namespace platform::segmentation {
namespace {

namespace tfl = pelmora::tflite;
namespace tiny = testing_support::tiny;
using tiny::Options;

// A 2 x 2 RGB input whose pixels sum to -3, -0.5, 0.5 and 7.
const std::vector<float> kInput = {-1, -1, -1, 0, -0.5f, 0, 0.25f, 0.25f, 0, 2, 2, 3};
const std::vector<float> kPixelSums = {-3, -0.5f, 0.5f, 7};

using tiny::conv_model;

std::string load_error(const tiny::Model& model) {
  auto network = Network::load(tiny::build(model));
  return network ? std::string("(loaded)") : network.error();
}

// Runs a model of a 2 x 2 input on kInput.
std::vector<float> run(const tiny::Model& model) {
  auto network = Network::load(tiny::build(model));
  EXPECT_TRUE(network) << network.error();
  if (!network) return {};
  std::memcpy((*network)->input(), kInput.data(), kInput.size() * sizeof(float));
  EXPECT_TRUE((*network)->run());
  return {(*network)->output(), (*network)->output() + 4};
}

TEST(OperatorTest, ConvolutionWithFloat32WeightsAndFusedActivation) {
  using A = tfl::ActivationFunctionType;
  struct Case {
    A activation;
    std::vector<float> expected;  // of the pixel sums plus the bias 0.25
  };
  const Case cases[] = {
      {A::NONE, {-2.75f, -0.25f, 0.75f, 7.25f}},
      {A::RELU, {0, 0, 0.75f, 7.25f}},
      {A::RELU_N1_TO_1, {-1, -0.25f, 0.75f, 1}},
      {A::RELU6, {0, 0, 0.75f, 6}},
  };
  const float bias = 0.25f;
  for (const Case& c : cases) {
    SCOPED_TRACE(tfl::EnumNameActivationFunctionType(c.activation));
    EXPECT_EQ(run(conv_model(c.activation, bias)), c.expected);
  }
}

// A RELU folds into the operator before it only when it alone reads that operator's output:
// here an ADD reads it too, and gets it unclamped, beside the RELU's.
TEST(OperatorTest, AReluWhoseInputAnotherStepReadsStaysApart) {
  constexpr std::int32_t kRelu = 19;
  tiny::Model m = conv_model(tfl::ActivationFunctionType::NONE, std::nullopt);
  m.tensors.push_back(tiny::value({1, 2, 2, 1}));  // 3: the RELU's
  m.tensors.push_back(tiny::value({1, 2, 2, 1}));  // 4: the sum
  m.operators.push_back({.code = kRelu, .inputs = {2}, .outputs = {3}});
  m.operators.push_back(
      {.code = tiny::kAdd, .inputs = {2, 3}, .outputs = {4}, .options = Options::add});
  m.output = 4;
  std::vector<float> expected;
  for (const float sum : kPixelSums) expected.push_back(sum + std::max(sum, 0.0f));
  EXPECT_EQ(run(m), expected);
}

TEST(OperatorTest, ABiasLeftOutIsZero) {
  EXPECT_EQ(run(conv_model(tfl::ActivationFunctionType::NONE, std::nullopt)), kPixelSums);

  // DEPTHWISE_CONV_2D 1 x 1 (weights 2, 3, 4) without a bias, then the channels summed.
  const tiny::Model m = tiny::depthwise_model();
  std::vector<float> expected;
  for (int p = 0; p < 4; ++p) {
    expected.push_back(2 * kInput[3 * p] + 3 * kInput[3 * p + 1] + 4 * kInput[3 * p + 2]);
  }
  EXPECT_EQ(run(m), expected);
}

TEST(OperatorTest, ResizesOnlyWithHalfPixelCentres) {
  // CONV_2D to one channel, then RESIZE_BILINEAR to the same 2 x 2.
  struct Case {
    bool align_corners, half_pixel_centers;
    const char* error;
  };
  const Case cases[] = {
      {false, true, "(loaded)"},
      {false, false, "only half-pixel-centre resizing"},  // TensorFlow 1's legacy mapping
      {true, false, "only half-pixel-centre resizing"},
      {true, true, "only half-pixel-centre resizing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.align_corners) + std::to_string(c.half_pixel_centers));
    const tiny::Model m = tiny::resize_model(c.align_corners, c.half_pixel_centers);
    const std::string error = load_error(m);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    if (c.half_pixel_centers && !c.align_corners) {
      EXPECT_EQ(run(m), kPixelSums);
    }
  }
}

TEST(OperatorTest, TransposedConvolutionOnlyWithSamePadding) {
  for (const std::int32_t padding : {1, 2}) {  // SAME, VALID
    SCOPED_TRACE(padding);
    const tiny::Model m = tiny::transpose_conv_model(padding);
    if (padding == 1) {
      EXPECT_EQ(run(m), (std::vector<float>{-2.5f, 0, 1, 7.5f}));
    } else {
      EXPECT_NE(load_error(m).find("unsupported padding code 2"), std::string::npos)
          << load_error(m);
    }
  }
}

TEST(OperatorTest, RefusesOperatorsWithoutOperatorCodes) {
  // Verified by FlatBuffers, yet no operator can say what it is.
  const tiny::Model m = tiny::model_without_operator_codes();
  EXPECT_NE(load_error(m).find("invalid operator code index"), std::string::npos) << load_error(m);
}

TEST(ModelReader, ExpandsHalfWeightsExactly) {
  // Half-precision bit patterns and the floats they are: one, minus two, the largest, the
  // smallest normal, the largest and the smallest subnormal, infinity and minus zero.
  const std::vector<float> floats = {1.0f,           -2.0f,          65504.0f, 6.1035156e-05f,
                                     6.0975552e-05f, 5.9604645e-08f, INFINITY, -0.0f};
  const tiny::Model m = tiny::half_weights_model();
  auto graph = read_model(tiny::build(m));
  ASSERT_TRUE(graph) << graph.error();
  const Tensor& expanded = graph->tensors[2];
  ASSERT_TRUE(expanded.constant);
  ASSERT_EQ(expanded.data.size(), floats.size() + kConstantSlack);
  for (std::size_t i = 0; i < floats.size(); ++i) {
    EXPECT_EQ(expanded.data[i], floats[i]) << i;
    EXPECT_EQ(std::signbit(expanded.data[i]), std::signbit(floats[i])) << i;
  }
  EXPECT_TRUE(graph->operators.empty());  // DEQUANTIZE is done by the reader
}

TEST(ModelReader, EmbeddedModelGraph) {
  auto graph = read_model(embedded_model());
  ASSERT_TRUE(graph) << graph.error();
  EXPECT_EQ(graph->height, 256);
  EXPECT_EQ(graph->width, 256);
  EXPECT_EQ(graph->tensors[static_cast<std::size_t>(graph->input)].shape, (Shape{1, 256, 256, 3}));
  ASSERT_GE(graph->logits, 0);
  // 246 operators, of which 110 are DEQUANTIZE of the float16 weights.
  EXPECT_EQ(graph->operators.size(), 136u);
  int read_constants = 0;
  for (const Operator& op : graph->operators) {
    SCOPED_TRACE(op.index);
    if (op.kind == OperatorKind::conv_2d || op.kind == OperatorKind::depthwise_conv_2d ||
        op.kind == OperatorKind::transpose_conv_bias) {
      ASSERT_EQ(op.inputs.size(), 3u);
    }
    for (const int in : op.inputs) {
      const Tensor& t = graph->tensors[static_cast<std::size_t>(in)];
      // What an operator reads is float32: a value, or a constant with all its data.
      EXPECT_EQ(t.type, ElementType::float32);
      if (t.constant) {
        ++read_constants;
        EXPECT_EQ(t.data.size(), element_count(t.shape) + kConstantSlack);
      }
    }
  }
  EXPECT_EQ(read_constants, 110);
}

}  // namespace
}  // namespace platform::segmentation
