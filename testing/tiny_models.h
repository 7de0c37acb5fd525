#pragma once

// Tiny TFLite models for the engine's tests, written with the generated FlatBuffers
// builders: a few tensors and operators, each described by plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tflite_subset_generated.h"

namespace testing_support::tiny {

namespace tfl = pelmora::tflite;

// BuiltinOperator codes.
constexpr std::int32_t kAdd = 0, kConv2d = 3, kDepthwiseConv2d = 4, kDequantize = 6, kLogistic = 14,
                       kMul = 18, kResizeBilinear = 23, kCustom = 32, kHardSwish = 117;

struct Tensor {
  std::vector<std::int32_t> shape;
  tfl::TensorType type = tfl::TensorType::FLOAT32;
  std::vector<std::uint8_t> data = {};  // empty: no buffer
};

// The options of an operator, as the builders make them.
enum class Options { none, conv, depthwise, add, mul, resize };

struct Operator {
  std::int32_t code = kAdd;
  std::string custom_code = {};
  std::vector<std::int32_t> inputs, outputs;
  Options options = Options::none;
  tfl::Padding padding = tfl::Padding::SAME;
  std::int32_t stride = 1;  // of a convolution, both axes
  tfl::ActivationFunctionType activation = tfl::ActivationFunctionType::NONE;
  bool align_corners = false, half_pixel_centers = false;
  std::vector<std::uint8_t> custom_options = {};
};

struct Model {
  std::vector<Tensor> tensors;
  std::vector<Operator> operators;
  std::int32_t input = 0, output = 0;
  bool operator_codes = true;  // false: leave the table out
};

std::vector<std::uint8_t> build(const Model& model);

// The bytes of float32, float16 (values exact in half precision) and int32 data.
std::vector<std::uint8_t> floats(const std::vector<float>& values);
std::vector<std::uint8_t> halves(const std::vector<float>& values);
std::vector<std::uint8_t> ints(const std::vector<std::int32_t>& values);

Tensor value(std::vector<std::int32_t> shape);
Tensor constant(std::vector<std::int32_t> shape, const std::vector<float>& data);

// Models of a [1, 2, 2, 3] input and a [1, 2, 2, 1] output.
// CONV_2D 1 x 1 (float32 weights 1, 1, 1) with a bias of `bias`, or none.
Model conv_model(tfl::ActivationFunctionType activation, std::optional<float> bias);
// DEPTHWISE_CONV_2D 1 x 1 (weights 2, 3, 4) without a bias, then the channels summed.
Model depthwise_model();
// The CONV_2D without a bias, then RESIZE_BILINEAR to the same 2 x 2 in the mode given.
Model resize_model(bool align_corners, bool half_pixel_centers);
// Convolution2DTransposeBias 1 x 1 (weights 1, 1, 1, bias 0.5) with a padding code.
Model transpose_conv_model(std::int32_t padding);
// The CONV_2D without its operator-codes table.
Model model_without_operator_codes();
// Models of one operator that runs on the host's kernels, on shapes past the edges of their
// vector steps, with weights of no pattern a kernel could lean on: operator 1, whose first
// input a 1 x 1 convolution of the graph input makes (operator 0); another makes the graph
// output (operator 2). `name` says which.
struct HostModel {
  std::string name;
  Model model;
  // Whether the kernel claims XNNPACK's sums in XNNPACK's order; the block deconvolution
  // makes the pointwise convolution's order instead.
  bool xnnpack_order = true;
};
std::vector<HostModel> host_operator_models();
// Host operators each followed by a HARD_SWISH of their output or an ADD of their output
// and their input, or both, which the execution plan folds into them.
std::vector<HostModel> folded_models();

// A [1, 1, 1, 3] input, and DEQUANTIZE of 8 half floats: 1, -2, the largest, the smallest
// normal, the largest and the smallest subnormal, infinity and minus zero.
Model half_weights_model();

}  // namespace testing_support::tiny
