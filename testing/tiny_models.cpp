/*
 * Builds small TFLite model files in memory. The model functions fill a plain Model, in which
 * operators name tensors by their position in the tensor list, and build() turns that description
 * into FlatBuffers bytes. The value functions (floats, halves, ints) supply tensor data and custom
 * options as raw bytes. Since positions are the only link between operators and tensors, inserting
 * a tensor in the middle of a list means renumbering the inputs and outputs that follow.
 */
#include "testing/tiny_models.h"

#include <fp16.h>

#include <cstring>

namespace testing_support::tiny {
namespace {

// Copies the values in the host's byte order. The empty case skips memcpy, as data() of an empty
// vector may be null.
template <class T>
std::vector<std::uint8_t> raw(const std::vector<T>& values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Must stay in step with type_of: the union is stored as a type tag and an offset, and a reader
// picks the table layout by the tag. Options::none gives a null offset here and the tag NONE
// there.
flatbuffers::Offset<void> options_of(flatbuffers::FlatBufferBuilder& b, const Operator& op) {
  switch (op.options) {
    case Options::conv:
      return tfl::CreateConv2DOptions(b, op.padding, 1, 1, op.activation).Union();
    case Options::depthwise:
      return tfl::CreateDepthwiseConv2DOptions(b, op.padding, 1, 1, 1, op.activation).Union();
    case Options::add:
      return tfl::CreateAddOptions(b, op.activation).Union();
    case Options::resize:
      return tfl::CreateResizeBilinearOptions(b, op.align_corners, op.half_pixel_centers).Union();
    case Options::none:
      break;
  }
  return 0;
}

tfl::BuiltinOptions type_of(Options options) {
  switch (options) {
    case Options::conv:
      return tfl::BuiltinOptions::Conv2DOptions;
    case Options::depthwise:
      return tfl::BuiltinOptions::DepthwiseConv2DOptions;
    case Options::add:
      return tfl::BuiltinOptions::AddOptions;
    case Options::resize:
      return tfl::BuiltinOptions::ResizeBilinearOptions;
    case Options::none:
      break;
  }
  return tfl::BuiltinOptions::NONE;
}

}  // namespace

std::vector<std::uint8_t> floats(const std::vector<float>& values) { return raw(values); }

// Values that half precision cannot hold exactly are rounded; for exact bit patterns,
// half_weights_model goes through raw instead.
std::vector<std::uint8_t> halves(const std::vector<float>& values) {
  std::vector<std::uint16_t> h;
  for (float v : values) h.push_back(fp16_ieee_from_fp32_value(v));
  return raw(h);
}

std::vector<std::uint8_t> ints(const std::vector<std::int32_t>& values) { return raw(values); }

// FlatBuffers does not allow one table to be started inside another, so the parts are finished
// from the leaves up: buffers and tensors, codes and operators, the graph, then the model.
std::vector<std::uint8_t> build(const Model& model) {
  flatbuffers::FlatBufferBuilder b;
  // Buffer 0 is the empty one; each tensor with data has its own.
  std::vector<flatbuffers::Offset<tfl::Buffer>> buffers = {tfl::CreateBuffer(b)};
  std::vector<flatbuffers::Offset<tfl::Tensor>> tensors;
  for (const Tensor& t : model.tensors) {
    std::uint32_t buffer = 0;
    if (!t.data.empty()) {
      // The index is taken before the push, so it names the buffer about to be added. In
      // conv_model with a bias, tensor 1 gets buffer 1, tensor 3 gets buffer 2, and tensors 0 and
      // 2 keep buffer 0.
      buffer = static_cast<std::uint32_t>(buffers.size());
      buffers.push_back(tfl::CreateBuffer(b, b.CreateVector(t.data)));
    }
    tensors.push_back(tfl::CreateTensor(b, b.CreateVector(t.shape), t.type, buffer));
  }
  std::vector<flatbuffers::Offset<tfl::OperatorCode>> codes;
  std::vector<flatbuffers::Offset<tfl::Operator>> ops;
  for (const Operator& op : model.operators) {
    // Each operator gets its own code entry, even when two share a code, so the index equals the
    // operator's position.
    const auto index = static_cast<std::uint32_t>(codes.size());
    // The code is written twice, as a signed byte and in full. The constants in the header go up
    // to 32, so both fields agree.
    codes.push_back(tfl::CreateOperatorCode(
        b, static_cast<std::int8_t>(op.code),
        op.custom_code.empty() ? 0 : b.CreateString(op.custom_code), 1, op.code));
    ops.push_back(tfl::CreateOperator(
        b, index, b.CreateVector(op.inputs), b.CreateVector(op.outputs), type_of(op.options),
        options_of(b, op), op.custom_options.empty() ? 0 : b.CreateVector(op.custom_options)));
  }
  const auto graph =
      tfl::CreateSubGraph(b, b.CreateVector(tensors), b.CreateVector(std::vector{model.input}),
                          b.CreateVector(std::vector{model.output}), b.CreateVector(ops));
  const auto root = tfl::CreateModel(b, 3, model.operator_codes ? b.CreateVector(codes) : 0,
                                     b.CreateVector(std::vector{graph}), b.CreateVector(buffers));
  tfl::FinishModelBuffer(b, root);
  // Copies the bytes out, because the builder frees its buffer on return.
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

Tensor value(std::vector<std::int32_t> shape) { return {std::move(shape)}; }

// The caller must pass as many values as the shape's product; the count is not checked here.
Tensor constant(std::vector<std::int32_t> shape, const std::vector<float>& data) {
  return {std::move(shape), tfl::TensorType::FLOAT32, floats(data)};
}

Model conv_model(tfl::ActivationFunctionType activation, std::optional<float> bias) {
  Model m;
  m.tensors = {value({1, 2, 2, 3}), constant({1, 1, 1, 3}, {1, 1, 1}), value({1, 2, 2, 1})};
  std::vector<std::int32_t> inputs = {0, 1};
  if (bias) {
    // The bias goes after the output, as tensor 3, so the numbers 0 to 2 are the same with and
    // without it.
    m.tensors.push_back(constant({1}, {*bias}));
    inputs.push_back(3);
  }
  m.operators = {{.code = kConv2d,
                  .inputs = inputs,
                  .outputs = {2},
                  .options = Options::conv,
                  .activation = activation}};
  m.output = 2;
  return m;
}

Model depthwise_model() {
  Model m;
  m.tensors = {value({1, 2, 2, 3}), constant({1, 1, 1, 3}, {2, 3, 4}),
               value({1, 2, 2, 3}), constant({1, 1, 1, 3}, {1, 1, 1}),
               constant({1}, {0}),  value({1, 2, 2, 1})};
  // Input -1 marks the optional bias as absent. A pixel of 1, 1, 1 becomes 2, 3, 4 after the first
  // operator and 9 after the second.
  m.operators = {{.code = kDepthwiseConv2d,
                  .inputs = {0, 1, -1},
                  .outputs = {2},
                  .options = Options::depthwise},
                 {.code = kConv2d, .inputs = {2, 3, 4}, .outputs = {5}, .options = Options::conv}};
  m.output = 5;
  return m;
}

Model resize_model(bool align_corners, bool half_pixel_centers) {
  // Relies on the model having no bias: it then ends at tensor 2, and the two tensors added below
  // become 3 and 4. With a bias, tensor 3 would be taken as the target size.
  Model m = conv_model(tfl::ActivationFunctionType::NONE, std::nullopt);
  m.tensors.push_back({{2}, tfl::TensorType::INT32, ints({2, 2})});  // 3
  m.tensors.push_back(value({1, 2, 2, 1}));                          // 4
  m.operators.push_back({.code = kResizeBilinear,
                         .inputs = {2, 3},
                         .outputs = {4},
                         .options = Options::resize,
                         .align_corners = align_corners,
                         .half_pixel_centers = half_pixel_centers});
  m.output = 4;
  return m;
}

Model transpose_conv_model(std::int32_t padding) {
  Model m;
  m.tensors = {value({1, 2, 2, 3}), constant({1, 1, 1, 3}, {1, 1, 1}), constant({1}, {0.5f}),
               value({1, 2, 2, 1})};
  // A custom operator is identified by its name in the code entry, and its parameters travel as
  // bytes: here three int32 values, 12 bytes, with the padding first.
  m.operators = {{.code = kCustom,
                  .custom_code = "Convolution2DTransposeBias",
                  .inputs = {0, 1, 2},
                  .outputs = {3},
                  .custom_options = ints({padding, 1, 1})}};
  m.output = 3;
  return m;
}

Model model_without_operator_codes() {
  Model m = conv_model(tfl::ActivationFunctionType::NONE, std::nullopt);
  // The operator still carries index 0, which then points into a table that is absent.
  m.operator_codes = false;
  return m;
}

Model half_weights_model() {
  // Given as bits so that the subnormals, infinity and the sign of zero reach the file without any
  // conversion.
  const std::vector<std::uint16_t> bits = {0x3c00, 0xc000, 0x7bff, 0x0400,
                                           0x03ff, 0x0001, 0x7c00, 0x8000};
  Model m;
  m.tensors = {value({1, 1, 1, 3}),
               {{8}, tfl::TensorType::FLOAT16, raw(bits)},
               value({8}),
               value({1, 1, 1, 1})};
  m.operators = {{.code = kDequantize, .inputs = {1}, .outputs = {2}}};
  m.output = 3;
  return m;
}

}  // namespace testing_support::tiny
