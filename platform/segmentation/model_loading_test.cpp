// Loading models: a small model made here runs with TensorFlow's SAME padding (the odd
// pixel after), and what the engine does not support, or a damaged buffer, is refused
// at load with a description.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/segmentation/embedded_model.h"
#include "platform/segmentation/network.h"
#include "tflite_subset_generated.h"

namespace platform::segmentation {
namespace {

namespace tfl = pelmora::tflite;

// BuiltinOperator codes.
constexpr std::int32_t kConv2d = 3, kDequantize = 6, kFullyConnected = 9, kLogistic = 14,
                       kCustom = 32;

// The sides of image and kernel all differ within each pair, so swapped axes give wrong sums. Both
// kernel sides are even, which makes the total SAME padding odd: 3 rows and 1 column.
constexpr int kHeight = 4, kWidth = 5, kKernelHeight = 4, kKernelWidth = 2;

// Converts by moving bit fields: the sign from bit 31 to bit 15, the exponent from bias 127 to
// bias 15, and the top 10 of the 23 mantissa bits. For 0.5 the exponent field 126 becomes 14,
// giving 0x3800. Zero returns early because its exponent field of 0 would become negative.
std::uint16_t half(float v) {
  // Exact for the few values used here: multiples of 0.25 in [-2, 2].
  if (v == 0.0f) return 0;
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  const std::int32_t exponent = static_cast<std::int32_t>((bits >> 23) & 0xffu) - 127 + 15;
  return static_cast<std::uint16_t>(sign | (static_cast<std::uint32_t>(exponent) << 10) |
                                    ((bits >> 13) & 0x3ffu));
}

// Yields the five values -0.5 to 0.5 in steps of 0.25, which float16 holds exactly, so the
// conversion adds no error to the expected sums. For (3, 0, 2): 23 % 5 - 2 = 1, giving 0.25.
float weight(int ky, int kx, int c) {
  return static_cast<float>((ky * 7 + kx * 3 + c) % 5 - 2) * 0.25f;
}
constexpr float kBias = 0.5f;

// Values from 0 to 1 in steps of 0.1 that vary along every axis: (1, 2, 1) gives 18 % 11 = 7, so
// 0.7.
float input_value(int y, int x, int c) {
  return static_cast<float>((y * 5 + x * 3 + c * 7) % 11) / 10.0f;
}

// How a variant of the small model departs from the valid one.
struct Variant {
  std::int32_t conv_code = kConv2d;
  // Left out of the file when empty.
  std::string custom_code = {};
  tfl::ActivationFunctionType activation = tfl::ActivationFunctionType::NONE;
  // When false, the convolution reads the float16 tensors 1 and 3 directly.
  bool dequantize = true;
  // Takes precedence over conv_without_options when both are set.
  bool pool_options_on_conv = false;
  bool conv_without_options = false;
  tfl::TensorType input_type = tfl::TensorType::FLOAT32;
  bool quantized_input = false;
  std::uint32_t version = 3;
  bool final_sigmoid = true;
  bool huge_input = false;
  bool conv_input_left_out = false;
};

// input [1, 4, 5, 3] -> CONV_2D 4 x 2, stride 1, SAME (weights and bias float16 behind
// DEQUANTIZE) -> [1, 4, 5, 1] -> LOGISTIC -> output.
std::vector<std::uint8_t> small_model(const Variant& v) {
  // FlatBuffers are built from the leaves up: strings, vectors and child tables must be finished
  // before the table that refers to them is begun. Hence buffers, tensors, codes and operators
  // come first and the model last.
  flatbuffers::FlatBufferBuilder b;
  std::vector<std::uint16_t> weights;
  for (int ky = 0; ky < kKernelHeight; ++ky) {
    for (int kx = 0; kx < kKernelWidth; ++kx) {
      for (int c = 0; c < 3; ++c) weights.push_back(half(weight(ky, kx, c)));
    }
  }
  const std::uint16_t bias = half(kBias);
  auto bytes = [&](const void* data, std::size_t size) {
    return b.CreateVector(static_cast<const std::uint8_t*>(data), size);
  };
  // Buffer 0 is empty, and tensors that refer to it have no data in the file. Buffers 1 and 2 hold
  // the float16 weights and bias; the tensor list below relies on this order.
  const auto empty = tfl::CreateBuffer(b);
  const auto weight_buffer = tfl::CreateBuffer(b, bytes(weights.data(), weights.size() * 2));
  const auto bias_buffer = tfl::CreateBuffer(b, bytes(&bias, 2));
  const auto buffers = b.CreateVector(std::vector{empty, weight_buffer, bias_buffer});

  auto tensor = [&](const std::vector<std::int32_t>& shape, tfl::TensorType type,
                    std::uint32_t buffer, bool quantized = false) {
    // A zero offset leaves the quantization table out of the tensor.
    flatbuffers::Offset<tfl::QuantizationParameters> q = 0;
    if (quantized) q = tfl::CreateQuantizationParameters(b, b.CreateVector(std::vector{0.5f}));
    return tfl::CreateTensor(b, b.CreateVector(shape), type, buffer, 0, q);
  };
  // Operators refer to tensors by position in this list. The huge variant changes only the
  // declared shape, to 2^20 x 2^20 x 3, so the file itself stays small.
  const auto tensors = b.CreateVector(std::vector{
      tensor({1, v.huge_input ? 1 << 20 : kHeight, v.huge_input ? 1 << 20 : kWidth, 3},
             v.input_type, 0, v.quantized_input),                                // 0 input
      tensor({1, kKernelHeight, kKernelWidth, 3}, tfl::TensorType::FLOAT16, 1),  // 1
      tensor({1, kKernelHeight, kKernelWidth, 3}, tfl::TensorType::FLOAT32, 0),  // 2
      tensor({1}, tfl::TensorType::FLOAT16, 2),                                  // 3
      tensor({1}, tfl::TensorType::FLOAT32, 0),                                  // 4
      tensor({1, kHeight, kWidth, 1}, tfl::TensorType::FLOAT32, 0),              // 5 logits
      tensor({1, kHeight, kWidth, 1}, tfl::TensorType::FLOAT32, 0),              // 6 output
  });

  // Operators name these entries by position: 0 is DEQUANTIZE, 1 the convolution or what a variant
  // puts in its place, 2 LOGISTIC.
  const auto codes = b.CreateVector(std::vector{
      tfl::CreateOperatorCode(b, kDequantize, 0, 1, kDequantize),
      tfl::CreateOperatorCode(b, static_cast<std::int8_t>(v.conv_code),
                              v.custom_code.empty() ? 0 : b.CreateString(v.custom_code), 1,
                              v.conv_code),
      tfl::CreateOperatorCode(b, kLogistic, 0, 1, kLogistic),
  });

  auto op = [&](std::uint32_t code, const std::vector<std::int32_t>& in,
                const std::vector<std::int32_t>& out,
                tfl::BuiltinOptions type = tfl::BuiltinOptions::NONE,
                flatbuffers::Offset<void> options = 0) {
    return tfl::CreateOperator(b, code, b.CreateVector(in), b.CreateVector(out), type, options);
  };
  std::vector<flatbuffers::Offset<tfl::Operator>> ops;
  // These write tensors 2 and 4 and must stand before the convolution that reads them, as the
  // operators are listed in running order.
  if (v.dequantize) {
    ops.push_back(op(0, {1}, {2}));
    ops.push_back(op(0, {3}, {4}));
  }
  std::vector<std::int32_t> conv_inputs =
      v.dequantize ? std::vector<std::int32_t>{0, 2, 4} : std::vector<std::int32_t>{0, 1, 3};
  // Index -1 marks an operand as absent.
  if (v.conv_input_left_out) conv_inputs[0] = -1;
  // Without the sigmoid the convolution writes the graph output, tensor 6, itself, and tensor 5 is
  // left unused.
  const std::int32_t conv_output = v.final_sigmoid ? 5 : 6;
  if (v.pool_options_on_conv) {
    ops.push_back(op(1, conv_inputs, {conv_output}, tfl::BuiltinOptions::Pool2DOptions,
                     tfl::CreatePool2DOptions(b, tfl::Padding::SAME, 1, 1, 2, 2).Union()));
  } else if (v.conv_without_options) {
    // The union's type without its table: the verifier lets it through.
    ops.push_back(op(1, conv_inputs, {conv_output}, tfl::BuiltinOptions::Conv2DOptions));
  } else {
    ops.push_back(op(1, conv_inputs, {conv_output}, tfl::BuiltinOptions::Conv2DOptions,
                     tfl::CreateConv2DOptions(b, tfl::Padding::SAME, 1, 1, v.activation).Union()));
  }
  if (v.final_sigmoid) ops.push_back(op(2, {5}, {6}));

  const auto graph = tfl::CreateSubGraph(b, tensors, b.CreateVector(std::vector{0}),
                                         b.CreateVector(std::vector{6}), b.CreateVector(ops));
  const auto model =
      tfl::CreateModel(b, v.version, codes, b.CreateVector(std::vector{graph}), buffers);
  tfl::FinishModelBuffer(b, model);
  // Copies the bytes out, because the builder owns its memory and releases it on return.
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// The text for success matches none of the fragments the tests look for, so a model accepted by
// mistake fails them too.
std::string load_error(const std::vector<std::uint8_t>& model) {
  auto network = Network::load(model);
  return network ? std::string("(loaded)") : network.error();
}

// Runs the network on a known input and compares logits and output with a direct double-precision
// convolution. The tolerances allow for the network's float arithmetic.
TEST(ModelLoading, SmallModelRunsWithSamePaddingOddPixelAfter) {
  auto loaded = Network::load(small_model({}));
  ASSERT_TRUE(loaded) << loaded.error();
  Network& network = **loaded;
  ASSERT_EQ(network.height(), kHeight);
  ASSERT_EQ(network.width(), kWidth);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      for (int c = 0; c < 3; ++c) network.input()[(y * kWidth + x) * 3 + c] = input_value(y, x, c);
    }
  }
  ASSERT_TRUE(network.run());
  // SAME: kernel 4 pads 1 above and 2 below; kernel 2 pads 0 left and 1 right.
  const int top = 1, left = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      double sum = kBias;
      for (int ky = 0; ky < kKernelHeight; ++ky) {
        for (int kx = 0; kx < kKernelWidth; ++kx) {
          const int sy = y + ky - top, sx = x + kx - left;
          // Skipping a tap equals reading a zero. In the last row, y = 3, the taps read rows 2 to
          // 5, and rows 4 and 5 are the two padded ones below.
          if (sy < 0 || sy >= kHeight || sx < 0 || sx >= kWidth) continue;
          for (int c = 0; c < 3; ++c) sum += weight(ky, kx, c) * input_value(sy, sx, c);
        }
      }
      EXPECT_NEAR(network.logits()[y * kWidth + x], sum, 1e-5) << y << "," << x;
      EXPECT_NEAR(network.output()[y * kWidth + x], 1.0 / (1.0 + std::exp(-sum)), 1e-6);
    }
  }
}

// Logits exist only as the input of a final LOGISTIC, so here the pointer is null and the output
// holds the plain convolution result.
TEST(ModelLoading, OutputWithoutSigmoidHasNoLogits) {
  auto loaded = Network::load(small_model({.final_sigmoid = false}));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ((*loaded)->logits(), nullptr);
  std::fill_n((*loaded)->input(), kHeight * kWidth * 3, 0.0f);
  ASSERT_TRUE((*loaded)->run());
  EXPECT_NEAR((*loaded)->output()[0], kBias, 1e-6);  // zero input: the bias alone
}

// Each case departs from the valid model in one respect, and the fragment of the message shows
// that it was refused for that reason and not another.
TEST(ModelLoading, RefusesWhatItDoesNotSupport) {
  struct Case {
    const char* what;
    Variant variant;
    const char* error;
  };
  const Case cases[] = {
      {"unknown builtin operator", {.conv_code = kFullyConnected}, "unsupported operator"},
      {"unknown custom operator",
       {.conv_code = kCustom, .custom_code = "Foo"},
       "unsupported custom operator"},
      {"fused tanh",
       {.activation = tfl::ActivationFunctionType::TANH},
       "unsupported fused activation"},
      {"float16 weights without DEQUANTIZE", {.dequantize = false}, "not a float32 constant"},
      {"options of another operator", {.pool_options_on_conv = true}, "missing Conv2DOptions"},
      {"options type without options", {.conv_without_options = true}, "missing Conv2DOptions"},
      {"int8 tensor", {.input_type = static_cast<tfl::TensorType>(9)}, "unsupported type"},
      {"quantised tensor", {.quantized_input = true}, "quantised"},
      {"schema version", {.version = 2}, "schema version"},
      {"huge tensor", {.huge_input = true}, "too large"},
      {"input left out", {.conv_input_left_out = true}, "missing or out-of-range tensor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(load_error(small_model(c.variant)).find(c.error), std::string::npos)
        << load_error(small_model(c.variant));
  }
}

TEST(ModelLoading, RefusesDamagedBuffers) {
  const auto model = embedded_model();
  const std::vector<std::uint8_t> whole(model.begin(), model.end());
  // The intact copy must load first; otherwise the refusals below would prove nothing about the
  // damage.
  EXPECT_EQ(load_error(whole), "(loaded)");

  EXPECT_NE(load_error({}).find("empty"), std::string::npos);
  for (const std::size_t size :
       {std::size_t{7}, std::size_t{100}, whole.size() / 2, whole.size() - 4096}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> truncated(whole.begin(),
                                              whole.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_NE(load_error(truncated).find("verification failed"), std::string::npos);
  }
  std::vector<std::uint8_t> wrong_root = whole;
  // Byte 2 of the little-endian 32-bit offset, so the offset becomes at least 0x7f0000, about 8.3
  // million.
  wrong_root[2] = 0x7f;  // the root table offset points far past the end
  EXPECT_NE(load_error(wrong_root).find("verification failed"), std::string::npos);
  std::vector<std::uint8_t> wrong_identifier = whole;
  // The file identifier occupies bytes 4 to 7, right after the root offset.
  wrong_identifier[4] = 'X';  // "TFL3"
  EXPECT_NE(load_error(wrong_identifier).find("verification failed"), std::string::npos);

  // The real model with its transposed convolution renamed.
  std::vector<std::uint8_t> renamed = whole;
  // Changing one letter in place keeps all lengths and offsets, so the buffer still passes
  // verification and the refusal comes from the operator check.
  const std::string name = "Convolution2DTransposeBias";
  const auto at = std::search(renamed.begin(), renamed.end(), name.begin(), name.end());
  // Must hold before the write below, since the end iterator cannot be dereferenced.
  ASSERT_NE(at, renamed.end());
  *at = 'X';
  EXPECT_NE(load_error(renamed).find("unsupported custom operator"), std::string::npos);
}

}  // namespace
}  // namespace platform::segmentation
