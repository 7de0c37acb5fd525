/*
 * Builds small TFLite models in memory as plain Tensor and Operator values, then serializes them
 * into FlatBuffer bytes. Tensors are named by their position in Model::tensors, so each builder's
 * order of pushes fixes the numbers its operators use. The simple models stand as they are. The
 * host and folded ones are first numbered from 0 on their own, may get further operators appended,
 * and are last put behind a lead-in convolution that shifts their numbers. Nothing checks that
 * shapes, data and indices agree; the builders must keep them in step.
 */
#include "testing/tiny_models.h"

#include <fp16.h>

#include <cmath>
#include <cstring>
#include <utility>

#include "platform/system/cpu_features.h"

namespace testing_support::tiny {
namespace {

// Copies the values' memory as it lies, so the bytes are in the machine's own order; TFLite
// buffers hold little-endian data. T must be trivially copyable.
template <class T>
std::vector<std::uint8_t> raw(const std::vector<T>& values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Writes the options table into `b` and returns its offset, untyped as a union needs it.
// FlatBuffers allows no table to be begun inside another, so this has to finish before the
// operator's own table starts; as an argument of CreateOperator in build() it does. One stride
// serves both axes, and the 1 of the depthwise case is the depth multiplier: as many channels out
// as in.
flatbuffers::Offset<void> options_of(flatbuffers::FlatBufferBuilder& b, const Operator& op) {
  switch (op.options) {
    case Options::conv:
      return tfl::CreateConv2DOptions(b, op.padding, op.stride, op.stride, op.activation).Union();
    case Options::depthwise:
      return tfl::CreateDepthwiseConv2DOptions(b, op.padding, op.stride, op.stride, 1,
                                               op.activation)
          .Union();
    case Options::add:
      return tfl::CreateAddOptions(b, op.activation).Union();
    case Options::mul:
      return tfl::CreateMulOptions(b, op.activation).Union();
    case Options::resize:
      return tfl::CreateResizeBilinearOptions(b, op.align_corners, op.half_pixel_centers).Union();
    case Options::none:
      break;
  }
  // A zero offset leaves the field out of the operator.
  return 0;
}

// The tag that tells a reader which table options_of() wrote. The two switches must stay in step:
// a tag that does not match its table would have the table read as another type.
tfl::BuiltinOptions type_of(Options options) {
  switch (options) {
    case Options::conv:
      return tfl::BuiltinOptions::Conv2DOptions;
    case Options::depthwise:
      return tfl::BuiltinOptions::DepthwiseConv2DOptions;
    case Options::add:
      return tfl::BuiltinOptions::AddOptions;
    case Options::mul:
      return tfl::BuiltinOptions::MulOptions;
    case Options::resize:
      return tfl::BuiltinOptions::ResizeBilinearOptions;
    case Options::none:
      break;
  }
  return tfl::BuiltinOptions::NONE;
}

}  // namespace

std::vector<std::uint8_t> floats(const std::vector<float>& values) { return raw(values); }

// Converts each value to its IEEE half bits, rounding what a half cannot hold, so tests that
// compare exactly need values that fit.
std::vector<std::uint8_t> halves(const std::vector<float>& values) {
  std::vector<std::uint16_t> h;
  for (float v : values) h.push_back(fp16_ieee_from_fp32_value(v));
  return raw(h);
}

std::vector<std::uint8_t> ints(const std::vector<std::int32_t>& values) { return raw(values); }

// Serializes from the leaves up, since a FlatBuffers table can only refer to what is already
// written: buffers and tensors, then operators, then the graph, then the model. Indices are
// written as given, even ones that point at no tensor.
std::vector<std::uint8_t> build(const Model& model) {
  flatbuffers::FlatBufferBuilder b;
  // Buffer 0 is the empty one; each tensor with data has its own.
  std::vector<flatbuffers::Offset<tfl::Buffer>> buffers = {tfl::CreateBuffer(b)};
  std::vector<flatbuffers::Offset<tfl::Tensor>> tensors;
  for (const Tensor& t : model.tensors) {
    std::uint32_t buffer = 0;
    if (!t.data.empty()) {
      // The index is taken before the push, so it is that of the buffer about to be added. In
      // conv_model with a bias, tensors 0 and 2 keep buffer 0, the weights get buffer 1 and the
      // bias buffer 2.
      buffer = static_cast<std::uint32_t>(buffers.size());
      buffers.push_back(tfl::CreateBuffer(b, b.CreateVector(t.data)));
    }
    tensors.push_back(tfl::CreateTensor(b, b.CreateVector(t.shape), t.type, buffer));
  }
  std::vector<flatbuffers::Offset<tfl::OperatorCode>> codes;
  std::vector<flatbuffers::Offset<tfl::Operator>> ops;
  for (const Operator& op : model.operators) {
    // Every operator gets a code entry of its own, even where two share a code, so an entry's
    // index equals its operator's position.
    const auto index = static_cast<std::uint32_t>(codes.size());
    // The code goes in twice: narrowed to int8, which holds at most 127 (the largest in use is
    // 117), and in full as the last argument. The 1 between them is the operator's version.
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
  // 3 is the TFLite schema version. Without operator codes the table's offset is 0 and the field
  // is absent, while the operators still carry their indices into it.
  const auto root = tfl::CreateModel(b, 3, model.operator_codes ? b.CreateVector(codes) : 0,
                                     b.CreateVector(std::vector{graph}), b.CreateVector(buffers));
  tfl::FinishModelBuffer(b, root);
  // The bytes are copied out because the builder's memory goes with it on return.
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// A tensor without data, for the graph input or an operator's result; build() points it at the
// empty buffer 0.
Tensor value(std::vector<std::int32_t> shape) { return {std::move(shape)}; }

// `data` must hold as many floats as the shape's product: {1, 1, 1, 3} takes 3 floats, 12 bytes.
Tensor constant(std::vector<std::int32_t> shape, const std::vector<float>& data) {
  return {std::move(shape), tfl::TensorType::FLOAT32, floats(data)};
}

Model conv_model(tfl::ActivationFunctionType activation, std::optional<float> bias) {
  Model m;
  m.tensors = {value({1, 2, 2, 3}), constant({1, 1, 1, 3}, {1, 1, 1}), value({1, 2, 2, 1})};
  std::vector<std::int32_t> inputs = {0, 1};
  // The bias goes last, as tensor 3, so that the output is tensor 2 with or without it. Without
  // one the operator has just two inputs; depthwise_model() shows the other form, an index of -1.
  if (bias) {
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
  // A pixel (a, b, c) becomes (2a, 3b, 4c) in tensor 2 and 2a + 3b + 4c in tensor 5, so (1, 1, 1)
  // gives 9. The second convolution's bias is 0 and adds nothing.
  m.tensors = {value({1, 2, 2, 3}), constant({1, 1, 1, 3}, {2, 3, 4}),
               value({1, 2, 2, 3}), constant({1, 1, 1, 3}, {1, 1, 1}),
               constant({1}, {0}),  value({1, 2, 2, 1})};
  m.operators = {{.code = kDepthwiseConv2d,
                  .inputs = {0, 1, -1},
                  .outputs = {2},
                  .options = Options::depthwise},
                 {.code = kConv2d, .inputs = {2, 3, 4}, .outputs = {5}, .options = Options::conv}};
  m.output = 5;
  return m;
}

Model resize_model(bool align_corners, bool half_pixel_centers) {
  Model m = conv_model(tfl::ActivationFunctionType::NONE, std::nullopt);
  // The numbers 3 and 4 hold because conv_model() without a bias makes exactly three tensors.
  // Resizing 2 x 2 to 2 x 2 samples each pixel at its own place in either mode, so the values stay
  // those of the convolution.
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
  // The custom options are three int32 values, 12 bytes: the padding code, then the two strides.
  m.operators = {{.code = kCustom,
                  .custom_code = "Convolution2DTransposeBias",
                  .inputs = {0, 1, 2},
                  .outputs = {3},
                  .custom_options = ints({padding, 1, 1})}};
  m.output = 3;
  return m;
}

namespace {

// Values in [-scale, scale] with no pattern a kernel could lean on.
std::vector<float> wavy(std::size_t count, float step, float scale) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i)
    values[i] = std::sin(step * static_cast<float>(i)) * scale;
  return values;
}

// An empty shape counts as 1, a scalar, and a dimension of 0 gives 0. Dimensions must not be
// negative: the cast would turn them into huge counts.
std::size_t count_of(const std::vector<std::int32_t>& shape) {
  std::size_t count = 1;
  for (const std::int32_t d : shape) count *= static_cast<std::size_t>(d);
  return count;
}

Tensor wavy_constant(std::vector<std::int32_t> shape, float step, float scale) {
  // Counted before the shape is moved away in the next statement.
  const std::size_t count = count_of(shape);
  return constant(std::move(shape), wavy(count, step, scale));
}

// A convolution of `code` with a [1, size, size, channels] input.
Model convolution(std::int32_t code, std::int32_t size, std::int32_t channels,
                  std::vector<std::int32_t> weights, std::int32_t outputs, std::int32_t stride,
                  tfl::ActivationFunctionType activation) {
  // The size under SAME padding, the default of Operator: the input size over the stride, rounded
  // up. 13 at stride 2 gives (13 + 1) / 2 = 7, and at stride 1 the size stays.
  const std::int32_t out = (size + stride - 1) / stride;
  Model m;
  m.tensors = {value({1, size, size, channels}), wavy_constant(std::move(weights), 1.3f, 1.0f),
               wavy_constant({outputs}, 0.7f, 0.5f), value({1, out, out, outputs})};
  m.operators = {{.code = code,
                  .inputs = {0, 1, 2},
                  .outputs = {3},
                  .options = code == kConv2d ? Options::conv : Options::depthwise,
                  .stride = stride,
                  .activation = activation}};
  m.output = 3;
  return m;
}

// A graph takes three channels and gives one at the same size: `m`, whose operator reads
// tensor 0, behind a 1 x 1 convolution from the graph input to tensor 0's channels, and
// beside another from the graph input to the graph output.
Model behind_lead_in(Model m) {
  // Copied, since the tensors of `m` are moved from below. Tensor 0 must have four dimensions, and
  // it must be the input of `m`: m.input is not looked at.
  const std::vector<std::int32_t> shape = m.tensors[0].shape;
  const std::int32_t channels = shape[3];
  Model lead;
  lead.tensors = {value({shape[0], shape[1], shape[2], 3}),
                  wavy_constant({channels, 1, 1, 3}, 0.3f, 1.0f),
                  wavy_constant({channels}, 0.1f, 0.1f)};
  // The number of tensors already in `lead`, which the first tensor of `m` follows. Tensor 0 of
  // `m` thus becomes tensor 3, the one the lead-in convolution writes. Another lead-in tensor
  // would need this raised with it.
  constexpr std::int32_t kShift = 3;
  for (Tensor& t : m.tensors) lead.tensors.push_back(std::move(t));
  lead.operators = {
      {.code = kConv2d, .inputs = {0, 1, 2}, .outputs = {kShift}, .options = Options::conv}};
  for (Operator op : m.operators) {
    // A negative index marks an input left out and must stay as it is; shifted, -1 would become 2,
    // the lead-in's bias.
    for (std::int32_t& t : op.inputs) t = t < 0 ? t : t + kShift;
    for (std::int32_t& t : op.outputs) t += kShift;
    lead.operators.push_back(std::move(op));
  }
  // The index of the last convolution's weights; its result is the next one. Four tensors in `m`
  // take 3 to 6, the weights 7 and the graph output 8. That convolution reads the graph input, so
  // the graph output does not depend on the result of `m`, which is found at its old index plus 3.
  const auto output = static_cast<std::int32_t>(lead.tensors.size());
  lead.tensors.push_back(wavy_constant({1, 1, 1, 3}, 0.3f, 1.0f));
  lead.tensors.push_back(value({shape[0], shape[1], shape[2], 1}));
  lead.operators.push_back({.code = kConv2d,
                            .inputs = {0, output, -1},
                            .outputs = {output + 1},
                            .options = Options::conv});
  lead.output = output + 1;
  return lead;
}

}  // namespace

std::vector<HostModel> host_operator_models() {
  using Act = tfl::ActivationFunctionType;
  // The host's kernels make the sums of XNNPACK's x86 kernels. Its arm64 ones round a
  // 5 x 5 depthwise convolution and a bilinear resize otherwise: there the two agree in
  // value only.
  constexpr bool kX86Order = PELMORA_X86_PATHS != 0;
  std::vector<HostModel> models;
  models.push_back(
      {"pointwise convolution", convolution(kConv2d, 9, 24, {40, 1, 1, 24}, 40, 1, Act::RELU6)});
  models.push_back({"dense convolution, stride 2",
                    convolution(kConv2d, 13, 3, {16, 3, 3, 3}, 16, 2, Act::NONE)});
  models.push_back(
      {"dense convolution", convolution(kConv2d, 7, 5, {17, 3, 3, 5}, 17, 1, Act::RELU)});
  models.push_back({"depthwise convolution",
                    convolution(kDepthwiseConv2d, 11, 24, {1, 3, 3, 24}, 24, 1, Act::RELU)});
  models.push_back({"depthwise convolution 5 x 5, stride 2",
                    convolution(kDepthwiseConv2d, 21, 40, {1, 5, 5, 40}, 40, 2, Act::NONE),
                    kX86Order});
  {
    Model m;
    // The 24 factors, one a channel, are broadcast over all 5 x 7 pixels.
    m.tensors = {value({1, 5, 7, 24}), wavy_constant({1, 1, 1, 24}, 0.9f, 2.0f),
                 value({1, 5, 7, 24})};
    m.operators = {{.code = kMul, .inputs = {0, 1}, .outputs = {2}, .options = Options::mul}};
    m.output = 2;
    models.push_back({"channel scale", std::move(m)});
  }
  // The doubling, and on x86, where the host takes them, 4 and 16 times (U-2-Netp's side
  // outputs).
  for (const auto& [name, height, width, channels, x86_only] :
       {std::tuple{"bilinear doubling", 10, 12, 16, false},
        std::tuple{"bilinear resize x 4", 20, 24, 3, true},
        std::tuple{"bilinear resize x 16", 80, 96, 1, true}}) {
    // Off x86 only the doubling is left, from 5 x 6 to 10 x 12; the others go to 20 x 24 and 80 x
    // 96. Each size must be the tuple's factor times 5 x 6.
    if (x86_only && !kX86Order) continue;
    Model m;
    m.tensors = {value({1, 5, 6, channels}),
                 {{2}, tfl::TensorType::INT32, ints({height, width})},
                 value({1, height, width, channels})};
    m.operators = {{.code = kResizeBilinear,
                    .inputs = {0, 1},
                    .outputs = {2},
                    .options = Options::resize,
                    .half_pixel_centers = true}};
    m.output = 2;
    models.push_back({name, std::move(m), kX86Order});
  }
  {
    Model m;
    // The 2 x 2 kernel equals the stride, so each input pixel fills a block of its own without
    // overlap: 3 x 37 becomes 6 x 74. The 20 input channels are summed into one.
    m.tensors = {value({1, 3, 37, 20}), wavy_constant({1, 2, 2, 20}, 1.3f, 1.0f),
                 wavy_constant({1}, 0.7f, 0.5f), value({1, 6, 74, 1})};
    m.operators = {{.code = kCustom,
                    .custom_code = "Convolution2DTransposeBias",
                    .inputs = {0, 1, 2},
                    .outputs = {3},
                    .custom_options = ints({1, 2, 2})}};  // SAME, stride 2 x 2
    m.output = 3;
    models.push_back({"block deconvolution to one channel", std::move(m), false});
  }
  // Done once for all models, after their tensors are numbered from 0. Wrapping one twice would
  // move its operator away from position 1.
  for (HostModel& host : models) host.model = behind_lead_in(std::move(host.model));
  return models;
}

std::vector<HostModel> folded_models() {
  using Act = tfl::ActivationFunctionType;
  std::vector<HostModel> models;
  // Appends the operator and moves m.output to its result, so that these helpers can be chained.
  // The new tensor's index is the tensor count before the push.
  const auto with_swish = [](Model m) {
    const auto swished = static_cast<std::int32_t>(m.tensors.size());
    m.tensors.push_back(value(m.tensors[static_cast<std::size_t>(m.output)].shape));
    m.operators.push_back({.code = kHardSwish, .inputs = {m.output}, .outputs = {swished}});
    m.output = swished;
    return m;
  };
  // Adds tensor 0 to the current output, so both must have the same shape: stride 1 and as many
  // channels out as in. The stride 2 models below therefore get no ADD.
  const auto with_add = [](Model m) {
    const std::vector<std::int32_t> shape = m.tensors[0].shape;
    const auto sum = static_cast<std::int32_t>(m.tensors.size());
    m.tensors.push_back(value(shape));
    m.operators.push_back(
        {.code = kAdd, .inputs = {m.output, 0}, .outputs = {sum}, .options = Options::add});
    m.output = sum;
    return m;
  };
  // Maps of several bands (kBandFloats): of 8 rows, of 4 rows, of 256 pixels.
  // The HARD_SWISH is folded on x86 only (execution_plan.cpp).
  if (PELMORA_X86_PATHS) {
    models.push_back({"dense convolution, stride 2, and HARD_SWISH",
                      with_swish(convolution(kConv2d, 33, 3, {16, 3, 3, 3}, 16, 2, Act::NONE))});
    models.push_back(
        {"depthwise convolution 5 x 5, stride 2, and HARD_SWISH",
         with_swish(convolution(kDepthwiseConv2d, 29, 40, {1, 5, 5, 40}, 40, 2, Act::NONE))});
    // The inner call is applied first: the convolution writes tensor 3, HARD_SWISH 4, and ADD
    // takes 4 and 0 to make 5. Behind the lead-in these are 6, 7 and 8, and the ADD's second input
    // is tensor 3, the lead-in's result rather than the graph input.
    models.push_back(
        {"pointwise convolution, HARD_SWISH and ADD",
         with_add(with_swish(convolution(kConv2d, 23, 16, {16, 1, 1, 16}, 16, 1, Act::NONE)))});
  }
  models.push_back(
      {"depthwise convolution and ADD",
       with_add(convolution(kDepthwiseConv2d, 19, 24, {1, 3, 3, 24}, 24, 1, Act::RELU))});
  models.push_back({"pointwise convolution and ADD",
                    with_add(convolution(kConv2d, 23, 16, {16, 1, 1, 16}, 16, 1, Act::RELU))});
  {
    Model m;
    m.tensors = {value({1, 9, 11, 24}), wavy_constant({1, 1, 1, 24}, 0.9f, 2.0f),
                 value({1, 9, 11, 24})};
    m.operators = {{.code = kMul, .inputs = {0, 1}, .outputs = {2}, .options = Options::mul}};
    m.output = 2;
    models.push_back({"channel scale and ADD", with_add(std::move(m))});
  }
  // Last, because with_add() takes tensor 0 as the operator's own input; after the lead-in, tensor
  // 0 is the three-channel graph input.
  for (HostModel& host : models) host.model = behind_lead_in(std::move(host.model));
  return models;
}

Model model_without_operator_codes() {
  Model m = conv_model(tfl::ActivationFunctionType::NONE, std::nullopt);
  m.operator_codes = false;
  return m;
}

Model half_weights_model() {
  // Given as bit patterns and passed through raw(), so that no conversion touches them. In the
  // header's order the finite extremes are 65504, 2^-14, 2^-14 - 2^-24 and 2^-24.
  const std::vector<std::uint16_t> bits = {0x3c00, 0xc000, 0x7bff, 0x0400,
                                           0x03ff, 0x0001, 0x7c00, 0x8000};
  Model m;
  m.tensors = {value({1, 1, 1, 3}),
               {{8}, tfl::TensorType::FLOAT16, raw(bits)},
               value({8}),
               value({1, 1, 1, 1})};
  // The input is a constant, so the result in tensor 2 is the same whatever the graph is fed.
  m.operators = {{.code = kDequantize, .inputs = {1}, .outputs = {2}}};
  m.output = 3;
  return m;
}

}  // namespace testing_support::tiny
