#include "platform/segmentation/network.h"

#include <pthreadpool.h>
#include <xnnpack.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "platform/handles.h"
#include "tflite_subset_generated.h"

namespace platform::segmentation {
namespace {

namespace tfl = pelmora::tflite;

// BuiltinOperator codes of the public TFLite schema that the engine runs.
enum BuiltinCode : std::int32_t {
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

constexpr const char* kTransposeConvBias = "Convolution2DTransposeBias";

// External value ids of the XNNPACK subgraph.
constexpr std::uint32_t kInputId = 0;
constexpr std::uint32_t kOutputId = 1;
constexpr std::uint32_t kLogitsId = 2;
constexpr std::uint32_t kExternalIds = 3;

constexpr float kInf = std::numeric_limits<float>::infinity();

// Largest tensor accepted (elements): far above what a segmentation network at a few
// hundred pixels needs, and small enough that no size computation can overflow.
constexpr std::size_t kMaxTensorElements = std::size_t{1} << 26;

// IEEE half to single precision, exactly (every half value is a float value).
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1fu;
  std::uint32_t mantissa = h & 0x3ffu;
  std::uint32_t bits;
  if (exponent == 0x1f) {
    bits = sign | 0x7f800000u | (mantissa << 13);  // infinity or NaN
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;  // signed zero
  } else {
    // Subnormal half: normalise.
    std::uint32_t e = 113;
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --e;
    }
    bits = sign | (e << 23) | ((mantissa & 0x3ffu) << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ",";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

std::size_t element_count(const std::vector<std::size_t>& shape) {
  std::size_t n = 1;
  for (std::size_t d : shape) n *= d;
  return n;
}

// Output size and leading / trailing padding of one spatial axis of a convolution or
// pooling, as TensorFlow defines them: SAME pads max((out-1)*stride + k - in, 0) in all,
// the odd pixel after; VALID pads nothing.
struct AxisGeometry {
  std::size_t out = 0;
  std::uint32_t before = 0;
  std::uint32_t after = 0;
};

std::optional<AxisGeometry> conv_axis(std::size_t in, std::size_t kernel, std::size_t stride,
                                      std::size_t dilation, tfl::Padding padding) {
  if (stride == 0 || dilation == 0 || kernel == 0) return std::nullopt;
  const std::size_t effective = (kernel - 1) * dilation + 1;
  AxisGeometry g;
  if (padding == tfl::Padding::SAME) {
    g.out = (in + stride - 1) / stride;
    const std::int64_t total = std::max<std::int64_t>(
        static_cast<std::int64_t>((g.out - 1) * stride + effective) - static_cast<std::int64_t>(in),
        0);
    g.before = static_cast<std::uint32_t>(total / 2);
    g.after = static_cast<std::uint32_t>(total - total / 2);
  } else if (padding == tfl::Padding::VALID) {
    if (in < effective) return std::nullopt;
    g.out = (in - effective) / stride + 1;
  } else {
    return std::nullopt;
  }
  return g;
}

// Clamp range of a fused activation.
std::optional<std::pair<float, float>> activation_range(tfl::ActivationFunctionType f) {
  switch (f) {
    case tfl::ActivationFunctionType::NONE:
      return std::make_pair(-kInf, kInf);
    case tfl::ActivationFunctionType::RELU:
      return std::make_pair(0.0f, kInf);
    case tfl::ActivationFunctionType::RELU_N1_TO_1:
      return std::make_pair(-1.0f, 1.0f);
    case tfl::ActivationFunctionType::RELU6:
      return std::make_pair(0.0f, 6.0f);
    default:
      return std::nullopt;
  }
}

using ThreadPool = Owned<pthreadpool, &pthreadpool_destroy>;
using Runtime = Owned<xnn_runtime, &xnn_delete_runtime>;
using Subgraph = Owned<xnn_subgraph, &xnn_delete_subgraph>;

// A float buffer with the slack that XNNPACK may read past the end of its tensors.
std::vector<float> padded_buffer(std::size_t count) {
  return std::vector<float>(count + XNN_EXTRA_BYTES / sizeof(float), 0.0f);
}

// What reading the model gives: the input size and the static tensors (weights expanded
// to float32, biases), which must live as long as the runtime that refers to them.
struct Graph {
  int height = 0;
  int width = 0;
  std::vector<std::vector<float>> constants;
  bool has_logits = false;
};

}  // namespace

struct Network::Impl {
  Graph graph;
  std::vector<float> input;
  std::vector<float> output;
  std::vector<float> logits;
  ThreadPool pool;
  Runtime runtime;
  unsigned threads = 1;
};

namespace {

// Reads a verified model and defines its graph in an XNNPACK subgraph.
class Builder {
 public:
  Builder(const tfl::Model& model, Graph& net) : model_(model), net_(net) {}

  Expected<Done> build(xnn_subgraph_t subgraph);

 private:
  enum class Kind { unset, constant_f32, constant_f16, constant_i32, value };

  struct TensorInfo {
    const tfl::Tensor* tensor = nullptr;
    std::vector<std::size_t> shape;
    Kind kind = Kind::unset;
    // constant_f32: index into net_.constants; constant_f16 / constant_i32: raw bytes.
    int constant = -1;
    const std::uint8_t* bytes = nullptr;
    std::uint32_t id = XNN_INVALID_VALUE_ID;  // the XNNPACK value, once defined
  };

  Failure fail(const std::string& what) const {
    std::string where =
        op_index_ >= 0 ? "operator " + std::to_string(op_index_) + " (" + op_name_ + "): " : "";
    return Failure{"segmentation model: " + where + what};
  }

  std::string tensor_name(int index) const {
    const tfl::Tensor* t = tensors_[static_cast<std::size_t>(index)].tensor;
    return "tensor " + std::to_string(index) +
           (t->name() ? " '" + t->name()->str() + "'" : std::string());
  }

  Expected<Done> read_tensors();
  Expected<Done> define_operator(const tfl::Operator& op);

  // Checked access to an operator's tensor list.
  // Entries from `optional_from` on may be -1 (an input left out).
  Expected<std::vector<int>> tensor_list(const flatbuffers::Vector<std::int32_t>* list,
                                         std::size_t min_count, std::size_t max_count,
                                         const char* what,
                                         std::size_t optional_from = SIZE_MAX) const;

  // The XNNPACK value of a tensor read by an operator: a value made by an earlier
  // operator, the graph input, or a float constant (defined as a static value).
  Expected<std::uint32_t> value_of(int index);
  // Defines the XNNPACK value of a tensor written by an operator.
  Expected<std::uint32_t> define_output(int index, const std::vector<std::size_t>& expected_shape);
  // The data of a float32 constant tensor (weights, bias).
  Expected<const std::vector<float>*> constant_of(int index, const char* what);
  std::uint32_t define_static(const std::vector<std::size_t>& shape, const float* data);

  Expected<Done> check_status(xnn_status status, const char* node) const {
    if (status == xnn_status_success) return Done{};
    return fail(std::string("XNNPACK refused the ") + node + " node (status " +
                std::to_string(static_cast<int>(status)) + ")");
  }

  Expected<Done> define_dequantize(const std::vector<int>& in, const std::vector<int>& out);
  Expected<Done> define_conv(const tfl::Operator& op, const std::vector<int>& in,
                             const std::vector<int>& out, bool depthwise);
  Expected<Done> define_binary(const tfl::Operator& op, const std::vector<int>& in,
                               const std::vector<int>& out, bool multiply);
  Expected<Done> define_unary(std::int32_t code, const std::vector<int>& in,
                              const std::vector<int>& out);
  Expected<Done> define_average_pool(const tfl::Operator& op, const std::vector<int>& in,
                                     const std::vector<int>& out);
  Expected<Done> define_resize(const tfl::Operator& op, const std::vector<int>& in,
                               const std::vector<int>& out);
  Expected<Done> define_transpose_conv_bias(const tfl::Operator& op, const std::vector<int>& in,
                                            const std::vector<int>& out);

  const tfl::Model& model_;
  Graph& net_;
  xnn_subgraph_t subgraph_ = nullptr;
  const tfl::SubGraph* graph_ = nullptr;
  std::vector<TensorInfo> tensors_;
  int input_tensor_ = -1;
  int output_tensor_ = -1;
  int logits_tensor_ = -1;
  int op_index_ = -1;
  std::string op_name_;
};

Expected<std::vector<int>> Builder::tensor_list(const flatbuffers::Vector<std::int32_t>* list,
                                                std::size_t min_count, std::size_t max_count,
                                                const char* what, std::size_t optional_from) const {
  const std::size_t n = list ? list->size() : 0;
  if (n < min_count || n > max_count) {
    return fail(std::string("unexpected number of ") + what + " (" + std::to_string(n) + ")");
  }
  std::vector<int> result;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t index = list->Get(static_cast<flatbuffers::uoffset_t>(i));
    if (index == -1 && i >= optional_from) {
      result.push_back(index);
      continue;
    }
    if (index < 0 || index >= static_cast<std::int32_t>(tensors_.size())) {
      return fail(std::string("missing or out-of-range tensor index in ") + what);
    }
    result.push_back(index);
  }
  return result;
}

Expected<Done> Builder::read_tensors() {
  const auto* tensors = graph_->tensors();
  const auto* buffers = model_.buffers();
  if (!tensors || tensors->size() == 0) return fail("the subgraph has no tensors");
  tensors_.resize(tensors->size());
  for (flatbuffers::uoffset_t i = 0; i < tensors->size(); ++i) {
    const tfl::Tensor* t = tensors->Get(i);
    TensorInfo& info = tensors_[i];
    info.tensor = t;
    if (t->shape()) {
      for (std::int32_t d : *t->shape()) {
        if (d <= 0 || static_cast<std::size_t>(d) > kMaxTensorElements) {
          return fail(tensor_name(static_cast<int>(i)) + " has a dimension of " +
                      std::to_string(d));
        }
        info.shape.push_back(static_cast<std::size_t>(d));
      }
    }
    if (info.shape.size() > XNN_MAX_TENSOR_DIMS) {
      return fail(tensor_name(static_cast<int>(i)) + " has too many dimensions");
    }
    std::size_t elements = 1;
    for (std::size_t d : info.shape) {
      elements *= d;
      if (elements > kMaxTensorElements) {
        return fail(tensor_name(static_cast<int>(i)) + " is too large " + shape_text(info.shape));
      }
    }
    if (t->is_variable()) return fail(tensor_name(static_cast<int>(i)) + " is a variable");
    if (t->sparsity()) return fail(tensor_name(static_cast<int>(i)) + " is sparse");
    if (t->quantization() &&
        ((t->quantization()->scale() && t->quantization()->scale()->size() > 0) ||
         (t->quantization()->zero_point() && t->quantization()->zero_point()->size() > 0))) {
      return fail(tensor_name(static_cast<int>(i)) + " is quantised");
    }
    std::size_t element_size = 0;
    switch (t->type()) {
      case tfl::TensorType::FLOAT32:
        element_size = 4;
        break;
      case tfl::TensorType::FLOAT16:
        element_size = 2;
        break;
      case tfl::TensorType::INT32:
        element_size = 4;
        break;
      default:
        return fail(tensor_name(static_cast<int>(i)) + " has the unsupported type " +
                    std::to_string(static_cast<int>(t->type())));
    }
    // Constant data, if any.
    if (t->buffer() != 0) {
      if (!buffers || t->buffer() >= buffers->size()) {
        return fail(tensor_name(static_cast<int>(i)) + " refers to a missing buffer");
      }
      const tfl::Buffer* b = buffers->Get(t->buffer());
      if (b->offset() > 1 || b->size() > 0) {
        return fail(tensor_name(static_cast<int>(i)) +
                    " keeps its data outside the FlatBuffer (not supported)");
      }
      if (b->data() && b->data()->size() > 0) {
        const std::size_t bytes = element_count(info.shape) * element_size;
        if (b->data()->size() != bytes) {
          return fail(tensor_name(static_cast<int>(i)) + " has " +
                      std::to_string(b->data()->size()) + " bytes of data for shape " +
                      shape_text(info.shape));
        }
        info.bytes = b->data()->data();
        if (t->type() == tfl::TensorType::FLOAT32) {
          std::vector<float> data = padded_buffer(element_count(info.shape));
          std::memcpy(data.data(), info.bytes, bytes);
          net_.constants.push_back(std::move(data));
          info.constant = static_cast<int>(net_.constants.size() - 1);
          info.kind = Kind::constant_f32;
        } else if (t->type() == tfl::TensorType::FLOAT16) {
          info.kind = Kind::constant_f16;
        } else {
          info.kind = Kind::constant_i32;
        }
      }
    }
  }
  return Done{};
}

std::uint32_t Builder::define_static(const std::vector<std::size_t>& shape, const float* data) {
  std::uint32_t id = XNN_INVALID_VALUE_ID;
  if (xnn_define_tensor_value(subgraph_, xnn_datatype_fp32, shape.size(), shape.data(), data,
                              XNN_INVALID_VALUE_ID, 0, &id) != xnn_status_success) {
    return XNN_INVALID_VALUE_ID;
  }
  return id;
}

Expected<std::uint32_t> Builder::value_of(int index) {
  if (index < 0) return fail("a required input is missing");
  TensorInfo& info = tensors_[static_cast<std::size_t>(index)];
  if (info.kind == Kind::value) return info.id;
  if (info.kind == Kind::constant_f32) {
    if (info.id == XNN_INVALID_VALUE_ID) {
      info.id =
          define_static(info.shape, net_.constants[static_cast<std::size_t>(info.constant)].data());
      if (info.id == XNN_INVALID_VALUE_ID) {
        return fail("XNNPACK refused the static " + tensor_name(index));
      }
    }
    return info.id;
  }
  if (info.kind == Kind::unset) {
    return fail(tensor_name(index) + " is read before any operator writes it");
  }
  return fail(tensor_name(index) +
              " is not float32 data (a float16 constant must pass through "
              "DEQUANTIZE first)");
}

Expected<std::uint32_t> Builder::define_output(int index,
                                               const std::vector<std::size_t>& expected_shape) {
  if (index < 0) return fail("a required output is missing");
  TensorInfo& info = tensors_[static_cast<std::size_t>(index)];
  if (info.kind != Kind::unset) return fail(tensor_name(index) + " is written twice");
  if (info.tensor->type() != tfl::TensorType::FLOAT32) {
    return fail(tensor_name(index) + " should be float32");
  }
  if (info.shape != expected_shape) {
    return fail(tensor_name(index) + " has shape " + shape_text(info.shape) + ", expected " +
                shape_text(expected_shape));
  }
  std::uint32_t external = XNN_INVALID_VALUE_ID;
  std::uint32_t flags = 0;
  if (index == output_tensor_) {
    external = kOutputId;
    flags = XNN_VALUE_FLAG_EXTERNAL_OUTPUT;
  } else if (index == logits_tensor_) {
    external = kLogitsId;
    flags = XNN_VALUE_FLAG_EXTERNAL_OUTPUT;
  }
  std::uint32_t id = XNN_INVALID_VALUE_ID;
  if (xnn_define_tensor_value(subgraph_, xnn_datatype_fp32, info.shape.size(), info.shape.data(),
                              nullptr, external, flags, &id) != xnn_status_success) {
    return fail("XNNPACK refused " + tensor_name(index));
  }
  info.kind = Kind::value;
  info.id = id;
  return id;
}

Expected<const std::vector<float>*> Builder::constant_of(int index, const char* what) {
  if (index < 0) return fail(std::string("the ") + what + " is missing");
  const TensorInfo& info = tensors_[static_cast<std::size_t>(index)];
  if (info.kind != Kind::constant_f32) {
    return fail(std::string("the ") + what + " (" + tensor_name(index) +
                ") is not a float32 constant");
  }
  return &net_.constants[static_cast<std::size_t>(info.constant)];
}

Expected<Done> Builder::define_dequantize(const std::vector<int>& in, const std::vector<int>& out) {
  TensorInfo& source = tensors_[static_cast<std::size_t>(in[0])];
  TensorInfo& target = tensors_[static_cast<std::size_t>(out[0])];
  if (source.kind != Kind::constant_f16) {
    return fail("only float16 constants can be dequantised (" + tensor_name(in[0]) + ")");
  }
  if (target.kind != Kind::unset) return fail(tensor_name(out[0]) + " is written twice");
  if (target.tensor->type() != tfl::TensorType::FLOAT32 || target.shape != source.shape) {
    return fail(tensor_name(out[0]) + " does not match its float16 source");
  }
  const std::size_t n = element_count(source.shape);
  std::vector<float> data = padded_buffer(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint16_t h;
    std::memcpy(&h, source.bytes + 2 * i, sizeof h);  // little-endian file, little-endian host
    data[i] = half_to_float(h);
  }
  net_.constants.push_back(std::move(data));
  target.constant = static_cast<int>(net_.constants.size() - 1);
  target.kind = Kind::constant_f32;
  return Done{};
}

Expected<Done> Builder::define_conv(const tfl::Operator& op, const std::vector<int>& in,
                                    const std::vector<int>& out, bool depthwise) {
  tfl::Padding padding;
  int stride_w, stride_h, dilation_w, dilation_h, depth_multiplier = 0;
  tfl::ActivationFunctionType activation;
  if (depthwise) {
    const auto* o = op.builtin_options_as_DepthwiseConv2DOptions();
    if (!o) return fail("missing DepthwiseConv2DOptions");
    padding = o->padding();
    stride_w = o->stride_w();
    stride_h = o->stride_h();
    dilation_w = o->dilation_w_factor();
    dilation_h = o->dilation_h_factor();
    depth_multiplier = o->depth_multiplier();
    activation = o->fused_activation_function();
  } else {
    const auto* o = op.builtin_options_as_Conv2DOptions();
    if (!o) return fail("missing Conv2DOptions");
    padding = o->padding();
    stride_w = o->stride_w();
    stride_h = o->stride_h();
    dilation_w = o->dilation_w_factor();
    dilation_h = o->dilation_h_factor();
    activation = o->fused_activation_function();
  }
  const auto range = activation_range(activation);
  if (!range) {
    return fail("unsupported fused activation " + std::to_string(static_cast<int>(activation)));
  }
  if (stride_w <= 0 || stride_h <= 0 || dilation_w <= 0 || dilation_h <= 0) {
    return fail("invalid stride or dilation");
  }
  const std::vector<std::size_t>& x = tensors_[static_cast<std::size_t>(in[0])].shape;
  auto input = value_of(in[0]);
  if (!input) return input.failure();
  auto filter_data = constant_of(in[1], "filter");
  if (!filter_data) return filter_data.failure();
  const std::vector<std::size_t>& w = tensors_[static_cast<std::size_t>(in[1])].shape;
  if (x.size() != 4 || w.size() != 4) return fail("input and filter must be 4-D");
  const std::size_t channels_in = x[3];
  std::size_t channels_out;
  if (depthwise) {
    if (w[0] != 1 || w[3] % channels_in != 0) {
      return fail("filter shape " + shape_text(w) + " does not fit input " + shape_text(x));
    }
    channels_out = w[3];
    if (depth_multiplier != 0 &&
        static_cast<std::size_t>(depth_multiplier) != channels_out / channels_in) {
      return fail("depth multiplier disagrees with the filter shape");
    }
  } else {
    if (w[3] != channels_in) {
      return fail("filter shape " + shape_text(w) + " does not fit input " + shape_text(x) +
                  " (grouped convolution is not supported)");
    }
    channels_out = w[0];
  }
  const std::size_t kh = w[1], kw = w[2];
  const auto gy = conv_axis(x[1], kh, stride_h, dilation_h, padding);
  const auto gx = conv_axis(x[2], kw, stride_w, dilation_w, padding);
  if (!gy || !gx) return fail("unsupported padding or a kernel larger than its input");

  std::uint32_t bias_id;
  if (in.size() > 2 && in[2] >= 0) {
    auto bias = constant_of(in[2], "bias");
    if (!bias) return bias.failure();
    if (tensors_[static_cast<std::size_t>(in[2])].shape != std::vector<std::size_t>{channels_out}) {
      return fail("bias shape does not match the output channels");
    }
    auto id = value_of(in[2]);
    if (!id) return id.failure();
    bias_id = *id;
  } else {
    net_.constants.push_back(padded_buffer(channels_out));
    bias_id = define_static({channels_out}, net_.constants.back().data());
    if (bias_id == XNN_INVALID_VALUE_ID) return fail("XNNPACK refused a zero bias");
  }
  auto filter = value_of(in[1]);
  if (!filter) return filter.failure();
  auto output = define_output(out[0], {x[0], gy->out, gx->out, channels_out});
  if (!output) return output.failure();

  if (depthwise) {
    return check_status(
        xnn_define_depthwise_convolution_2d(
            subgraph_, gy->before, gx->after, gy->after, gx->before, static_cast<std::uint32_t>(kh),
            static_cast<std::uint32_t>(kw), static_cast<std::uint32_t>(stride_h),
            static_cast<std::uint32_t>(stride_w), static_cast<std::uint32_t>(dilation_h),
            static_cast<std::uint32_t>(dilation_w),
            static_cast<std::uint32_t>(channels_out / channels_in), channels_in, range->first,
            range->second, *input, *filter, bias_id, *output, 0),
        "depthwise convolution");
  }
  return check_status(
      xnn_define_convolution_2d(
          subgraph_, gy->before, gx->after, gy->after, gx->before, static_cast<std::uint32_t>(kh),
          static_cast<std::uint32_t>(kw), static_cast<std::uint32_t>(stride_h),
          static_cast<std::uint32_t>(stride_w), static_cast<std::uint32_t>(dilation_h),
          static_cast<std::uint32_t>(dilation_w), 1, channels_in, channels_out, range->first,
          range->second, *input, *filter, bias_id, *output, 0),
      "convolution");
}

Expected<Done> Builder::define_binary(const tfl::Operator& op, const std::vector<int>& in,
                                      const std::vector<int>& out, bool multiply) {
  tfl::ActivationFunctionType activation = tfl::ActivationFunctionType::NONE;
  if (multiply) {
    if (const auto* o = op.builtin_options_as_MulOptions()) {
      activation = o->fused_activation_function();
    } else if (op.builtin_options_type() != tfl::BuiltinOptions::NONE) {
      return fail("unexpected options");
    }
  } else {
    if (const auto* o = op.builtin_options_as_AddOptions()) {
      activation = o->fused_activation_function();
    } else if (op.builtin_options_type() != tfl::BuiltinOptions::NONE) {
      return fail("unexpected options");
    }
  }
  const auto range = activation_range(activation);
  if (!range) {
    return fail("unsupported fused activation " + std::to_string(static_cast<int>(activation)));
  }
  const std::vector<std::size_t>& a = tensors_[static_cast<std::size_t>(in[0])].shape;
  const std::vector<std::size_t>& b = tensors_[static_cast<std::size_t>(in[1])].shape;
  // Numpy broadcasting: align the trailing dimensions; each pair equal or one of them 1.
  const std::size_t rank = std::max(a.size(), b.size());
  std::vector<std::size_t> shape(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    const std::size_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
    const std::size_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
    if (da != db && da != 1 && db != 1) {
      return fail("shapes " + shape_text(a) + " and " + shape_text(b) + " do not broadcast");
    }
    shape[i] = std::max(da, db);
  }
  auto x = value_of(in[0]);
  if (!x) return x.failure();
  auto y = value_of(in[1]);
  if (!y) return y.failure();
  auto output = define_output(out[0], shape);
  if (!output) return output.failure();
  if (multiply) {
    return check_status(
        xnn_define_multiply2(subgraph_, range->first, range->second, *x, *y, *output, 0),
        "multiply");
  }
  return check_status(xnn_define_add2(subgraph_, range->first, range->second, *x, *y, *output, 0),
                      "add");
}

Expected<Done> Builder::define_unary(std::int32_t code, const std::vector<int>& in,
                                     const std::vector<int>& out) {
  auto x = value_of(in[0]);
  if (!x) return x.failure();
  auto output = define_output(out[0], tensors_[static_cast<std::size_t>(in[0])].shape);
  if (!output) return output.failure();
  switch (code) {
    case kRelu:
      return check_status(xnn_define_clamp(subgraph_, 0.0f, kInf, *x, *output, 0), "clamp");
    case kHardSwish:
      return check_status(xnn_define_hardswish(subgraph_, *x, *output, 0), "hardswish");
    case kLogistic:
      return check_status(xnn_define_sigmoid(subgraph_, *x, *output, 0), "sigmoid");
    default:
      return fail("internal error: not a unary operator");
  }
}

Expected<Done> Builder::define_average_pool(const tfl::Operator& op, const std::vector<int>& in,
                                            const std::vector<int>& out) {
  const auto* o = op.builtin_options_as_Pool2DOptions();
  if (!o) return fail("missing Pool2DOptions");
  const auto range = activation_range(o->fused_activation_function());
  if (!range) return fail("unsupported fused activation");
  const std::vector<std::size_t>& x = tensors_[static_cast<std::size_t>(in[0])].shape;
  if (x.size() != 4) return fail("input must be 4-D");
  if (o->filter_height() <= 0 || o->filter_width() <= 0 || o->stride_h() <= 0 ||
      o->stride_w() <= 0) {
    return fail("invalid pooling window");
  }
  const auto gy = conv_axis(x[1], static_cast<std::size_t>(o->filter_height()),
                            static_cast<std::size_t>(o->stride_h()), 1, o->padding());
  const auto gx = conv_axis(x[2], static_cast<std::size_t>(o->filter_width()),
                            static_cast<std::size_t>(o->stride_w()), 1, o->padding());
  // Only the global form: one window that covers the whole input, no padding.
  if (!gy || !gx || gy->out != 1 || gx->out != 1 || gy->before + gy->after != 0 ||
      gx->before + gx->after != 0 || static_cast<std::size_t>(o->filter_height()) != x[1] ||
      static_cast<std::size_t>(o->filter_width()) != x[2]) {
    return fail("only global average pooling (one window over the whole input) is supported");
  }
  auto input = value_of(in[0]);
  if (!input) return input.failure();
  auto output = define_output(out[0], {x[0], 1, 1, x[3]});
  if (!output) return output.failure();
  return check_status(xnn_define_global_average_pooling_2d(subgraph_, range->first, range->second,
                                                           *input, *output, 0),
                      "global average pooling");
}

Expected<Done> Builder::define_resize(const tfl::Operator& op, const std::vector<int>& in,
                                      const std::vector<int>& out) {
  bool align_corners = false, half_pixel_centers = false;
  if (const auto* o = op.builtin_options_as_ResizeBilinearOptions()) {
    align_corners = o->align_corners();
    half_pixel_centers = o->half_pixel_centers();
  } else if (op.builtin_options_type() != tfl::BuiltinOptions::NONE) {
    return fail("unexpected options");
  }
  if (align_corners && half_pixel_centers) {
    return fail("align_corners and half_pixel_centers together are not supported");
  }
  const TensorInfo& size = tensors_[static_cast<std::size_t>(in[1])];
  if (size.kind != Kind::constant_i32 || size.shape != std::vector<std::size_t>{2}) {
    return fail("the output size must be a constant int32 pair");
  }
  std::int32_t hw[2];
  std::memcpy(hw, size.bytes, sizeof hw);
  if (hw[0] <= 0 || hw[1] <= 0) return fail("invalid output size");
  const std::vector<std::size_t>& x = tensors_[static_cast<std::size_t>(in[0])].shape;
  if (x.size() != 4) return fail("input must be 4-D");
  auto input = value_of(in[0]);
  if (!input) return input.failure();
  auto output = define_output(
      out[0], {x[0], static_cast<std::size_t>(hw[0]), static_cast<std::size_t>(hw[1]), x[3]});
  if (!output) return output.failure();
  // XNNPACK's default is half-pixel centres; TFLite's default (neither flag) is the
  // TensorFlow 1 legacy mapping.
  const std::uint32_t flags = half_pixel_centers ? 0
                              : align_corners    ? XNN_FLAG_ALIGN_CORNERS
                                                 : XNN_FLAG_TENSORFLOW_LEGACY_MODE;
  return check_status(
      xnn_define_static_resize_bilinear_2d(subgraph_, static_cast<std::size_t>(hw[0]),
                                           static_cast<std::size_t>(hw[1]), *input, *output, flags),
      "resize bilinear");
}

// MediaPipe's "Convolution2DTransposeBias": a transposed convolution with bias. Inputs:
// data [N, H, W, I], weights [O, kh, kw, I], bias [O]. Its options are the raw bytes of
// TfLiteTransposeConvParams: int32 padding (1 SAME, 2 VALID), stride_width, stride_height.
Expected<Done> Builder::define_transpose_conv_bias(const tfl::Operator& op,
                                                   const std::vector<int>& in,
                                                   const std::vector<int>& out) {
  const auto* options = op.custom_options();
  if (!options || options->size() != 12) {
    return fail("expected 12 bytes of options (padding, stride width, stride height)");
  }
  std::int32_t params[3];
  std::memcpy(params, options->data(), sizeof params);
  const std::int32_t padding = params[0], stride_w = params[1], stride_h = params[2];
  if (padding != 1 && padding != 2) {
    return fail("unsupported padding code " + std::to_string(padding));
  }
  if (stride_w <= 0 || stride_h <= 0) return fail("invalid stride");
  const std::vector<std::size_t>& x = tensors_[static_cast<std::size_t>(in[0])].shape;
  auto weights = constant_of(in[1], "weights");
  if (!weights) return weights.failure();
  auto bias = constant_of(in[2], "bias");
  if (!bias) return bias.failure();
  const std::vector<std::size_t>& w = tensors_[static_cast<std::size_t>(in[1])].shape;
  if (x.size() != 4 || w.size() != 4 || w[3] != x[3]) {
    return fail("weights " + shape_text(w) + " do not fit input " + shape_text(x));
  }
  const std::size_t channels_out = w[0];
  if (tensors_[static_cast<std::size_t>(in[2])].shape != std::vector<std::size_t>{channels_out}) {
    return fail("bias shape does not match the output channels");
  }
  // Output size as TensorFlow's transposed convolution gives it, and the padding that
  // crops the full result to it (the odd pixel after).
  struct Axis {
    std::size_t out;
    std::uint32_t before, after, adjustment;
  };
  auto axis = [&](std::size_t size, std::size_t k, std::size_t s) -> Axis {
    const std::size_t out = padding == 1 ? size * s : (size - 1) * s + std::max(k, s);
    const std::int64_t total =
        static_cast<std::int64_t>((size - 1) * s + k) - static_cast<std::int64_t>(out);
    if (total >= 0) {
      return {out, static_cast<std::uint32_t>(total / 2),
              static_cast<std::uint32_t>(total - total / 2), 0};
    }
    return {out, 0, 0, static_cast<std::uint32_t>(-total)};
  };
  const Axis ay = axis(x[1], w[1], static_cast<std::size_t>(stride_h));
  const Axis ax = axis(x[2], w[2], static_cast<std::size_t>(stride_w));
  auto input = value_of(in[0]);
  if (!input) return input.failure();
  auto filter = value_of(in[1]);
  if (!filter) return filter.failure();
  auto bias_id = value_of(in[2]);
  if (!bias_id) return bias_id.failure();
  auto output = define_output(out[0], {x[0], ay.out, ax.out, channels_out});
  if (!output) return output.failure();

  return check_status(
      xnn_define_deconvolution_2d(
          subgraph_, ay.before, ax.after, ay.after, ax.before, ay.adjustment, ax.adjustment,
          static_cast<std::uint32_t>(w[1]), static_cast<std::uint32_t>(w[2]),
          static_cast<std::uint32_t>(stride_h), static_cast<std::uint32_t>(stride_w), 1, 1, 1, x[3],
          channels_out, -kInf, kInf, *input, *filter, *bias_id, *output, 0),
      "deconvolution");
}

Expected<Done> Builder::define_operator(const tfl::Operator& op) {
  const auto* codes = model_.operator_codes();
  if (!codes || op.opcode_index() >= codes->size()) return fail("invalid operator code index");
  const tfl::OperatorCode* code = codes->Get(op.opcode_index());
  // The effective code of schema 3a: the larger of the old byte field and the new one.
  const std::int32_t builtin =
      std::max<std::int32_t>(code->builtin_code(), code->deprecated_builtin_code());
  const std::string custom = code->custom_code() ? code->custom_code()->str() : std::string();
  op_name_ = builtin == kCustom ? "custom " + custom : "builtin " + std::to_string(builtin);

  auto expect_options = [&](tfl::BuiltinOptions type) -> Expected<Done> {
    if (op.builtin_options_type() != type &&
        op.builtin_options_type() != tfl::BuiltinOptions::NONE) {
      return fail("unexpected builtin options (type " +
                  std::to_string(static_cast<int>(op.builtin_options_type())) + ")");
    }
    return Done{};
  };

  switch (builtin) {
    case kDequantize: {
      op_name_ = "DEQUANTIZE";
      auto in = tensor_list(op.inputs(), 1, 1, "inputs");
      if (!in) return in.failure();
      auto out = tensor_list(op.outputs(), 1, 1, "outputs");
      if (!out) return out.failure();
      if (auto ok = expect_options(tfl::BuiltinOptions::DequantizeOptions); !ok) return ok;
      return define_dequantize(*in, *out);
    }
    case kConv2d:
    case kDepthwiseConv2d: {
      const bool depthwise = builtin == kDepthwiseConv2d;
      op_name_ = depthwise ? "DEPTHWISE_CONV_2D" : "CONV_2D";
      auto in = tensor_list(op.inputs(), 2, 3, "inputs", 2);  // the bias may be left out
      if (!in) return in.failure();
      auto out = tensor_list(op.outputs(), 1, 1, "outputs");
      if (!out) return out.failure();
      return define_conv(op, *in, *out, depthwise);
    }
    case kAdd:
    case kMul: {
      op_name_ = builtin == kMul ? "MUL" : "ADD";
      auto in = tensor_list(op.inputs(), 2, 2, "inputs");
      if (!in) return in.failure();
      auto out = tensor_list(op.outputs(), 1, 1, "outputs");
      if (!out) return out.failure();
      return define_binary(op, *in, *out, builtin == kMul);
    }
    case kRelu:
    case kHardSwish:
    case kLogistic: {
      op_name_ = builtin == kRelu ? "RELU" : builtin == kHardSwish ? "HARD_SWISH" : "LOGISTIC";
      auto in = tensor_list(op.inputs(), 1, 1, "inputs");
      if (!in) return in.failure();
      auto out = tensor_list(op.outputs(), 1, 1, "outputs");
      if (!out) return out.failure();
      if (auto ok = expect_options(builtin == kHardSwish ? tfl::BuiltinOptions::HardSwishOptions
                                                         : tfl::BuiltinOptions::NONE);
          !ok) {
        return ok;
      }
      return define_unary(builtin, *in, *out);
    }
    case kAveragePool2d: {
      op_name_ = "AVERAGE_POOL_2D";
      auto in = tensor_list(op.inputs(), 1, 1, "inputs");
      if (!in) return in.failure();
      auto out = tensor_list(op.outputs(), 1, 1, "outputs");
      if (!out) return out.failure();
      return define_average_pool(op, *in, *out);
    }
    case kResizeBilinear: {
      op_name_ = "RESIZE_BILINEAR";
      auto in = tensor_list(op.inputs(), 2, 2, "inputs");
      if (!in) return in.failure();
      auto out = tensor_list(op.outputs(), 1, 1, "outputs");
      if (!out) return out.failure();
      return define_resize(op, *in, *out);
    }
    case kCustom: {
      if (custom != kTransposeConvBias) return fail("unsupported custom operator");
      auto in = tensor_list(op.inputs(), 3, 3, "inputs");
      if (!in) return in.failure();
      auto out = tensor_list(op.outputs(), 1, 1, "outputs");
      if (!out) return out.failure();
      return define_transpose_conv_bias(op, *in, *out);
    }
    default:
      return fail("unsupported operator");
  }
}

Expected<Done> Builder::build(xnn_subgraph_t subgraph) {
  subgraph_ = subgraph;
  if (model_.version() != 3) {
    return fail("unsupported schema version " + std::to_string(model_.version()));
  }
  if (!model_.subgraphs() || model_.subgraphs()->size() != 1) {
    return fail("expected exactly one subgraph");
  }
  graph_ = model_.subgraphs()->Get(0);
  if (auto ok = read_tensors(); !ok) return ok;

  auto inputs = tensor_list(graph_->inputs(), 1, 1, "graph inputs");
  if (!inputs) return inputs.failure();
  auto outputs = tensor_list(graph_->outputs(), 1, 1, "graph outputs");
  if (!outputs) return outputs.failure();
  input_tensor_ = (*inputs)[0];
  output_tensor_ = (*outputs)[0];
  if (input_tensor_ < 0 || output_tensor_ < 0 || input_tensor_ == output_tensor_) {
    return fail("invalid graph input or output");
  }
  TensorInfo& input = tensors_[static_cast<std::size_t>(input_tensor_)];
  TensorInfo& output = tensors_[static_cast<std::size_t>(output_tensor_)];
  if (input.kind != Kind::unset || input.tensor->type() != tfl::TensorType::FLOAT32 ||
      input.shape.size() != 4 || input.shape[0] != 1 || input.shape[3] != 3) {
    return fail("the graph input must be float32 [1, H, W, 3], not " + shape_text(input.shape));
  }
  if (output.shape != std::vector<std::size_t>{1, input.shape[1], input.shape[2], 1}) {
    return fail("the graph output must be [1, H, W, 1] like the input, not " +
                shape_text(output.shape));
  }

  const auto* ops = graph_->operators();
  if (!ops || ops->size() == 0) return fail("the subgraph has no operators");
  // The logits: the input of the final sigmoid, when the output is one.
  for (const tfl::Operator* op : *ops) {
    if (op->outputs() && op->outputs()->size() == 1 && op->outputs()->Get(0) == output_tensor_ &&
        op->inputs() && op->inputs()->size() == 1 &&
        op->opcode_index() < model_.operator_codes()->size()) {
      const tfl::OperatorCode* code = model_.operator_codes()->Get(op->opcode_index());
      if (std::max<std::int32_t>(code->builtin_code(), code->deprecated_builtin_code()) ==
          kLogistic) {
        const int candidate = op->inputs()->Get(0);
        if (candidate >= 0 && candidate < static_cast<int>(tensors_.size()) &&
            candidate != input_tensor_) {
          logits_tensor_ = candidate;
        }
      }
    }
  }

  if (xnn_define_tensor_value(subgraph_, xnn_datatype_fp32, input.shape.size(), input.shape.data(),
                              nullptr, kInputId, XNN_VALUE_FLAG_EXTERNAL_INPUT,
                              &input.id) != xnn_status_success) {
    return fail("XNNPACK refused the graph input");
  }
  input.kind = Kind::value;

  for (flatbuffers::uoffset_t i = 0; i < ops->size(); ++i) {
    op_index_ = static_cast<int>(i);
    op_name_ = "?";
    if (auto ok = define_operator(*ops->Get(i)); !ok) return ok;
  }
  op_index_ = -1;
  if (output.kind != Kind::value) return fail("no operator writes the graph output");
  net_.height = static_cast<int>(input.shape[1]);
  net_.width = static_cast<int>(input.shape[2]);
  net_.has_logits =
      logits_tensor_ >= 0 && tensors_[static_cast<std::size_t>(logits_tensor_)].kind == Kind::value;
  return Done{};
}

}  // namespace

Network::Network(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Network::~Network() = default;

Expected<std::unique_ptr<Network>> Network::create(unsigned threads) {
  return load(embedded_model(), threads);
}

Expected<std::unique_ptr<Network>> Network::load(std::span<const std::uint8_t> model,
                                                 unsigned threads) {
  if (model.empty()) return Failure{"segmentation model: empty buffer"};
  // The verifier reads scalars in place, so give it an aligned copy of the bytes.
  std::vector<std::uint64_t> aligned((model.size() + 7) / 8);
  std::memcpy(aligned.data(), model.data(), model.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(aligned.data());
  flatbuffers::Verifier verifier(bytes, model.size());
  if (!tfl::VerifyModelBuffer(verifier)) {
    return Failure{"segmentation model: not a valid TFLite FlatBuffer (verification failed)"};
  }
  const tfl::Model* root = tfl::GetModel(bytes);

  if (const xnn_status status = xnn_initialize(nullptr); status != xnn_status_success) {
    return Failure{"segmentation model: XNNPACK cannot start (status " +
                   std::to_string(static_cast<int>(status)) + ")"};
  }

  auto impl = std::make_unique<Impl>();
  xnn_subgraph_t raw_subgraph = nullptr;
  if (xnn_create_subgraph(kExternalIds, 0, &raw_subgraph) != xnn_status_success) {
    return Failure{"segmentation model: XNNPACK cannot create a subgraph"};
  }
  Subgraph subgraph(raw_subgraph);
  Builder builder(*root, impl->graph);
  if (auto ok = builder.build(subgraph.get()); !ok) return ok.failure();

  const std::size_t pixels = static_cast<std::size_t>(impl->graph.height) * impl->graph.width;
  impl->input = padded_buffer(pixels * 3);
  impl->output = padded_buffer(pixels);
  impl->logits = padded_buffer(impl->graph.has_logits ? pixels : 0);

  // The thread pool: none (the caller's thread) for one thread.
  if (threads != 1) {
    impl->pool.reset(pthreadpool_create(threads));
    if (!impl->pool) return Failure{"segmentation model: cannot create the thread pool"};
    impl->threads = static_cast<unsigned>(pthreadpool_get_threads_count(impl->pool.get()));
    if (impl->threads <= 1) {
      impl->pool.reset();
      impl->threads = 1;
    }
  }

  xnn_runtime_t raw_runtime = nullptr;
  if (const xnn_status status = xnn_create_runtime_v2(subgraph.get(), impl->pool.get(),
                                                      XNN_FLAG_YIELD_WORKERS, &raw_runtime);
      status != xnn_status_success) {
    return Failure{"segmentation model: XNNPACK cannot build the runtime (status " +
                   std::to_string(static_cast<int>(status)) + ")"};
  }
  impl->runtime.reset(raw_runtime);
  std::vector<xnn_external_value> externals = {{kInputId, impl->input.data()},
                                               {kOutputId, impl->output.data()}};
  if (impl->graph.has_logits) externals.push_back({kLogitsId, impl->logits.data()});
  if (xnn_setup_runtime(impl->runtime.get(), externals.size(), externals.data()) !=
      xnn_status_success) {
    return Failure{"segmentation model: XNNPACK cannot set up the runtime"};
  }
  return std::make_unique<Network>(std::move(impl));
}

int Network::height() const { return impl_->graph.height; }
int Network::width() const { return impl_->graph.width; }
float* Network::input() { return impl_->input.data(); }
const float* Network::output() const { return impl_->output.data(); }
const float* Network::logits() const {
  return impl_->graph.has_logits ? impl_->logits.data() : nullptr;
}
unsigned Network::threads() const { return impl_->threads; }

Expected<Done> Network::run() {
  if (const xnn_status status = xnn_invoke_runtime(impl_->runtime.get());
      status != xnn_status_success) {
    return Failure{"segmentation: XNNPACK inference failed (status " +
                   std::to_string(static_cast<int>(status)) + ")"};
  }
  return Done{};
}

}  // namespace platform::segmentation
