#pragma once

// The network as the model file describes it (TFLite or ONNX), in plain types: tensors with their
// shapes and constant data (weights already in float32), and operators with their parameters. The
// model reader makes it; the XNNPACK mapping turns it into a subgraph. It holds nothing of
// FlatBuffers or XNNPACK, so it can be read and checked on its own.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/expected.h"

namespace platform::segmentation {

using Shape = std::vector<std::size_t>;

// The most dimensions a tensor may have (XNNPACK's limit).
constexpr std::size_t kMaxTensorDims = 6;
// The most maps one concatenation joins.
constexpr std::size_t kMostConcatenated = 8;
// Floats of slack after every constant: XNNPACK may read up to 16 bytes past the end.
constexpr std::size_t kConstantSlack = 4;

enum class ElementType { float32, float16, int32 };

struct Tensor {
  std::string name;
  Shape shape;
  ElementType type = ElementType::float32;
  // True for a tensor whose data is in the file (or made by DEQUANTIZE from such data).
  bool constant = false;
  // The values of a float32 constant, followed by kConstantSlack zeros; empty otherwise.
  std::vector<float> data;
};

enum class OperatorKind {
  conv_2d,
  depthwise_conv_2d,
  add,
  multiply,
  relu,
  hard_swish,
  logistic,
  average_pool_2d,
  resize_bilinear,
  transpose_conv_bias,  // MediaPipe's Convolution2DTransposeBias
  max_pool_2d,
  concatenate,  // along the channels
};

enum class Padding { same, valid };

// A fused activation: the operator's result clamped to a range.
enum class Activation { none, relu, relu_n1_to_1, relu6 };

struct Operator {
  OperatorKind kind = OperatorKind::add;
  std::string name;  // as in the model's messages: "CONV_2D", "custom Convolution2DTransposeBias"
  int index = 0;     // position in the model's operator list
  // Tensor indices. Convolutions always have three (a bias left out in the file is given
  // a zero constant); RESIZE_BILINEAR has one (its size is out_height and out_width);
  // a concatenation two or more.
  std::vector<int> inputs;
  int output = -1;

  Padding padding = Padding::same;
  Activation activation = Activation::none;
  std::uint32_t stride_h = 1, stride_w = 1;
  std::uint32_t dilation_h = 1, dilation_w = 1;
  std::uint32_t depth_multiplier = 0;           // 0: as the filter says
  std::uint32_t filter_h = 0, filter_w = 0;     // pooling window (VALID padding)
  std::uint32_t out_height = 0, out_width = 0;  // resizing
  // Folded in by the execution plan, applied in this order after the activation: a
  // HARD_SWISH that read the result, then an ADD of the result and `addend`, a tensor of
  // the output's shape (-1: none).
  bool hard_swish = false;
  int addend = -1;
  // Folded in by the execution plan into a convolution whose input 0 is a concatenation
  // that nothing else reads: that concatenation's inputs, whose channels in turn make
  // input 0, read where they are; the joined map is never made (empty: input 0 is made).
  std::vector<int> joined;
};

struct ModelGraph {
  std::vector<Tensor> tensors;
  // In the order they run; DEQUANTIZE of constants is done by the reader and not listed.
  std::vector<Operator> operators;
  int input = -1;   // float32 [1, H, W, 3], channels last whatever the file's layout
  int output = -1;  // float32 [1, H, W, 1]
  int logits = -1;  // the input of a final LOGISTIC that writes the output, or -1
  int height = 0;
  int width = 0;
  // Whether undilated convolutions may run on the tool's own direct kernels
  // (host_operators.h). A graph of Winograd's convolutions (below) runs its 1 x 1 ones on
  // the host either way; its others run on XNNPACK's.
  bool convolutions_on_host = true;
  // Whether 3 x 3 convolutions of stride 1 that keep the size run by Winograd's transform
  // (kernels/winograd_convolution.h), whatever their dilation: U-2-Netp's, nearly all of
  // its work. Its sums differ from a direct convolution's, so the selfie network keeps the
  // sums its masks were made with.
  bool winograd_convolutions = false;
};

// "[1,256,256,3]"
std::string shape_text(const Shape& shape);
std::size_t element_count(const Shape& shape);
// "tensor 3 'name'", as the messages name a tensor of `graph`.
std::string tensor_name(const ModelGraph& graph, int index);
// A failure of the model: "segmentation model: operator 4 (CONV_2D): what", or without
// the operator when `operator_index` is negative.
Failure model_failure(int operator_index, const std::string& operator_name,
                      const std::string& what);

}  // namespace platform::segmentation
