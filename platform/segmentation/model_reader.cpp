// The model reader: a verified TFLite FlatBuffer to the plain graph of model_graph.h.

#include "platform/segmentation/model_reader.h"

#include <fp16.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tflite_subset_generated.h"

namespace platform::segmentation {
namespace {

namespace tfl = pelmora::tflite;

// BuiltinOperator codes of the public TFLite schema that the engine runs.
enum BuiltinCode : std::int32_t {
  // These numbers are what the file stores, so they must keep the schema's values.
  kAdd = 0,
  kAveragePool2d = 1,
  kConv2d = 3,
  kDepthwiseConv2d = 4,
  kDequantize = 6,
  kLogistic = 14,
  kMul = 18,
  kRelu = 19,
  kResizeBilinear = 23,
  kCustom = 32,
  kHardSwish = 117,
};

// Largest tensor accepted (elements): far above what a segmentation network at a few
// hundred pixels needs, and small enough that no size computation can overflow.
constexpr std::size_t kMaxTensorElements = std::size_t{1} << 26;

// What the reader knows of each operator before its options: the code that selects it,
// how many inputs it takes (from `optional_from` on an input may be -1, left out), and
// the builtin options it takes (`options_required`: it has no defaults without them).
struct OperatorSpec {
  std::int32_t builtin;
  // Null for a builtin; spec_of compares it only when the code is kCustom, so a custom row must
  // have one.
  const char* custom;  // the custom code, for kCustom
  // Goes into the messages and into Operator::name.
  const char* name;
  std::optional<OperatorKind> kind;  // none: DEQUANTIZE, done by the reader
  std::size_t min_inputs, max_inputs, optional_from;
  tfl::BuiltinOptions options;
  bool options_required;
};

// No input position reaches this value, so with it the test i >= optional_from never holds and -1
// is refused everywhere.
constexpr std::size_t kNone = SIZE_MAX;
using Options = tfl::BuiltinOptions;
using Kind = OperatorKind;
// A row admits an operator, and read_options must then handle its kind. CONV_2D, for instance,
// takes 2 or 3 inputs and position 2 may be -1: the bias can be absent or marked as left out. A
// row with Options::NONE refuses any options table.
const OperatorSpec kOperators[] = {
    {kDequantize, nullptr, "DEQUANTIZE", std::nullopt, 1, 1, kNone, Options::DequantizeOptions,
     false},
    {kConv2d, nullptr, "CONV_2D", Kind::conv_2d, 2, 3, 2, Options::Conv2DOptions, true},
    {kDepthwiseConv2d, nullptr, "DEPTHWISE_CONV_2D", Kind::depthwise_conv_2d, 2, 3, 2,
     Options::DepthwiseConv2DOptions, true},
    {kAdd, nullptr, "ADD", Kind::add, 2, 2, kNone, Options::AddOptions, false},
    {kMul, nullptr, "MUL", Kind::multiply, 2, 2, kNone, Options::MulOptions, false},
    {kRelu, nullptr, "RELU", Kind::relu, 1, 1, kNone, Options::NONE, false},
    {kHardSwish, nullptr, "HARD_SWISH", Kind::hard_swish, 1, 1, kNone, Options::HardSwishOptions,
     false},
    {kLogistic, nullptr, "LOGISTIC", Kind::logistic, 1, 1, kNone, Options::NONE, false},
    {kAveragePool2d, nullptr, "AVERAGE_POOL_2D", Kind::average_pool_2d, 1, 1, kNone,
     Options::Pool2DOptions, true},
    {kResizeBilinear, nullptr, "RESIZE_BILINEAR", Kind::resize_bilinear, 2, 2, kNone,
     Options::ResizeBilinearOptions, true},
    {kCustom, "Convolution2DTransposeBias", "custom Convolution2DTransposeBias",
     Kind::transpose_conv_bias, 3, 3, kNone, Options::NONE, false},
};

// The file can hold a number outside the values handled here; the empty result lets read_options
// refuse it with that number.
std::optional<Padding> padding_of(tfl::Padding padding) {
  if (padding == tfl::Padding::SAME) return Padding::same;
  if (padding == tfl::Padding::VALID) return Padding::valid;
  return std::nullopt;
}

std::optional<Activation> activation_of(tfl::ActivationFunctionType function) {
  using Function = tfl::ActivationFunctionType;
  if (function == Function::NONE) return Activation::none;
  if (function == Function::RELU) return Activation::relu;
  if (function == Function::RELU_N1_TO_1) return Activation::relu_n1_to_1;
  if (function == Function::RELU6) return Activation::relu6;
  return std::nullopt;
}

// Reads one model, once: read() moves the graph out at the end. The steps share graph_, raw_ and
// the current operator's index and name, which refuse() puts into each message. Tensors must be
// read before the endpoints and operators, whose indices are checked against them.
class Reader {
 public:
  explicit Reader(const tfl::Model& model) : model_(model) {}
  Expected<ModelGraph> read();

 private:
  // A failure of the model, with the operator it concerns, if any.
  Failure refuse(const std::string& what) const { return model_failure(op_index_, op_name_, what); }
  std::string tensor_name(int index) const { return segmentation::tensor_name(graph_, index); }

  Expected<Done> read_tensors();
  Expected<Done> read_tensor(int index, const tfl::Tensor& tensor);
  Expected<std::vector<int>> tensor_list(const flatbuffers::Vector<std::int32_t>* list,
                                         std::size_t min_count, std::size_t max_count,
                                         const char* what, std::size_t optional_from = kNone) const;
  // The operator code of `op`, or null when the model does not have it.
  const tfl::OperatorCode* code_of(const tfl::Operator& op) const;
  const OperatorSpec* spec_of(const tfl::OperatorCode& code);
  Expected<Done> read_operator(const tfl::Operator& op);
  Expected<Done> read_options(const tfl::Operator& op, Operator& result);
  Expected<Done> dequantize(int source, int target);
  Expected<Done> read_endpoints();

  // Not owned: the model's bytes must outlive the reader, as raw_ points into them too.
  const tfl::Model& model_;
  const tfl::SubGraph* subgraph_ = nullptr;
  ModelGraph graph_;
  // The raw bytes of each int32 constant (the size of a resizing), null for the others.
  std::vector<const std::uint8_t*> raw_;
  // Negative outside the operator loop, which makes model_failure leave the operator out of the
  // message.
  int op_index_ = -1;
  std::string op_name_;
};

// Checks the count first, then each index against graph_.tensors. What it returns is in range, or
// -1 at a position from optional_from on, so callers index the tensors without a further test. A
// null list counts as empty.
Expected<std::vector<int>> Reader::tensor_list(const flatbuffers::Vector<std::int32_t>* list,
                                               std::size_t min_count, std::size_t max_count,
                                               const char* what, std::size_t optional_from) const {
  const std::size_t n = list ? list->size() : 0;
  if (n < min_count || n > max_count) {
    return refuse(std::string("unexpected number of ") + what + " (" + std::to_string(n) + ")");
  }
  std::vector<int> result;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t index = list->Get(static_cast<flatbuffers::uoffset_t>(i));
    // The -1 is kept rather than dropped, so the inputs keep their positions: {5, 7, -1} stays
    // three long and read_options fills the third.
    if (index == -1 && i >= optional_from) {
      result.push_back(index);
      continue;
    }
    if (index < 0 || index >= static_cast<std::int32_t>(graph_.tensors.size())) {
      return refuse(std::string("missing or out-of-range tensor index in ") + what);
    }
    result.push_back(index);
  }
  return result;
}

Expected<Done> Reader::read_tensors() {
  const auto* tensors = subgraph_->tensors();
  if (!tensors || tensors->size() == 0) return refuse("the subgraph has no tensors");
  // Sized before any tensor is read, so that a tensor has the same index here as in the file and
  // raw_ runs parallel to it.
  graph_.tensors.resize(tensors->size());
  raw_.assign(tensors->size(), nullptr);
  for (flatbuffers::uoffset_t i = 0; i < tensors->size(); ++i) {
    if (auto ok = read_tensor(static_cast<int>(i), *tensors->Get(i)); !ok) return ok;
  }
  return Done{};
}

// Fills one entry of graph_.tensors and refuses what the engine cannot take. A tensor without data
// in the file returns early and is left non-constant, to be made at run time or by DEQUANTIZE.
Expected<Done> Reader::read_tensor(int index, const tfl::Tensor& tensor) {
  Tensor& info = graph_.tensors[static_cast<std::size_t>(index)];
  // The name is set first because the refusals below quote it through tensor_name.
  if (tensor.name()) info.name = tensor.name()->str();
  // A tensor without a shape keeps an empty one and counts as a scalar of one element.
  if (tensor.shape()) {
    for (std::int32_t dimension : *tensor.shape()) {
      // Zero and negative sizes, such as -1 for an unknown one, are refused before the cast to
      // unsigned.
      if (dimension <= 0 || static_cast<std::size_t>(dimension) > kMaxTensorElements) {
        return refuse(tensor_name(index) + " has a dimension of " + std::to_string(dimension));
      }
      info.shape.push_back(static_cast<std::size_t>(dimension));
    }
  }
  if (info.shape.size() > kMaxTensorDims) {
    return refuse(tensor_name(index) + " has too many dimensions");
  }
  std::size_t elements = 1;
  for (std::size_t dimension : info.shape) {
    elements *= dimension;
    // Tested after each factor, not at the end: both operands are at most 2^26 before the
    // multiplication, so the product is at most 2^52 and cannot wrap a 64-bit size.
    if (elements > kMaxTensorElements) {
      return refuse(tensor_name(index) + " is too large " + shape_text(info.shape));
    }
  }
  if (tensor.is_variable()) return refuse(tensor_name(index) + " is a variable");
  if (tensor.sparsity()) return refuse(tensor_name(index) + " is sparse");
  const auto* quantization = tensor.quantization();
  // A quantization table with no scales and no zero points says nothing about the values, so it is
  // let through.
  if (quantization && ((quantization->scale() && quantization->scale()->size() > 0) ||
                       (quantization->zero_point() && quantization->zero_point()->size() > 0))) {
    return refuse(tensor_name(index) + " is quantised");
  }
  // Bytes per element, right for float32 and int32; float16 changes it below.
  std::size_t element_size = 4;
  switch (tensor.type()) {
    case tfl::TensorType::FLOAT32:
      info.type = ElementType::float32;
      break;
    case tfl::TensorType::FLOAT16:
      info.type = ElementType::float16;
      element_size = 2;
      break;
    case tfl::TensorType::INT32:
      info.type = ElementType::int32;
      break;
    default:
      return refuse(tensor_name(index) + " has the unsupported type " +
                    std::to_string(static_cast<int>(tensor.type())));
  }
  if (tensor.buffer() == 0) return Done{};  // buffer 0 is the empty one by convention
  const auto* buffers = model_.buffers();
  if (!buffers || tensor.buffer() >= buffers->size()) {
    return refuse(tensor_name(index) + " refers to a missing buffer");
  }
  const tfl::Buffer* buffer = buffers->Get(tensor.buffer());
  // Offsets 0 and 1 with size 0 count as no outside data.
  if (buffer->offset() > 1 || buffer->size() > 0) {
    return refuse(tensor_name(index) + " keeps its data outside the FlatBuffer (not supported)");
  }
  // An empty buffer means the same as buffer 0: no constant.
  if (!buffer->data() || buffer->data()->size() == 0) return Done{};
  const std::size_t bytes = elements * element_size;
  // The size must match exactly, because the copies here, in dequantize and in read_options rely
  // on it for their length. A float16 tensor of shape [2,3] must have 6 * 2 = 12 bytes.
  if (buffer->data()->size() != bytes) {
    return refuse(tensor_name(index) + " has " + std::to_string(buffer->data()->size()) +
                  " bytes of data for shape " + shape_text(info.shape));
  }
  info.constant = true;
  // Kept for each constant of the file, whatever its type: dequantize reads float16 values through
  // it, and read_options the int32 size of a resizing.
  raw_[static_cast<std::size_t>(index)] = buffer->data()->data();
  // Only float32 constants are copied here, with the slack left at zero. For the other types data
  // stays empty.
  if (info.type == ElementType::float32) {
    info.data.assign(elements + kConstantSlack, 0.0f);
    std::memcpy(info.data.data(), buffer->data()->data(), bytes);
  }
  return Done{};
}

// The index comes from the file and is checked before use; read_operator turns null into a
// refusal.
const tfl::OperatorCode* Reader::code_of(const tfl::Operator& op) const {
  const auto* codes = model_.operator_codes();
  if (!codes || op.opcode_index() >= codes->size()) return nullptr;
  return codes->Get(op.opcode_index());
}

// Also sets op_name_ as a side effect. It first gets a name made from the code, such as "builtin
// 40", so that the refusal of an unknown operator can say which it was; a match replaces it with
// the table's name.
const OperatorSpec* Reader::spec_of(const tfl::OperatorCode& code) {
  // The effective code of schema 3a: the larger of the old byte field and the new one.
  const std::int32_t builtin =
      std::max<std::int32_t>(code.builtin_code(), code.deprecated_builtin_code());
  const std::string custom = code.custom_code() ? code.custom_code()->str() : std::string();
  op_name_ = builtin == kCustom ? "custom " + custom : "builtin " + std::to_string(builtin);
  for (const OperatorSpec& spec : kOperators) {
    // The order of the tests matters: spec.custom is null in the builtin rows and must not reach
    // the string comparison.
    if (spec.builtin == builtin && (builtin != kCustom || custom == spec.custom)) {
      op_name_ = spec.name;
      return &spec;
    }
  }
  return nullptr;
}

// Takes an operator through its table row: input and output counts, then the kind of options, then
// the options themselves. DEQUANTIZE is carried out on the spot; the others are appended to
// graph_.operators in file order.
Expected<Done> Reader::read_operator(const tfl::Operator& op) {
  const tfl::OperatorCode* code = code_of(op);
  if (!code) return refuse("invalid operator code index");
  const OperatorSpec* spec = spec_of(*code);
  if (!spec) {
    return refuse(op_name_.starts_with("custom") ? "unsupported custom operator"
                                                 : "unsupported operator");
  }
  auto in =
      tensor_list(op.inputs(), spec->min_inputs, spec->max_inputs, "inputs", spec->optional_from);
  if (!in) return in.failure();
  auto out = tensor_list(op.outputs(), 1, 1, "outputs");
  if (!out) return out.failure();
  const tfl::BuiltinOptions type = op.builtin_options_type();
  // With another options type than the row's, a required one is reported missing. An optional one
  // may be NONE, which leaves the defaults: ADD without options has no activation, but ADD with
  // Conv2DOptions is refused.
  if (type != spec->options) {
    if (spec->options_required) {
      return refuse(std::string("missing ") + tfl::EnumNameBuiltinOptions(spec->options));
    }
    if (type != tfl::BuiltinOptions::NONE) {
      return refuse("unexpected builtin options (type " + std::to_string(static_cast<int>(type)) +
                    ")");
    }
  }
  // Nothing is listed for it, so Operator::index can differ from the place in graph_.operators:
  // after one DEQUANTIZE, the first convolution listed has index 1.
  if (!spec->kind) return dequantize((*in)[0], (*out)[0]);

  Operator result;
  result.kind = *spec->kind;
  result.name = op_name_;
  result.index = op_index_;
  result.inputs = std::move(*in);
  result.output = (*out)[0];
  // Must come before the push: it edits result.inputs and may append a bias tensor that they refer
  // to.
  if (auto ok = read_options(op, result); !ok) return ok;
  graph_.operators.push_back(std::move(result));
  return Done{};
}

// The float32 constants of DEQUANTIZE are made here, once: XNNPACK has no float16.
Expected<Done> Reader::dequantize(int source, int target) {
  // Both references hold to the end because nothing here adds a tensor. Source and target cannot
  // be the same one: a constant target is refused below.
  const Tensor& from = graph_.tensors[static_cast<std::size_t>(source)];
  Tensor& to = graph_.tensors[static_cast<std::size_t>(target)];
  // The type test also guards raw_ below. Tensors added for missing biases are float32 constants
  // with no entry in raw_, and dequantised ones have a null entry; neither passes here.
  if (from.type != ElementType::float16 || !from.constant) {
    return refuse("only float16 constants can be dequantised (" + tensor_name(source) + ")");
  }
  // Constant already means that the target has data in the file or was the target of an earlier
  // DEQUANTIZE.
  if (to.constant) return refuse(tensor_name(target) + " is written twice");
  if (to.type != ElementType::float32 || to.shape != from.shape) {
    return refuse(tensor_name(target) + " does not match its float16 source");
  }
  const std::size_t n = element_count(from.shape);
  const std::uint8_t* half = raw_[static_cast<std::size_t>(source)];
  to.data.assign(n + kConstantSlack, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint16_t h;
    // Copied bytewise, since the pointer is to bytes and need not be aligned for a 16-bit read.
    // The half 0x3C00, for example, becomes 1.0f.
    std::memcpy(&h, half + 2 * i, sizeof h);  // little-endian file, little-endian host
    to.data[i] = fp16_ieee_to_fp32_value(h);
  }
  to.constant = true;
  return Done{};
}

// Each kind writes what its options hold into signed locals, which are checked together after the
// switch and only then stored as unsigned. Kinds without such fields pass those checks with the
// defaults.
Expected<Done> Reader::read_options(const tfl::Operator& op, Operator& result) {
  tfl::ActivationFunctionType activation = tfl::ActivationFunctionType::NONE;
  tfl::Padding padding = tfl::Padding::SAME;
  std::int32_t stride_h = 1, stride_w = 1, dilation_h = 1, dilation_w = 1;
  // The fields that convolutions and pooling share.
  const auto window = [&](const auto* options) {
    padding = options->padding();
    stride_h = options->stride_h(), stride_w = options->stride_w();
    activation = options->fused_activation_function();
  };
  switch (result.kind) {
    case Kind::conv_2d: {
      const auto* options = op.builtin_options_as_Conv2DOptions();
      if (!options) return refuse("missing Conv2DOptions");
      window(options);
      dilation_h = options->dilation_h_factor(), dilation_w = options->dilation_w_factor();
      break;
    }
    case Kind::depthwise_conv_2d: {
      const auto* options = op.builtin_options_as_DepthwiseConv2DOptions();
      if (!options) return refuse("missing DepthwiseConv2DOptions");
      window(options);
      dilation_h = options->dilation_h_factor(), dilation_w = options->dilation_w_factor();
      // Zero is accepted and means that the filter decides; a negative value would become a huge
      // unsigned one in the cast.
      if (options->depth_multiplier() < 0) return refuse("invalid depth multiplier");
      result.depth_multiplier = static_cast<std::uint32_t>(options->depth_multiplier());
      break;
    }
    case Kind::add:
      // No options table is allowed here and leaves the activation at NONE.
      if (const auto* options = op.builtin_options_as_AddOptions()) {
        activation = options->fused_activation_function();
      }
      break;
    case Kind::multiply:
      if (const auto* options = op.builtin_options_as_MulOptions()) {
        activation = options->fused_activation_function();
      }
      break;
    case Kind::average_pool_2d: {
      const auto* options = op.builtin_options_as_Pool2DOptions();
      if (!options) return refuse("missing Pool2DOptions");
      window(options);
      // Checked here because the common checks after the switch cover only strides and dilations.
      if (options->filter_height() <= 0 || options->filter_width() <= 0)
        return refuse("invalid pooling window");
      result.filter_h = static_cast<std::uint32_t>(options->filter_height());
      result.filter_w = static_cast<std::uint32_t>(options->filter_width());
      break;
    }
    case Kind::resize_bilinear: {
      // Only half-pixel centres, the mapping of TensorFlow 2 and of the embedded model.
      const auto* options = op.builtin_options_as_ResizeBilinearOptions();
      if (!options || !options->half_pixel_centers() || options->align_corners()) {
        return refuse("only half-pixel-centre resizing is supported");
      }
      const int size = result.inputs[1];
      const Tensor& size_tensor = graph_.tensors[static_cast<std::size_t>(size)];
      // Type and constness are tested before raw_ is indexed, and the shape [2] together with
      // read_tensor's size check guarantees the 8 bytes that are copied.
      if (size_tensor.type != ElementType::int32 || !size_tensor.constant ||
          size_tensor.shape != Shape{2}) {
        return refuse("the output size must be a constant int32 pair");
      }
      std::int32_t hw[2];
      std::memcpy(hw, raw_[static_cast<std::size_t>(size)], sizeof hw);
      if (hw[0] <= 0 || hw[1] <= 0) return refuse("invalid output size");
      // The pair is height, then width: {64, 48} gives 64 rows of 48 pixels.
      result.out_height = static_cast<std::uint32_t>(hw[0]);
      result.out_width = static_cast<std::uint32_t>(hw[1]);
      // The size now lives in out_height and out_width, so its tensor is dropped and the map
      // remains the only input.
      result.inputs.pop_back();
      break;
    }
    case Kind::transpose_conv_bias: {
      // The raw bytes of TfLiteTransposeConvParams: int32 padding (1 SAME, 2 VALID),
      // stride_width, stride_height. Only SAME, the padding of the embedded model.
      const auto* options = op.custom_options();
      // Exactly the three int32 values copied into params below.
      if (!options || options->size() != 12) {
        return refuse("expected 12 bytes of options (padding, stride width, stride height)");
      }
      std::int32_t params[3];
      std::memcpy(params, options->data(), sizeof params);
      if (params[0] != 1) return refuse("unsupported padding code " + std::to_string(params[0]));
      // Width comes first in these bytes. Both values are still unchecked here and go through the
      // test for positive strides below.
      stride_w = params[1], stride_h = params[2];
      break;
    }
    // No row of kOperators gives these kinds; the cases keep the switch complete over
    // OperatorKind.
    case Kind::max_pool_2d:
    case Kind::concatenate:  // made by the ONNX reader only
      return refuse("not a TFLite operator");
    case Kind::relu:
    case Kind::hard_swish:
    case Kind::logistic:
      break;
  }
  const auto fused = activation_of(activation);
  if (!fused) {
    return refuse("unsupported fused activation " + std::to_string(static_cast<int>(activation)));
  }
  result.activation = *fused;
  const auto pads = padding_of(padding);
  if (!pads) return refuse("unsupported padding " + std::to_string(static_cast<int>(padding)));
  result.padding = *pads;
  // Done while the values are still signed: a stride of -1 would pass for 4294967295 after the
  // cast.
  if (stride_h <= 0 || stride_w <= 0 || dilation_h <= 0 || dilation_w <= 0) {
    return refuse("invalid stride or dilation");
  }
  result.stride_h = static_cast<std::uint32_t>(stride_h);
  result.stride_w = static_cast<std::uint32_t>(stride_w);
  result.dilation_h = static_cast<std::uint32_t>(dilation_h);
  result.dilation_w = static_cast<std::uint32_t>(dilation_w);

  // A bias left out of a convolution is a zero bias, made here so that every convolution
  // has one. Its size is the filter's output channels, checked against the filter later.
  const bool conv = result.kind == Kind::conv_2d || result.kind == Kind::depthwise_conv_2d;
  // A bias can be missing in two ways: only two inputs listed, or a third one of -1.
  if (conv && (result.inputs.size() < 3 || result.inputs[2] < 0)) {
    // This reference points into graph_.tensors, and the push_back below may move them. The
    // channel count is therefore copied out first, and the filter must not be used after the push.
    const Shape& filter = graph_.tensors[static_cast<std::size_t>(result.inputs[1])].shape;
    if (filter.size() != 4) return refuse("input and filter must be 4-D");
    // The output channels are the first dimension of a CONV_2D filter and the last of a depthwise
    // one: [16,3,3,8] gives 16, [1,3,3,8] as a depthwise filter gives 8.
    const std::size_t channels = result.kind == Kind::conv_2d ? filter[0] : filter[3];
    Tensor zero;
    zero.name = "zero bias of operator " + std::to_string(op_index_);
    zero.shape = {channels};
    zero.constant = true;
    zero.data.assign(channels + kConstantSlack, 0.0f);
    // Appended at the end, so the indices already handed out stay right.
    graph_.tensors.push_back(std::move(zero));
    // Makes room for the third input when only two were listed, and changes nothing when it was
    // -1.
    result.inputs.resize(3);
    result.inputs[2] = static_cast<int>(graph_.tensors.size() - 1);
  }
  return Done{};
}

// Finds the one input and the one output and sets the graph's height and width from the input's
// shape. It runs outside the operator loop, so its refusals name no operator.
Expected<Done> Reader::read_endpoints() {
  auto inputs = tensor_list(subgraph_->inputs(), 1, 1, "graph inputs");
  if (!inputs) return inputs.failure();
  auto outputs = tensor_list(subgraph_->outputs(), 1, 1, "graph outputs");
  if (!outputs) return outputs.failure();
  graph_.input = (*inputs)[0];
  graph_.output = (*outputs)[0];
  if (graph_.input < 0 || graph_.output < 0 || graph_.input == graph_.output) {
    return refuse("invalid graph input or output");
  }
  const Tensor& input = graph_.tensors[static_cast<std::size_t>(graph_.input)];
  const Tensor& output = graph_.tensors[static_cast<std::size_t>(graph_.output)];
  // The number of dimensions is tested before any is indexed; the order of these conditions
  // matters.
  if (input.constant || input.type != ElementType::float32 || input.shape.size() != 4 ||
      input.shape[0] != 1 || input.shape[3] != 3) {
    return refuse("the graph input must be float32 [1, H, W, 3], not " + shape_text(input.shape));
  }
  // The output must have one value for each input pixel: an input of [1,256,256,3] needs an output
  // of [1,256,256,1].
  if (output.shape != Shape{1, input.shape[1], input.shape[2], 1}) {
    return refuse("the graph output must be [1, H, W, 1] like the input, not " +
                  shape_text(output.shape));
  }
  // The cast to int loses nothing, as read_tensor holds each dimension to at most 2^26.
  graph_.height = static_cast<int>(input.shape[1]);
  graph_.width = static_cast<int>(input.shape[2]);
  return Done{};
}

Expected<ModelGraph> Reader::read() {
  if (model_.version() != 3) {
    return refuse("unsupported schema version " + std::to_string(model_.version()));
  }
  if (!model_.subgraphs() || model_.subgraphs()->size() != 1) {
    return refuse("expected exactly one subgraph");
  }
  subgraph_ = model_.subgraphs()->Get(0);
  if (auto ok = read_tensors(); !ok) return ok.failure();
  if (auto ok = read_endpoints(); !ok) return ok.failure();
  const auto* ops = subgraph_->operators();
  if (!ops || ops->size() == 0) return refuse("the subgraph has no operators");
  for (flatbuffers::uoffset_t i = 0; i < ops->size(); ++i) {
    op_index_ = static_cast<int>(i);
    // Stands in the message when the operator's code index is invalid, since spec_of has not set a
    // name by then.
    op_name_ = "?";
    if (auto ok = read_operator(*ops->Get(i)); !ok) return ok.failure();
  }
  op_index_ = -1;
  // The logits: the input of the final sigmoid, when the output is one.
  for (const Operator& op : graph_.operators) {
    // Without such an operator logits stays -1. A LOGISTIC that reads the graph's input directly
    // does not count, as there the input would be the logits.
    if (op.kind == Kind::logistic && op.output == graph_.output && op.inputs[0] != graph_.input) {
      graph_.logits = op.inputs[0];
    }
  }
  // A member is not moved on return by itself; without the move all the weights would be copied.
  // The reader is spent afterwards.
  return std::move(graph_);
}

}  // namespace

// An empty shape gives "[]".
std::string shape_text(const Shape& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ",";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

// An empty shape counts one element, as for a scalar. The product is not checked for overflow, so
// it relies on the bounds read_tensor has set on the shape.
std::size_t element_count(const Shape& shape) {
  std::size_t n = 1;
  for (std::size_t d : shape) n *= d;
  return n;
}

// The index must be a valid one: it is used without a check, so a -1 for an input left out must
// not come here.
std::string tensor_name(const ModelGraph& graph, int index) {
  const std::string& name = graph.tensors[static_cast<std::size_t>(index)].name;
  return "tensor " + std::to_string(index) + (name.empty() ? "" : " '" + name + "'");
}

Failure model_failure(int operator_index, const std::string& operator_name,
                      const std::string& what) {
  if (operator_index < 0) return Failure{"segmentation model: " + what};
  return Failure{"segmentation model: operator " + std::to_string(operator_index) + " (" +
                 operator_name + "): " + what};
}

// Returns a graph that owns its names and weights, so neither the caller's bytes nor the aligned
// copy is needed after the return.
Expected<ModelGraph> read_model(std::span<const std::uint8_t> model) {
  if (model.empty()) return Failure{"segmentation model: empty buffer"};
  // The verifier reads scalars in place, so give it an aligned copy of the bytes.
  std::vector<std::uint64_t> aligned((model.size() + 7) / 8);
  std::memcpy(aligned.data(), model.data(), model.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(aligned.data());
  flatbuffers::Verifier verifier(bytes, model.size());
  // Must come before GetModel, whose accessors follow the offsets in the bytes without checking
  // them. The verifier covers the structure only; the meaning of the values is left to Reader.
  if (!tfl::VerifyModelBuffer(verifier)) {
    return Failure{"segmentation model: not a valid TFLite FlatBuffer (verification failed)"};
  }
  return Reader(*tfl::GetModel(bytes)).read();
}

}  // namespace platform::segmentation
