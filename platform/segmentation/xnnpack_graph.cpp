/*
 * Turns a run of model operators into XNNPACK nodes, or only checks them when there is no
 * subgraph. define_steps makes one Definer, then sends each operator through a table indexed by
 * its kind to a function that checks shapes and attributes, resolves the inputs, declares the
 * output and adds the node. The Definer remembers which XNNPACK id each tensor has in this
 * subgraph, while the caller's `written` flags carry over from one call to the next. Operators
 * must therefore come in running order, since reading a tensor that nothing has written yet is
 * refused.
 */
#include "platform/segmentation/xnnpack_graph.h"

#include <xnnpack.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace platform::segmentation {

// Shapes are handed to xnn_define_tensor_value with their full rank, so the largest rank a tensor
// may have must be one XNNPACK accepts.
static_assert(kMaxTensorDims <= XNN_MAX_TENSOR_DIMS);
// XNNPACK's kernels may read up to XNN_EXTRA_BYTES past the end of a buffer. The slack is counted
// in floats, hence the multiplication before comparing it with bytes.
static_assert(kConstantSlack * sizeof(float) >= XNN_EXTRA_BYTES);

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The XNNPACK values of one subgraph as it is being defined. Every value that is not a
// constant is external, with its tensor index as its id, so that the tensors live where
// the network's arena has them. Without a subgraph, operators are only checked (the
// steps that run on the host).
class Definer {
 public:
  // All ids start out invalid, meaning "not yet defined in this subgraph". `written` belongs to
  // the caller and is changed in place, so it has to outlive this object.
  Definer(const ModelGraph& graph, xnn_subgraph_t subgraph, std::vector<bool>& written)
      : graph_(graph),
        subgraph_(subgraph),
        written_(written),
        ids_(graph.tensors.size(), XNN_INVALID_VALUE_ID) {}

  const ModelGraph& graph() const { return graph_; }
  xnn_subgraph_t subgraph() const { return subgraph_; }
  const Shape& shape(int index) const {
    return graph_.tensors[static_cast<std::size_t>(index)].shape;
  }
  const std::vector<int>& externals() const { return externals_; }

  // A failure of the model at the operator being defined.
  Failure refuse(const std::string& what) const {
    // The operator set by at() gives the failure its index and name; before the first at() the
    // index is -1 and the name empty.
    return op_ ? model_failure(op_->index, op_->name, what) : model_failure(-1, {}, what);
  }
  // Running out of memory is reported without naming an operator, because it says nothing about
  // the model. Any other bad status is blamed on the current operator, with the raw status number
  // in the text.
  Expected<Done> check(xnn_status status, const char* node) const {
    if (status == xnn_status_success) return Done{};
    if (status == xnn_status_out_of_memory)
      return Failure{"segmentation: not enough memory for the network"};
    return refuse(std::string("XNNPACK refused the ") + node + " node (status " +
                  std::to_string(static_cast<int>(status)) + ")");
  }
  std::string tensor_name(int index) const { return segmentation::tensor_name(graph_, index); }
  // Keeps only the pointer, so the operator must stay alive until the next call. It has to be set
  // before an operator's definition runs, or failures would name the previous one.
  void at(const Operator* op) { op_ = op; }

  // The XNNPACK value of a tensor read by an operator: a value made by an earlier
  // operator or the graph input (external), or a float constant (a static value).
  Expected<std::uint32_t> value_of(int index);
  // Defines the XNNPACK value of a tensor written by an operator.
  Expected<std::uint32_t> define_output(int index, const Shape& expected_shape);
  // The values of several tensors, defined in the order given.
  template <std::size_t n>
  Expected<std::array<std::uint32_t, n>> values_of(const std::array<int, n>& indices) {
    // The ids come back in the order of `indices`, which the callers rely on when they unpack them
    // by position. The first tensor that fails ends the loop.
    std::array<std::uint32_t, n> ids{};
    for (std::size_t i = 0; i < n; ++i) {
      auto id = value_of(indices[i]);
      if (!id) return id.failure();
      ids[i] = *id;
    }
    return ids;
  }
  // Fails unless the tensor is a float32 constant (weights, bias).
  Expected<Done> expect_constant(int index, const char* what) const;

 private:
  Expected<std::uint32_t> define_value(int index, const void* data, std::uint32_t flags);

  const ModelGraph& graph_;
  xnn_subgraph_t subgraph_;
  // Shared with the caller, so outputs marked here are still known when a later Definer handles
  // the following steps.
  std::vector<bool>& written_;
  // Indexed by tensor index. An entry other than XNN_INVALID_VALUE_ID means the value exists and
  // is reused, so a constant read by two operators is defined once.
  std::vector<std::uint32_t> ids_;
  // Tensor indices in the order their external values were defined. Constants are left out, and it
  // stays empty without a subgraph.
  std::vector<int> externals_;
  const Operator* op_ = nullptr;
};

Expected<std::uint32_t> Definer::define_value(int index, const void* data, std::uint32_t flags) {
  const Tensor& t = graph_.tensors[static_cast<std::size_t>(index)];
  std::uint32_t& id = ids_[static_cast<std::size_t>(index)];
  // When only checking, the tensor index stands in for an id. It just has to differ from
  // XNN_INVALID_VALUE_ID, so that later reads find the tensor already defined.
  if (!subgraph_) {
    id = static_cast<std::uint32_t>(index);
    return id;
  }
  // Passing XNN_INVALID_VALUE_ID as the external id lets XNNPACK choose an internal id for a
  // static value. For a tensor without data the external id is its own index: tensor 12 becomes
  // value 12.
  const std::uint32_t external = data ? XNN_INVALID_VALUE_ID : static_cast<std::uint32_t>(index);
  const xnn_status status = xnn_define_tensor_value(subgraph_, xnn_datatype_fp32, t.shape.size(),
                                                    t.shape.data(), data, external, flags, &id);
  if (status != xnn_status_success) {
    // Clears whatever the call may have left in the table, so a failed definition is not mistaken
    // for a usable value.
    id = XNN_INVALID_VALUE_ID;
    if (status == xnn_status_out_of_memory)
      return Failure{"segmentation: not enough memory for the network"};
    return refuse(std::string("XNNPACK refused ") + (data ? "the static " : "") +
                  tensor_name(index));
  }
  if (!data) externals_.push_back(index);
  return id;
}

Expected<std::uint32_t> Definer::value_of(int index) {
  if (index < 0) return refuse("a required input is missing");
  const Tensor& t = graph_.tensors[static_cast<std::size_t>(index)];
  // The cached id comes first: a tensor written by an earlier operator of this same subgraph was
  // defined as an external output, and its readers must connect to that value instead of defining
  // it again.
  const std::uint32_t id = ids_[static_cast<std::size_t>(index)];
  if (id != XNN_INVALID_VALUE_ID) return id;
  if (!t.data.empty()) return define_value(index, t.data.data(), 0);
  // Written but without an id here means the tensor was filled outside this subgraph: it is the
  // graph input, or an output of steps handled by an earlier define_steps call. It therefore
  // enters as an external input.
  if (written_[static_cast<std::size_t>(index)]) {
    return define_value(index, nullptr, XNN_VALUE_FLAG_EXTERNAL_INPUT);
  }
  // What remains has neither float data nor a writer. A non-constant is read too early; a constant
  // that gets here has no float32 data to point at.
  if (!t.constant) return refuse(tensor_name(index) + " is read before any operator writes it");
  return refuse(tensor_name(index) +
                " is not float32 data (a float16 constant must pass through DEQUANTIZE first)");
}

Expected<std::uint32_t> Definer::define_output(int index, const Shape& expected_shape) {
  if (index < 0) return refuse("a required output is missing");
  const Tensor& t = graph_.tensors[static_cast<std::size_t>(index)];
  // Each tensor has a single writer. Constants count as written already, and so does the graph
  // input, because the caller marks it at the start.
  if (t.constant || written_[static_cast<std::size_t>(index)]) {
    return refuse(tensor_name(index) + " is written twice");
  }
  if (t.type != ElementType::float32) return refuse(tensor_name(index) + " should be float32");
  // The shape recorded in the model must equal the one computed from the operator's inputs and
  // attributes, since the value is defined with the recorded one.
  if (t.shape != expected_shape) {
    return refuse(tensor_name(index) + " has shape " + shape_text(t.shape) + ", expected " +
                  shape_text(expected_shape));
  }
  auto id = define_value(index, nullptr, XNN_VALUE_FLAG_EXTERNAL_OUTPUT);
  // Marked only once the value is defined. Operators resolve their inputs before declaring their
  // output, so one that reads its own output finds it unwritten and is refused.
  if (id) written_[static_cast<std::size_t>(index)] = true;
  return id;
}

Expected<Done> Definer::expect_constant(int index, const char* what) const {
  if (graph_.tensors[static_cast<std::size_t>(index)].data.empty()) {
    return refuse(std::string("the ") + what + " (" + tensor_name(index) +
                  ") is not a float32 constant");
  }
  return Done{};
}

// CONV_2D and DEPTHWISE_CONV_2D. Inputs: data [N, H, W, I], filter [O, kh, kw, I]
// (depthwise: [1, kh, kw, O]), bias [O].
Expected<Done> define_conv(Definer& definer, const Operator& op) {
  const bool depthwise = op.kind == OperatorKind::depthwise_conv_2d;
  const Shape& x = definer.shape(op.inputs[0]);
  if (auto ok = definer.expect_constant(op.inputs[1], "filter"); !ok) return ok;
  const Shape& w = definer.shape(op.inputs[1]);
  if (x.size() != 4 || w.size() != 4) return definer.refuse("input and filter must be 4-D");
  const std::size_t channels_in = x[3];
  std::size_t channels_out;
  if (depthwise) {
    // The last filter dimension holds all output channels, a whole multiple of the input's. With 8
    // input channels, a filter [1, 3, 3, 16] gives 16 outputs and a multiplier of 2.
    if (w[0] != 1 || w[3] % channels_in != 0) {
      return definer.refuse("filter shape " + shape_text(w) + " does not fit input " +
                            shape_text(x));
    }
    channels_out = w[3];
    // A multiplier of 0 skips this comparison, and the filter shape alone decides.
    if (op.depth_multiplier != 0 && op.depth_multiplier != channels_out / channels_in) {
      return definer.refuse("depth multiplier disagrees with the filter shape");
    }
  } else {
    // The filter must span all input channels, which is why the node below is always defined with
    // one group.
    if (w[3] != channels_in) {
      return definer.refuse("filter shape " + shape_text(w) + " does not fit input " +
                            shape_text(x) + " (grouped convolution is not supported)");
    }
    channels_out = w[0];
  }
  const std::size_t kh = w[1], kw = w[2];
  const Expected<AxisGeometry> rows = conv_axis(x[1], kh, op.stride_h, op.dilation_h, op.padding);
  const Expected<AxisGeometry> columns =
      conv_axis(x[2], kw, op.stride_w, op.dilation_w, op.padding);
  if (!rows) return definer.refuse(rows.error());
  if (!columns) return definer.refuse(columns.error());
  const AxisGeometry& gy = *rows;
  const AxisGeometry& gx = *columns;
  if (auto ok = definer.expect_constant(op.inputs[2], "bias"); !ok) return ok;
  // The bias must be exactly one-dimensional: for 16 output channels [16] passes, while [1, 1, 1,
  // 16] is refused.
  if (definer.shape(op.inputs[2]) != Shape{channels_out}) {
    return definer.refuse("bias shape does not match the output channels");
  }
  // Bias is placed before filter here, and the unpacking below follows the same order. Change both
  // together, or the two ids are swapped without a compile error.
  auto ids = definer.values_of(std::array{op.inputs[0], op.inputs[2], op.inputs[1]});
  if (!ids) return ids.failure();
  const auto [input, bias, filter] = *ids;
  auto output = definer.define_output(op.output, {x[0], gy.out, gx.out, channels_out});
  if (!output) return output.failure();

  if (!definer.subgraph()) return Done{};  // checked only: it runs on the host
  const auto [low, high] = activation_range(op.activation);
  const auto u32 = [](std::size_t v) { return static_cast<std::uint32_t>(v); };
  if (depthwise) {
    // XNNPACK takes the padding as top, right, bottom, left, so the row and column values
    // alternate. The fused activation becomes the node's output clamp.
    return definer.check(
        xnn_define_depthwise_convolution_2d(
            definer.subgraph(), gy.before, gx.after, gy.after, gx.before, u32(kh), u32(kw),
            op.stride_h, op.stride_w, op.dilation_h, op.dilation_w, u32(channels_out / channels_in),
            channels_in, low, high, input, filter, bias, *output, 0),
        "depthwise convolution");
  }
  return definer.check(xnn_define_convolution_2d(
                           definer.subgraph(), gy.before, gx.after, gy.after, gx.before, u32(kh),
                           u32(kw), op.stride_h, op.stride_w, op.dilation_h, op.dilation_w, 1,
                           channels_in, channels_out, low, high, input, filter, bias, *output, 0),
                       "convolution");
}

// ADD and MUL, with numpy broadcasting.
Expected<Done> define_binary(Definer& definer, const Operator& op) {
  const Shape& a = definer.shape(op.inputs[0]);
  const Shape& b = definer.shape(op.inputs[1]);
  // Align the trailing dimensions; each pair equal or one of them 1.
  const std::size_t rank = std::max(a.size(), b.size());
  Shape shape(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    const std::size_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
    const std::size_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
    if (da != db && da != 1 && db != 1) {
      return definer.refuse("shapes " + shape_text(a) + " and " + shape_text(b) +
                            " do not broadcast");
    }
    shape[i] = std::max(da, db);
  }
  auto ids = definer.values_of(std::array{op.inputs[0], op.inputs[1]});
  if (!ids) return ids.failure();
  const auto [x, y] = *ids;
  auto output = definer.define_output(op.output, shape);
  if (!output) return output.failure();
  if (!definer.subgraph()) return Done{};  // checked only: it runs on the host
  const auto [low, high] = activation_range(op.activation);
  if (op.kind == OperatorKind::multiply) {
    return definer.check(xnn_define_multiply2(definer.subgraph(), low, high, x, y, *output, 0),
                         "multiply");
  }
  return definer.check(xnn_define_add2(definer.subgraph(), low, high, x, y, *output, 0), "add");
}

// RELU, HARD_SWISH and LOGISTIC.
Expected<Done> define_unary(Definer& definer, const Operator& op) {
  auto x = definer.value_of(op.inputs[0]);
  if (!x) return x.failure();
  auto output = definer.define_output(op.output, definer.shape(op.inputs[0]));
  if (!output) return output.failure();
  // RELU is a clamp with no upper bound. LOGISTIC takes the default branch, being the only other
  // kind the table sends here.
  switch (op.kind) {
    case OperatorKind::relu:
      return definer.check(xnn_define_clamp(definer.subgraph(), 0.0f, kInf, *x, *output, 0),
                           "clamp");
    case OperatorKind::hard_swish:
      return definer.check(xnn_define_hardswish(definer.subgraph(), *x, *output, 0), "hardswish");
    default:
      return definer.check(xnn_define_sigmoid(definer.subgraph(), *x, *output, 0), "sigmoid");
  }
}

// AVERAGE_POOL_2D, only in its global form: one window over the whole input, no padding.
Expected<Done> define_average_pool(Definer& definer, const Operator& op) {
  const Shape& x = definer.shape(op.inputs[0]);
  if (x.size() != 4) return definer.refuse("input must be 4-D");
  const Expected<AxisGeometry> gy = conv_axis(x[1], op.filter_h, op.stride_h, 1, op.padding);
  const Expected<AxisGeometry> gx = conv_axis(x[2], op.filter_w, op.stride_w, 1, op.padding);
  // Both axes must give one unpadded window that covers the input. A 7x7 input with a 7x7 filter
  // and stride 1 passes under VALID, (7 - 7) / 1 + 1 = 1, but SAME gives 7 outputs and is refused.
  // Geometry errors get this same message.
  if (!gy || !gx || gy->out != 1 || gx->out != 1 || gy->before + gy->after != 0 ||
      gx->before + gx->after != 0 || op.filter_h != x[1] || op.filter_w != x[2]) {
    return definer.refuse(
        "only global average pooling (one window over the whole input) is supported");
  }
  auto input = definer.value_of(op.inputs[0]);
  if (!input) return input.failure();
  auto output = definer.define_output(op.output, {x[0], 1, 1, x[3]});
  if (!output) return output.failure();
  const auto [low, high] = activation_range(op.activation);
  return definer.check(
      xnn_define_global_average_pooling_2d(definer.subgraph(), low, high, *input, *output, 0),
      "global average pooling");
}

// RESIZE_BILINEAR with half-pixel centres, XNNPACK's default.
Expected<Done> define_resize(Definer& definer, const Operator& op) {
  const Shape& x = definer.shape(op.inputs[0]);
  if (x.size() != 4) return definer.refuse("input must be 4-D");
  auto input = definer.value_of(op.inputs[0]);
  if (!input) return input.failure();
  // The target size comes from the operator's attributes; batch and channels pass through
  // unchanged.
  auto output = definer.define_output(op.output, {x[0], op.out_height, op.out_width, x[3]});
  if (!output) return output.failure();
  if (!definer.subgraph()) return Done{};  // checked only: it runs on the host
  return definer.check(xnn_define_static_resize_bilinear_2d(definer.subgraph(), op.out_height,
                                                            op.out_width, *input, *output, 0),
                       "resize bilinear");
}

// MediaPipe's "Convolution2DTransposeBias" with SAME padding: a transposed convolution
// with bias. Inputs: data [N, H, W, I], weights [O, kh, kw, I], bias [O].
Expected<Done> define_transpose_conv_bias(Definer& definer, const Operator& op) {
  const Shape& x = definer.shape(op.inputs[0]);
  if (auto ok = definer.expect_constant(op.inputs[1], "weights"); !ok) return ok;
  if (auto ok = definer.expect_constant(op.inputs[2], "bias"); !ok) return ok;
  const Shape& w = definer.shape(op.inputs[1]);
  if (x.size() != 4 || w.size() != 4 || w[3] != x[3]) {
    return definer.refuse("weights " + shape_text(w) + " do not fit input " + shape_text(x));
  }
  const std::size_t channels_out = w[0];
  if (definer.shape(op.inputs[2]) != Shape{channels_out}) {
    return definer.refuse("bias shape does not match the output channels");
  }
  // SAME gives `stride` times the input; the padding crops the full result to it (the odd
  // pixel after), or the adjustment grows it when the kernel is smaller than the stride.
  struct Axis {
    std::size_t out;
    std::uint32_t before, after, adjustment;
  };
  auto axis = [](std::size_t size, std::size_t k, std::size_t s) -> Axis {
    const std::size_t out = size * s;
    // Signed, because the difference comes down to k - s and may be negative. With size 16 and
    // stride 2, out is 32: a kernel of 3 gives 33 - 32 = 1, cropped as 0 before and 1 after, while
    // a kernel of 1 gives 31 - 32 = -1, an adjustment of 1.
    const std::int64_t total =
        static_cast<std::int64_t>((size - 1) * s + k) - static_cast<std::int64_t>(out);
    if (total >= 0) {
      return {out, static_cast<std::uint32_t>(total / 2),
              static_cast<std::uint32_t>(total - total / 2), 0};
    }
    return {out, 0, 0, static_cast<std::uint32_t>(-total)};
  };
  const Axis ay = axis(x[1], w[1], op.stride_h);
  const Axis ax = axis(x[2], w[2], op.stride_w);
  auto ids = definer.values_of(std::array{op.inputs[0], op.inputs[1], op.inputs[2]});
  if (!ids) return ids.failure();
  const auto [input, filter, bias] = *ids;
  auto output = definer.define_output(op.output, {x[0], ay.out, ax.out, channels_out});
  if (!output) return output.failure();
  if (!definer.subgraph()) return Done{};  // checked only: it runs on the host
  // The padding again goes top, right, bottom, left, followed by the adjustments for height and
  // width. The infinite bounds leave the output unclamped, as no activation is read from the
  // operator here.
  return definer.check(xnn_define_deconvolution_2d(
                           definer.subgraph(), ay.before, ax.after, ay.after, ax.before,
                           ay.adjustment, ax.adjustment, static_cast<std::uint32_t>(w[1]),
                           static_cast<std::uint32_t>(w[2]), op.stride_h, op.stride_w, 1, 1, 1,
                           x[3], channels_out, -kInf, kInf, input, filter, bias, *output, 0),
                       "deconvolution");
}

// MAX_POOL_2D with VALID padding (ONNX's ceil_mode is accepted by the reader only where it
// adds no partial window).
Expected<Done> define_max_pool(Definer& definer, const Operator& op) {
  const Shape& x = definer.shape(op.inputs[0]);
  if (x.size() != 4) return definer.refuse("input must be 4-D");
  // VALID is passed whatever op.padding holds, matching the four zero paddings of the node. Rows
  // that do not fill a window are dropped: 5 rows with a filter and stride of 2 give (5 - 2) / 2 +
  // 1 = 2.
  const Expected<AxisGeometry> gy = conv_axis(x[1], op.filter_h, op.stride_h, 1, Padding::valid);
  const Expected<AxisGeometry> gx = conv_axis(x[2], op.filter_w, op.stride_w, 1, Padding::valid);
  if (!gy) return definer.refuse(gy.error());
  if (!gx) return definer.refuse(gx.error());
  auto input = definer.value_of(op.inputs[0]);
  if (!input) return input.failure();
  auto output = definer.define_output(op.output, {x[0], gy->out, gx->out, x[3]});
  if (!output) return output.failure();
  if (!definer.subgraph()) return Done{};
  const auto [low, high] = activation_range(op.activation);
  return definer.check(
      xnn_define_max_pooling_2d(definer.subgraph(), 0, 0, 0, 0, op.filter_h, op.filter_w,
                                op.stride_h, op.stride_w, 1, 1, low, high, *input, *output, 0),
      "max pooling");
}

// Maps of the same height and width joined along their channels. This XNNPACK has no
// concatenation: it always runs on the host, and is only checked here.
Expected<Done> define_concatenate(Definer& definer, const Operator& op) {
  if (op.inputs.size() < 2 || op.inputs.size() > kMostConcatenated) {
    return definer.refuse("a concatenation joins 2 to " + std::to_string(kMostConcatenated) +
                          " maps");
  }
  Shape shape;
  for (const int in : op.inputs) {
    if (in < 0) return definer.refuse("a required input is missing");
    const Shape& x = definer.shape(in);
    if (x.size() != 4) return definer.refuse("inputs must be 4-D");
    // An empty shape marks the first map, which sets batch, height and width. Its channels start
    // at 0 because the sum below adds every map, the first included: 16 and 8 channels give 24.
    if (shape.empty()) {
      shape = x;
      shape[3] = 0;
    } else if (x[0] != shape[0] || x[1] != shape[1] || x[2] != shape[2]) {
      return definer.refuse("inputs " + shape_text(x) + " and " +
                            shape_text(definer.shape(op.inputs[0])) + " differ in size");
    }
    // The id itself is not needed; the call refuses a map that no earlier operator has written.
    if (auto id = definer.value_of(in); !id) return id.failure();
    shape[3] += x[3];
  }
  if (auto output = definer.define_output(op.output, shape); !output) return output.failure();
  return Done{};
}

using Define = Expected<Done> (*)(Definer&, const Operator&);

// The definition of each OperatorKind, in the order of the enumeration.
constexpr Define kDefinitions[] = {
    define_conv,          // conv_2d
    define_conv,          // depthwise_conv_2d
    define_binary,        // add
    define_binary,        // multiply
    define_unary,         // relu
    define_unary,         // hard_swish
    define_unary,         // logistic
    define_average_pool,  // average_pool_2d
    define_resize,        // resize_bilinear
    define_transpose_conv_bias,
    define_max_pool,     // max_pool_2d
    define_concatenate,  // concatenate
};
// Catches a kind added or removed without its table entry, as long as concatenate stays the last
// enumerator. It cannot notice entries in the wrong order.
static_assert(std::size(kDefinitions) == static_cast<std::size_t>(OperatorKind::concatenate) + 1);

}  // namespace

Expected<AxisGeometry> conv_axis(std::size_t in, std::size_t kernel, std::size_t stride,
                                 std::size_t dilation, Padding padding) {
  if (stride == 0 || dilation == 0 || kernel == 0) {
    return Failure{"a zero stride, dilation or kernel"};
  }
  // The span of a dilated kernel: 3 taps with dilation 2 cover (3 - 1) * 2 + 1 = 5 pixels.
  const std::size_t effective = (kernel - 1) * dilation + 1;
  AxisGeometry g;
  if (padding == Padding::same) {
    // SAME pads max((out-1)*stride + k - in, 0) in all, the odd pixel after.
    g.out = (in + stride - 1) / stride;
    // Worked in signed numbers so that a stride longer than the kernel ends at 0 instead of
    // wrapping. For in 224, kernel 3 and stride 2, out is 112 and total is 111 * 2 + 3 - 224 = 1,
    // so before is 0 and after is 1.
    const std::int64_t total = std::max<std::int64_t>(
        static_cast<std::int64_t>((g.out - 1) * stride + effective) - static_cast<std::int64_t>(in),
        0);
    g.before = static_cast<std::uint32_t>(total / 2);
    g.after = static_cast<std::uint32_t>(total - total / 2);
  } else if (in >= effective) {
    g.out = (in - effective) / stride + 1;  // VALID pads nothing
  } else {
    return Failure{"a kernel larger than its input"};
  }
  return g;
}

// No activation gives infinite bounds, so callers can pass the pair to XNNPACK without a special
// case.
std::pair<float, float> activation_range(Activation activation) {
  switch (activation) {
    case Activation::relu:
      return {0.0f, kInf};
    case Activation::relu_n1_to_1:
      return {-1.0f, 1.0f};
    case Activation::relu6:
      return {0.0f, 6.0f};
    case Activation::none:
      break;
  }
  return {-kInf, kInf};
}

int channel_scale_of(const ModelGraph& graph, const Operator& op) {
  if (op.kind != OperatorKind::multiply || op.inputs.size() != 2 || op.inputs[0] < 0 ||
      op.inputs[1] < 0) {
    return -1;
  }
  // Tries each input as the map and the other as the scale, and returns the position of the scale.
  // For [1, 32, 32, 16] times [1, 1, 1, 16] the answer is 1; with the inputs swapped it is 0.
  for (std::size_t i = 0; i < 2; ++i) {
    const Shape& map = graph.tensors[static_cast<std::size_t>(op.inputs[i])].shape;
    const Shape& scale = graph.tensors[static_cast<std::size_t>(op.inputs[1 - i])].shape;
    // The rank test must come first, as map[3] is read right after it. Requiring more than one
    // pixel rules out two [1, 1, 1, C] inputs, where either could be called the scale.
    if (map.size() == 4 && scale == Shape{1, 1, 1, map[3]} && map[1] * map[2] > 1) {
      return static_cast<int>(1 - i);
    }
  }
  return -1;
}

Expected<std::vector<int>> define_steps(const ModelGraph& graph, std::span<const Operator> steps,
                                        std::vector<bool>& written, xnn_subgraph* subgraph) {
  // A new Definer per call, because ids hold for one subgraph only; `written` alone links
  // successive calls.
  Definer definer(graph, subgraph, written);
  for (const Operator& op : steps) {
    definer.at(&op);
    // The kind is used directly as the table index. The first refusal ends the call, and outputs
    // already marked in `written` stay marked.
    if (auto ok = kDefinitions[static_cast<std::size_t>(op.kind)](definer, op); !ok)
      return ok.failure();
  }
  return definer.externals();
}

}  // namespace platform::segmentation
