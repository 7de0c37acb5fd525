#include "platform/segmentation/host_operators.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

#include "platform/segmentation/kernels/bilinear_doubling.h"
#include "platform/segmentation/kernels/block_deconvolution.h"
#include "platform/segmentation/kernels/channel_scale.h"
#include "platform/segmentation/kernels/dense_convolution.h"
#include "platform/segmentation/kernels/depthwise_convolution.h"
#include "platform/segmentation/kernels/max_pool.h"
#include "platform/segmentation/kernels/output_band.h"
#include "platform/segmentation/kernels/pointwise_convolution.h"
#include "platform/segmentation/kernels/winograd_convolution.h"
#include "platform/segmentation/xnnpack_graph.h"

namespace platform::segmentation {
namespace {

const Shape& shape_of(const ModelGraph& g, int tensor) {
  return g.tensors[static_cast<std::size_t>(tensor)].shape;
}

// Where a run finds its addend among its inputs: after the operator's own.
constexpr std::size_t kNoAddend = static_cast<std::size_t>(-1);
std::size_t addend_place(const Operator& op) {
  return op.addend >= 0 ? op.inputs.size() : kNoAddend;
}
const float* addend_of(std::span<const InputMap> in, std::size_t place) {
  return place == kNoAddend ? nullptr : in[place].data;
}

// --- A MUL of a map by a factor per channel (kernels/channel_scale.h).

bool takes_channel_scale(const ModelGraph& g, const Operator& op) {
  return op.kind == OperatorKind::multiply && channel_scale_of(g, op) >= 0;
}

HostRun make_channel_scale(const ModelGraph& g, const Operator& op) {
  const auto scale = static_cast<std::size_t>(channel_scale_of(g, op));
  const std::size_t map = 1 - scale;
  const Shape& shape = shape_of(g, op.inputs[map]);
  const std::size_t pixels = element_count(shape) / shape[3], channels = shape[3];
  const std::pair<float, float> range = activation_range(op.activation);
  const std::size_t addend = addend_place(op);
  return [=](std::span<const InputMap> in, OutputMap out) {
    scale_channels(in[map].data, in[scale].data, out.data, pixels, channels, range.first,
                   range.second, addend_of(in, addend));
  };
}

// --- A RESIZE_BILINEAR of one map to a power of two times its size (kernels/bilinear_doubling.h).

bool takes_resize(const ModelGraph& g, const Operator& op) {
  if (op.kind != OperatorKind::resize_bilinear || op.inputs.empty() || op.inputs[0] < 0) {
    return false;
  }
  const Shape& x = shape_of(g, op.inputs[0]);
  if (x.size() != 4 || x[0] != 1) return false;
  // A power of two: then the taps are exact in float, as XNNPACK's are (of other ratios it
  // rounds its coordinates otherwise). XNNPACK's arm64 kernels round any resize but the
  // doubling otherwise: there the doublings alone, whose masks are checked on arm64 too.
  const auto enlarges = [](std::size_t in, std::size_t out) {
    return out > in && out % in == 0 && std::has_single_bit(out / in);
  };
  const bool doubles = op.out_height == 2 * x[1] && op.out_width == 2 * x[2];
  return doubles || (PELMORA_X86_PATHS && enlarges(x[1], op.out_height) &&
                     enlarges(x[2], op.out_width) && op.out_height / x[1] == op.out_width / x[2]);
}

HostRun make_resize(const ModelGraph& g, const Operator& op) {
  const Shape& x = shape_of(g, op.inputs[0]);
  const ResizeGeometry geometry{
      .in_h = x[1], .in_w = x[2], .out_h = op.out_height, .out_w = op.out_width, .channels = x[3]};
  return [=](std::span<const InputMap> in, OutputMap out) {
    resize_bilinear(geometry, in[0].data, out.data, out.pixel_stride);
  };
}

// --- A max pool of 2 x 2 windows at stride 2 (kernels/max_pool.h).

bool takes_max_pool(const ModelGraph& g, const Operator& op) {
  if (op.kind != OperatorKind::max_pool_2d || op.inputs.size() != 1 || op.inputs[0] < 0 ||
      op.output < 0 || op.filter_h != 2 || op.filter_w != 2 || op.stride_h != 2 ||
      op.stride_w != 2 || op.activation != Activation::none) {
    return false;
  }
  const Shape& x = shape_of(g, op.inputs[0]);
  const Shape& y = shape_of(g, op.output);
  if (x.size() != 4 || x[0] != 1) return false;
  const MaxPoolGeometry geometry{.in_h = x[1], .in_w = x[2], .channels = x[3]};
  return y == Shape{1, geometry.out_h(), geometry.out_w(), x[3]};
}

HostRun make_max_pool(const ModelGraph& g, const Operator& op) {
  const Shape& x = shape_of(g, op.inputs[0]);
  const MaxPoolGeometry geometry{.in_h = x[1], .in_w = x[2], .channels = x[3]};
  return [=](std::span<const InputMap> in, OutputMap out) {
    max_pool_2x2(geometry, in[0].data, in[0].pixel_stride, out.data, out.pixel_stride);
  };
}

// --- A transposed convolution whose kernel equals its stride (kernels/block_deconvolution.h).

bool takes_block_deconvolution(const ModelGraph& g, const Operator& op) {
  if (op.kind != OperatorKind::transpose_conv_bias) return false;
  // Kernel equal to stride: SAME pads nothing and every block stands alone.
  if (op.inputs.size() != 3 || op.inputs[0] < 0 || op.inputs[1] < 0) return false;
  const Shape& x = shape_of(g, op.inputs[0]);
  const Shape& w = shape_of(g, op.inputs[1]);
  return x.size() == 4 && x[0] == 1 && w.size() == 4 && w[1] == op.stride_h && w[2] == op.stride_w;
}

HostRun make_block_deconvolution(const ModelGraph& g, const Operator& op) {
  const Shape& x = shape_of(g, op.inputs[0]);
  const Tensor& filter = g.tensors[static_cast<std::size_t>(op.inputs[1])];
  const Tensor& bias = g.tensors[static_cast<std::size_t>(op.inputs[2])];
  const BlockGeometry geometry{.in_h = x[1],
                               .in_w = x[2],
                               .channels_in = x[3],
                               .channels_out = filter.shape[0],
                               .block_h = filter.shape[1],
                               .block_w = filter.shape[2]};
  return [kernel = BlockDeconvolution(geometry, filter.data.data(), bias.data.data())](
             std::span<const InputMap> in, OutputMap out) { kernel.run(in[0].data, out.data); };
}

// --- Undilated convolutions with constant weights and a bias.

// The graph's flag is the caller's to check.
bool undilated_convolution(const ModelGraph& g, const Operator& op) {
  if (op.kind != OperatorKind::conv_2d && op.kind != OperatorKind::depthwise_conv_2d) {
    return false;
  }
  if (op.inputs.size() < 3 || op.inputs[0] < 0 || op.inputs[1] < 0 || op.inputs[2] < 0) {
    return false;
  }
  const Tensor& x = g.tensors[static_cast<std::size_t>(op.inputs[0])];
  const Tensor& w = g.tensors[static_cast<std::size_t>(op.inputs[1])];
  return !w.data.empty() && w.shape.size() == 4 && x.shape.size() == 4 && op.dilation_h == 1 &&
         op.dilation_w == 1;
}

bool one_by_one(const ModelGraph& g, const Operator& op) {
  const Shape& w = shape_of(g, op.inputs[1]);
  return w[1] == 1 && w[2] == 1 && op.stride_h == 1 && op.stride_w == 1;
}

// A 1 x 1 convolution of stride 1 (kernels/pointwise_convolution.h); also in a graph of
// Winograd's convolutions (U-2-Netp's last one, 6 to 1), so that no XNNPACK operator keeps
// buffers of its own for a map of that size.
bool takes_pointwise(const ModelGraph& g, const Operator& op) {
  return (g.convolutions_on_host || g.winograd_convolutions) && op.kind == OperatorKind::conv_2d &&
         undilated_convolution(g, op) && one_by_one(g, op);
}

HostRun make_pointwise(const ModelGraph& g, const Operator& op) {
  const Tensor& filter = g.tensors[static_cast<std::size_t>(op.inputs[1])];
  const Tensor& bias = g.tensors[static_cast<std::size_t>(op.inputs[2])];
  const auto [low, high] = activation_range(op.activation);
  const std::size_t pixels = element_count(shape_of(g, op.inputs[0])) / filter.shape[3];
  return [pixels, hard_swish = op.hard_swish, addend = addend_place(op),
          kernel = PointwiseConvolution(filter.shape[3], filter.shape[0], filter.data.data(),
                                        bias.data.data(), low, high)](std::span<const InputMap> in,
                                                                      OutputMap out) {
    kernel.run(in[0].data, out.data, pixels, BandFinish{hard_swish, addend_of(in, addend)});
  };
}

// The output size and padding of both axes, which the graph's definition has checked.
std::pair<AxisGeometry, AxisGeometry> axes(const ModelGraph& g, const Operator& op) {
  const Shape& x = shape_of(g, op.inputs[0]);
  const Shape& w = shape_of(g, op.inputs[1]);
  return {*conv_axis(x[1], w[1], op.stride_h, 1, op.padding),
          *conv_axis(x[2], w[2], op.stride_w, 1, op.padding)};
}

// Any other convolution (kernels/dense_convolution.h).
bool takes_dense(const ModelGraph& g, const Operator& op) {
  if (!g.convolutions_on_host) return false;
  return op.kind == OperatorKind::conv_2d && undilated_convolution(g, op) && !one_by_one(g, op);
}

// The run of a convolution kernel of `geometry` that finishes each band of its output as
// it writes it (kernels/output_band.h).
template <class Kernel, class Geometry>
HostRun banded_convolution(const ModelGraph& g, const Operator& op, const Geometry& geometry) {
  const Tensor& filter = g.tensors[static_cast<std::size_t>(op.inputs[1])];
  const Tensor& bias = g.tensors[static_cast<std::size_t>(op.inputs[2])];
  const auto [low, high] = activation_range(op.activation);
  return [hard_swish = op.hard_swish, addend = addend_place(op),
          kernel = Kernel(geometry, filter.data.data(), bias.data.data(), low, high)](
             std::span<const InputMap> in, OutputMap out) {
    kernel.run(in[0].data, out.data, BandFinish{hard_swish, addend_of(in, addend)});
  };
}

HostRun make_dense(const ModelGraph& g, const Operator& op) {
  const Shape& x = shape_of(g, op.inputs[0]);
  const Shape& w = shape_of(g, op.inputs[1]);
  const auto [gy, gx] = axes(g, op);
  const DenseGeometry geometry{.in_h = x[1],
                               .in_w = x[2],
                               .out_h = gy.out,
                               .out_w = gx.out,
                               .channels_in = x[3],
                               .channels_out = w[0],
                               .kernel_h = w[1],
                               .kernel_w = w[2],
                               .stride_h = op.stride_h,
                               .stride_w = op.stride_w,
                               .pad_top = gy.before,
                               .pad_left = gx.before};
  return banded_convolution<DenseConvolution>(g, op, geometry);
}

// A depthwise convolution with one output channel per input channel, a whole number of
// vectors of them (kernels/depthwise_convolution.h).
bool takes_depthwise(const ModelGraph& g, const Operator& op) {
  if (!g.convolutions_on_host) return false;
  if (op.kind != OperatorKind::depthwise_conv_2d || !undilated_convolution(g, op)) return false;
  const Shape& x = shape_of(g, op.inputs[0]);
  const Shape& w = shape_of(g, op.inputs[1]);
  return x[0] == 1 && w[3] == x[3] && x[3] % 8 == 0;
}

HostRun make_depthwise(const ModelGraph& g, const Operator& op) {
  const Shape& x = shape_of(g, op.inputs[0]);
  const Shape& w = shape_of(g, op.inputs[1]);
  const auto [gy, gx] = axes(g, op);
  const DepthwiseGeometry geometry{.in_h = x[1],
                                   .in_w = x[2],
                                   .out_h = gy.out,
                                   .out_w = gx.out,
                                   .channels = x[3],
                                   .kernel_h = w[1],
                                   .kernel_w = w[2],
                                   .stride_h = op.stride_h,
                                   .stride_w = op.stride_w,
                                   .pad_top = gy.before,
                                   .pad_left = gx.before};
  return banded_convolution<DepthwiseConvolution>(g, op, geometry);
}

// --- A 3 x 3 convolution of stride 1 that keeps the size, any dilation, in a graph that
// takes them (kernels/winograd_convolution.h). Also those of one output channel, which the
// kernel pads to 16: U-2-Netp's side outputs cost a few milliseconds so, and in XNNPACK each
// kept buffers of its own of its map's size (an indirection buffer of 7.4 MB at 320 x 320).

bool takes_winograd(const ModelGraph& g, const Operator& op) {
  if (!g.winograd_convolutions || op.kind != OperatorKind::conv_2d || op.inputs.size() != 3 ||
      op.inputs[0] < 0 || op.inputs[1] < 0 || op.inputs[2] < 0) {
    return false;
  }
  const Shape& x = shape_of(g, op.inputs[0]);
  const Tensor& w = g.tensors[static_cast<std::size_t>(op.inputs[1])];
  const Tensor& b = g.tensors[static_cast<std::size_t>(op.inputs[2])];
  return x.size() == 4 && x[0] == 1 && w.shape.size() == 4 && !w.data.empty() && !b.data.empty() &&
         w.shape[1] == 3 && w.shape[2] == 3 && w.shape[3] == x[3] && w.shape[0] >= 1 &&
         op.stride_h == 1 && op.stride_w == 1 && op.padding == Padding::same &&
         op.dilation_h == op.dilation_w;
}

HostRun make_winograd(const ModelGraph& g, const Operator& op) {
  const Shape& x = shape_of(g, op.inputs[0]);
  const Tensor& filter = g.tensors[static_cast<std::size_t>(op.inputs[1])];
  const Tensor& bias = g.tensors[static_cast<std::size_t>(op.inputs[2])];
  const auto [low, high] = activation_range(op.activation);
  const WinogradGeometry geometry{.height = x[1],
                                  .width = x[2],
                                  .channels_in = x[3],
                                  .channels_out = filter.shape[0],
                                  .dilation = op.dilation_h};
  // Input 0 in segments: the joined maps' channels, after the inputs and the addend.
  std::vector<std::size_t> joined_channels;
  for (const int t : op.joined) joined_channels.push_back(shape_of(g, t)[3]);
  const std::size_t first_joined = op.inputs.size() + (op.addend >= 0 ? 1 : 0);
  return [hard_swish = op.hard_swish, addend = addend_place(op), joined_channels, first_joined,
          kernel = WinogradConvolution(geometry, filter.data.data(), bias.data.data(), low, high)](
             std::span<const InputMap> in, OutputMap out) {
    const WinogradGeometry& g = kernel.geometry();
    const StridedAddend add = addend == kNoAddend
                                  ? StridedAddend{}
                                  : StridedAddend{in[addend].data, in[addend].pixel_stride};
    std::array<ChannelSegment, kMostConcatenated> segments{};
    std::size_t count = 0;
    if (joined_channels.empty()) {
      segments[count++] = {in[0].data, in[0].pixel_stride, g.channels_in};
    }
    for (; count < joined_channels.size(); ++count) {
      const InputMap map = in[first_joined + count];
      segments[count] = {map.data, map.pixel_stride, joined_channels[count]};
    }
    const std::span<const ChannelSegment> input(segments.data(), count);
    if (!hard_swish) {
      kernel.run(input, out.data, out.pixel_stride, add);
      return;
    }
    // The swish comes between the clamp and the addend: a pass of its own, pixel by pixel
    // (no graph that takes this row has one).
    kernel.run(input, out.data, out.pixel_stride);
    const system::VectorPath path = system::best_path(kBandFinishPaths);
    for (std::size_t p = 0; p < g.height * g.width; ++p) {
      finish_band(BandFinish{true, add.data}, out.data + p * out.pixel_stride, p * g.channels_out,
                  g.channels_out, path);
    }
  };
}

// --- Maps joined along their channels (XNNPACK has no concatenation here): per pixel, the
// channels of each input in turn. An input the execution plan placed as its slice of the
// output is there already.

bool takes_concatenation(const ModelGraph&, const Operator& op) {
  return op.kind == OperatorKind::concatenate;
}

HostRun make_concatenation(const ModelGraph& g, const Operator& op) {
  std::vector<std::size_t> channels;
  std::size_t pixels = 0;
  for (const int in : op.inputs) {
    const Shape& shape = shape_of(g, in);
    pixels = element_count(shape) / shape[3];
    channels.push_back(shape[3]);
  }
  return [=](std::span<const InputMap> in, OutputMap out) {
    std::size_t first = 0;
    for (std::size_t i = 0; i < channels.size(); ++i) {
      const std::size_t n = channels[i];
      const InputMap from = in[i];
      if (from.data != out.data + first || from.pixel_stride != out.pixel_stride) {
        for (std::size_t p = 0; p < pixels; ++p) {
          std::copy_n(from.data + p * from.pixel_stride, n,
                      out.data + p * out.pixel_stride + first);
        }
      }
      first += n;
    }
  };
}

struct HostOperatorRow {
  bool (*takes)(const ModelGraph&, const Operator&);
  HostRun (*make)(const ModelGraph&, const Operator&);
  // Its run finishes its output with a folded HARD_SWISH (convolutions only) and ADD.
  bool finishes = false;
  // Its run reads its map inputs, and writes its output, with their pixel strides.
  bool reads_strides = false;
  bool writes_strides = false;
  // Its run reads input 0 as joined maps' channel segments.
  bool reads_joined = false;
};

// Every operator the host runs; an operator is taken by one row at most.
constexpr HostOperatorRow kHostOperators[] = {
    {takes_channel_scale, make_channel_scale, true},  // an ADD only
    {takes_resize, make_resize, false, false, true},
    {takes_max_pool, make_max_pool, false, true, true},
    {takes_block_deconvolution, make_block_deconvolution},
    {takes_pointwise, make_pointwise, true},
    {takes_winograd, make_winograd, true, true, true, true},
    {takes_dense, make_dense, true},
    {takes_depthwise, make_depthwise, true},
    {takes_concatenation, make_concatenation, false, true, true},
};

const HostOperatorRow* row_of(const ModelGraph& graph, const Operator& op) {
  for (const HostOperatorRow& row : kHostOperators) {
    if (row.takes(graph, op)) return &row;
  }
  return nullptr;
}

}  // namespace

bool runs_on_host(const ModelGraph& graph, const Operator& op) {
  return row_of(graph, op) != nullptr;
}

bool supports_finish(const ModelGraph& graph, const Operator& op) {
  const HostOperatorRow* row = row_of(graph, op);
  return row && row->finishes;
}

bool reads_pixel_strides(const ModelGraph& graph, const Operator& op) {
  const HostOperatorRow* row = row_of(graph, op);
  return row && row->reads_strides;
}

bool writes_pixel_strides(const ModelGraph& graph, const Operator& op) {
  const HostOperatorRow* row = row_of(graph, op);
  return row && row->writes_strides;
}

bool reads_joined_input(const ModelGraph& graph, const Operator& op) {
  const HostOperatorRow* row = row_of(graph, op);
  return row && row->reads_joined;
}

HostRun make_host_run(const ModelGraph& graph, const Operator& op) {
  return row_of(graph, op)->make(graph, op);
}

}  // namespace platform::segmentation
