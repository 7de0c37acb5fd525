// The ONNX reader and the operators of U-2-Netp: a small model built here with ONNX's own
// classes runs as a float reference written from the operators' definitions computes it,
// and each way a model can be malformed or beyond the engine is refused with its reason.

#include "platform/segmentation/onnx_reader.h"

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/segmentation/embedded_model.h"
#include "platform/segmentation/network.h"
#include "testing/tiny_onnx_model.h"

namespace platform::segmentation {
namespace {

using namespace testing_support::tiny_onnx;

// --- The reference: channels first, double sums, from the operators' definitions.
using Map = std::vector<double>;  // [c][y][x]

// Computes a stride-1 convolution by visiting each output sample and summing its k x k window over
// every input channel. The output keeps the input's h x w, which matches ONNX only while 2 * pad =
// dilation * (k - 1). Both calls in reference() meet that: 3, 2, 2 gives 4 = 4, and 3, 1, 1 gives
// 2 = 2.
Map conv(const Map& x, int c_in, int h, int w, const std::vector<float>& weights,
         const std::vector<float>& bias, int c_out, int k, int dilation, int pad) {
  Map out(static_cast<std::size_t>(c_out) * h * w);
  for (int o = 0; o < c_out; ++o) {
    for (int y = 0; y < h; ++y) {
      for (int x0 = 0; x0 < w; ++x0) {
        // The sum starts at the channel's bias and stays in double, so rounding here is far below
        // the tolerance the test allows the float engine.
        double sum = bias[static_cast<std::size_t>(o)];
        for (int i = 0; i < c_in; ++i) {
          for (int ky = 0; ky < k; ++ky) {
            for (int kx = 0; kx < k; ++kx) {
              // With pad 2 and dilation 2, output row 0 looks at source rows -2, 0 and 2.
              const int sy = y - pad + ky * dilation, sx = x0 - pad + kx * dilation;
              // Skipping a tap outside the map counts it as zero, which is ONNX's zero padding. It
              // also keeps the index below inside x.
              if (sy < 0 || sy >= h || sx < 0 || sx >= w) continue;
              // Weights are in ONNX's order [O, I, kh, kw], not the [O, kh, kw, I] the reader
              // turns them to, so a mistake in that turning shows up as a mismatch.
              sum += weights[static_cast<std::size_t>(((o * c_in + i) * k + ky) * k + kx)] *
                     x[static_cast<std::size_t>((i * h + sy) * w + sx)];
            }
          }
        }
        out[static_cast<std::size_t>((o * h + y) * w + x0)] = sum;
      }
    }
  }
  return out;
}

// Clamps in place, so everything that reads the map afterwards sees the clamped values.
void relu(Map& m) {
  for (double& v : m) v = std::max(v, 0.0);
}

// Maps an output position to its source position with half-pixel centres, clamped to the edge
// samples. For 3 samples stretched to 6, output 0 gives -0.25 and clamps to 0, output 1 gives
// 0.25, and output 5 gives 2.25 and clamps to 2. Adding 0.5 first makes the whole expression
// double, so no integer division happens.
double source(int out, int in_size, int out_size) {
  const double s = (out + 0.5) * in_size / out_size - 0.5;
  return std::clamp(s, 0.0, static_cast<double>(in_size - 1));
}

// Recomputes the small model by hand: a dilated convolution and relu give a; a 2 x 2 max pool, a
// second convolution and relu give b; b is resized to full size and added to a; that sum joined
// with a goes through a 1 x 1 convolution and a sigmoid. A change to the small model's structure
// must be repeated here, or the comparison fails.
std::vector<double> reference(const std::vector<float>& input_nchw) {
  const int h = kHeight, w = kWidth, ph = h / 2, pw = w / 2;
  Map in(input_nchw.begin(), input_nchw.end());
  Map a = conv(in, 3, h, w, kWeightsA, kBiasA, 4, 3, 2, 2);
  relu(a);
  // The start value lies below anything a can hold, so the first sample of each window replaces
  // it.
  Map p(static_cast<std::size_t>(4) * ph * pw, -1e300);
  for (int c = 0; c < 4; ++c) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Halving the coordinates sends each 2 x 2 block to one cell: rows 4 and 5 both land in
        // row 2. This needs even sides, since the last row of an odd side would fall past the ph
        // rows of the channel.
        double& m = p[static_cast<std::size_t>((c * ph + y / 2) * pw + x / 2)];
        m = std::max(m, a[static_cast<std::size_t>((c * h + y) * w + x)]);
      }
    }
  }
  Map b = conv(p, 4, ph, pw, kWeightsB, kBiasB, 4, 3, 1, 1);
  relu(b);
  std::vector<double> out(static_cast<std::size_t>(h) * w);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double sy = source(y, ph, h), sx = source(x, pw, w);
      // source() never returns a negative, so the cast rounds down as floor would.
      const int y0 = static_cast<int>(sy), x0 = static_cast<int>(sx);
      // At the last row or column the next sample does not exist. Its weight is 0 there, but it is
      // still read, so the index has to stay inside the map.
      const int y1 = std::min(y0 + 1, ph - 1), x1 = std::min(x0 + 1, pw - 1);
      const double fy = sy - y0, fx = sx - x0;
      double logit = kBiasC[0];
      for (int c = 0; c < 4; ++c) {
        const auto at = [&](int yy, int xx) {
          return b[static_cast<std::size_t>((c * ph + yy) * pw + xx)];
        };
        // Bilinear blend of four samples of b: along x in both rows, then along y. Output row 1
        // has fy = 0.25, so it takes 0.75 of row 0 and 0.25 of row 1.
        const double u = (1 - fy) * ((1 - fx) * at(y0, x0) + fx * at(y0, x1)) +
                         fy * ((1 - fx) * at(y1, x0) + fx * at(y1, x1));
        const double av = a[static_cast<std::size_t>((c * h + y) * w + x)];
        // The joined map has eight channels, the four sums and then the four of a, so weight c
        // goes with u + av and weight c + 4 with av alone. Joining them in the other order would
        // change the result.
        logit += kWeightsC[static_cast<std::size_t>(c)] * (u + av) +
                 kWeightsC[static_cast<std::size_t>(c) + 4] * av;
      }
      out[static_cast<std::size_t>(y) * w + x] = 1.0 / (1.0 + std::exp(-logit));
    }
  }
  return out;
}

TEST(OnnxModel, SmallModelMatchesTheFloatReference) {
  auto network = Network::load_onnx(bytes_of(small_model()));
  ASSERT_TRUE(network) << network.error();
  ASSERT_EQ((*network)->height(), kHeight);
  ASSERT_EQ((*network)->width(), kWidth);
  // The engine's input is channels last; the reference's channels first.
  std::vector<float> nchw(static_cast<std::size_t>(3) * kHeight * kWidth);
  float* input = (*network)->input();
  // Each value is written to both layouts: channel 2 of pixel 10 goes to 2 * 48 + 10 = 106 in nchw
  // and to 10 * 3 + 2 = 32 in the engine's input.
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < kHeight * kWidth; ++i) {
      const float v = value_at(c * 97 + i * 5, 3);
      nchw[static_cast<std::size_t>(c * kHeight * kWidth + i)] = v;
      input[static_cast<std::size_t>(i * 3 + c)] = v;
    }
  }
  ASSERT_TRUE((*network)->run());
  const std::vector<double> expected = reference(nchw);
  const float* got = (*network)->output();
  double spread = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The outputs are sigmoids between 0 and 1, so one absolute tolerance suits them all.
    EXPECT_NEAR(got[i], expected[i], 1e-5) << i;
    spread = std::max(spread, std::abs(expected[i] - expected[0]));
  }
  EXPECT_GT(spread, 0.05);  // a map, not a constant that would hide a wrong operator
  // Only the presence of the logits is checked; their values are not compared.
  ASSERT_NE((*network)->logits(), nullptr);
}

TEST(OnnxModel, EmbeddedU2netpReadsToItsOperators) {
  auto graph = read_onnx_model(embedded_saliency_model());
  ASSERT_TRUE(graph) << graph.error();
  EXPECT_EQ(graph->height, 320);
  EXPECT_EQ(graph->width, 320);
  // One counter per kind, with concatenate as the highest index. A kind placed after it in the
  // enum needs this bound moved, or counting it would write past the array.
  int counts[static_cast<std::size_t>(OperatorKind::concatenate) + 1] = {};
  for (const Operator& op : graph->operators) ++counts[static_cast<std::size_t>(op.kind)];
  // The first output needs every convolution but the six side outputs' sigmoids.
  EXPECT_EQ(counts[static_cast<std::size_t>(OperatorKind::conv_2d)], 119);
  EXPECT_EQ(counts[static_cast<std::size_t>(OperatorKind::relu)], 112);
  EXPECT_EQ(counts[static_cast<std::size_t>(OperatorKind::max_pool_2d)], 33);
  // This 38 also enters the Concat count below: 127 less two for each Resize leaves 51.
  EXPECT_EQ(counts[static_cast<std::size_t>(OperatorKind::resize_bilinear)], 38);
  EXPECT_EQ(counts[static_cast<std::size_t>(OperatorKind::add)], 11);
  EXPECT_EQ(counts[static_cast<std::size_t>(OperatorKind::logistic)], 1);
  // The Concats of maps; two a Resize joined sizes, worked out when the model was read.
  EXPECT_EQ(counts[static_cast<std::size_t>(OperatorKind::concatenate)], 127 - 2 * 38);
}

// Finds a node by the name of its first output, since the cases name nodes by what they produce.
// It returns null for an unknown name, and the cases use the result unchecked, so a name renamed
// in the small model must be renamed in them too.
onnx::NodeProto* find(onnx::ModelProto& m, const std::string& output) {
  for (onnx::NodeProto& n : *m.mutable_graph()->mutable_node()) {
    if (n.output(0) == output) return &n;
  }
  return nullptr;
}
// Out of line: GCC 12 warns falsely of overlapping copies where short literals are
// assigned to protobuf strings inline.
[[gnu::noinline]] void set_name(std::string* field, const std::string& name) { *field = name; }
// Replaces an input the node already has; a further input is appended with add_input instead.
void set_input(onnx::NodeProto* n, int i, const std::string& name) {
  set_name(n->mutable_input(i), name);
}
void set_output(onnx::NodeProto* n, const std::string& name) {
  set_name(n->mutable_output(0), name);
}

// Returns a pointer into the node, so a case edits the attribute in place, or null if the node has
// none of that name.
onnx::AttributeProto* attribute(onnx::NodeProto* n, const std::string& name) {
  for (onnx::AttributeProto& a : *n->mutable_attribute()) {
    if (a.name() == name) return &a;
  }
  return nullptr;
}

// Side `i` of the graph's input, as its type declares it.
onnx::TensorShapeProto_Dimension* input_dim(onnx::ModelProto& m, int i) {
  // Sides count as in [1, 3, H, W]: 1 is the channels, 2 the height, 3 the width. A dimension
  // holds either a number or a name, so setting dim_param drops the fixed size.
  return m.mutable_graph()
      ->mutable_input(0)
      ->mutable_type()
      ->mutable_tensor_type()
      ->mutable_shape()
      ->mutable_dim(i);
}

TEST(OnnxModel, RefusesWhatIsMalformedOrUnsupportedWithItsReason) {
  struct Case {
    const char* what;
    // Spoils a valid model in place, in one respect, so that the refusal can be put down to that
    // change.
    std::function<void(onnx::ModelProto&)> change;
    // A part of the expected message, not the whole of it.
    const char* reason;
  };
  // Some reasons follow from the numbers. Raw data cut to 40 bytes holds 10 floats, where
  // [4,3,3,3] needs 108. A pool window of 3 moved by 2 over a side of 6 fits (6 - 3) / 2 = 1.5
  // steps, so rounding up adds a partial window. Index 7 is beyond the four entries of the shape
  // [1,4,6,8].
  const Case cases[] = {
      {"opset 13", [](auto& m) { m.mutable_opset_import(0)->set_version(13); },
       "opset 13 is not supported"},
      {"no opset", [](auto& m) { m.clear_opset_import(); }, "no opset of the default domain"},
      {"an operator beyond the engine", [](auto& m) { find(m, "a")->set_op_type("Tanh"); },
       "operator 1 (Tanh): the operator is not supported"},
      {"a custom domain", [](auto& m) { find(m, "a")->set_domain("com.example"); },
       "domain 'com.example'"},
      {"a grouped convolution", [](auto& m) { attribute(find(m, "ca"), "group")->set_i(2); },
       "grouped convolution is not supported"},
      {"padding on one side only",
       [](auto& m) { attribute(find(m, "ca"), "pads")->set_ints(2, 0); },
       "are neither none nor the padding that keeps the size"},
      {"a stride with padding",
       [](auto& m) { attribute(find(m, "ca"), "strides")->set_ints(0, 2); },
       "are neither none nor"},
      {"an unknown attribute", [](auto& m) { integer(find(m, "ca"), "foo", 1); },
       "attribute 'foo' is not supported"},
      {"an attribute given twice", [](auto& m) { integer(find(m, "ca"), "group", 1); },
       "attribute 'group' is given twice"},
      {"an attribute of the wrong type",
       [](auto& m) { attribute(find(m, "ca"), "dilations")->set_type(onnx::AttributeProto::INT); },
       "attribute 'dilations' must be 2 integers"},
      {"weights that do not fit the input",
       [](auto& m) {
         *m.mutable_graph()->mutable_initializer(0) = floats("wa", {4, 2, 3, 3}, values(72, 16, 0));
       },
       "weights [4,2,3,3] do not fit input [1,3,6,8]"},
      {"weights shorter than their dimensions",
       [](auto& m) { m.mutable_graph()->mutable_initializer(0)->mutable_raw_data()->resize(40); },
       "initialiser 'wa' holds 10 values for dimensions [4,3,3,3]"},
      {"weights in an external file",
       [](auto& m) {
         // Only the location marker changes and the tensor keeps its own data, so the marker alone
         // must cause the refusal.
         m.mutable_graph()->mutable_initializer(0)->set_data_location(onnx::TensorProto::EXTERNAL);
       },
       "external file"},
      {"a bias of the wrong size",
       [](auto& m) {
         *m.mutable_graph()->mutable_initializer(1) = floats("ba", {3}, {1, 2, 3});
       },
       "bias [3] does not match the output channels"},
      {"kernel_shape against the weights",
       [](auto& m) { attribute(find(m, "ca"), "kernel_shape")->set_ints(0, 5); },
       "kernel_shape [5,3] disagrees"},
      {"a pool whose ceil_mode adds a partial window",
       [](auto& m) { attribute(find(m, "p"), "kernel_shape")->set_ints(0, 3); },
       "ceil_mode adds a partial window to a side of 6"},
      {"a pool with padding", [](auto& m) { attribute(find(m, "p"), "pads")->set_ints(1, 1); },
       "pads must be 0"},
      {"a pool without its window",
       [](auto& m) { find(m, "p")->mutable_attribute()->DeleteSubrange(1, 1); },
       "kernel_shape is missing"},
      {"nearest resizing", [](auto& m) { attribute(find(m, "u"), "mode")->set_s("nearest"); },
       "mode nearest is not supported"},
      {"corner-aligned resizing",
       [](auto& m) {
         // Aligned corners would read row 1 of 6 from position 1 * 2 / 5 = 0.4 of 3 rows, where
         // half-pixel centres read 0.25.
         attribute(find(m, "u"), "coordinate_transformation_mode")->set_s("align_corners");
       },
       "coordinate_transformation_mode align_corners is not supported"},
      {"a value defined after the node that reads it",
       [](auto& m) {
         // The constant is appended at the end of the node list, behind the node that now reads
         // it. The input is set first because find() returns a pointer into that list.
         set_input(find(m, "nc"), 2, "one");
         constant(*m.mutable_graph(), "one", int64s({1}, {1}));
       },
       "input 'one' is not a value known before the run"},
      {"sizes without the channels",
       [](auto& m) { *attribute(find(m, "end"), "value")->mutable_t() = int64s({1}, {1}); },
       "sizes [1,6,8] must be [1, C, H, W] of the input's C"},
      {"an index out of the shape",
       [](auto& m) { *attribute(find(m, "two"), "value")->mutable_t() = int64s({}, {7}); },
       "index 7 out of [1,4,6,8]"},
      {"a slice with a step", [](auto& m) { find(m, "nc")->add_input("end"); },
       "steps must be [1]"},
      {"a cast to a type beyond the engine",
       [](auto& m) { attribute(find(m, "hw64"), "to")->set_i(10); },
       "a cast to type 10 is not supported"},
      {"maps joined across their width", [](auto& m) { attribute(find(m, "c"), "axis")->set_i(3); },
       "maps are joined along the channels only"},
      {"maps of different shapes added", [](auto& m) { set_input(find(m, "s"), 1, "b"); },
       "only maps of one shape are added"},
      {"a name read before it is written", [](auto& m) { set_input(find(m, "a"), 0, "later"); },
       "input 'later' is not a map made by an earlier node"},
      {"a name written twice", [](auto& m) { set_output(find(m, "b"), "a"); },
       "output 'a' is written twice"},
      {"an input of a size left open", [](auto& m) { input_dim(m, 2)->set_dim_param("height"); },
       "must be float32 [1, 3, H, W] of a fixed size"},
      {"an input of four channels", [](auto& m) { input_dim(m, 1)->set_dim_value(4); },
       "must be [1, 3, H, W] with sides of 1 to 4096, not [1,4,6,8]"},
      {"a huge input", [](auto& m) { input_dim(m, 3)->set_dim_value(1 << 30); },
       "with sides of 1 to 4096"},
      {"a second input", [](auto& m) { *m.mutable_graph()->add_input() = m.graph().input(0); },
       "more than one input"},
      {"an output that is no map",
       [](auto& m) { m.mutable_graph()->mutable_output(0)->set_name("sizes"); },
       "the graph output 'sizes' is not a map"},
      {"an output of more than one channel",
       [](auto& m) { m.mutable_graph()->mutable_output(0)->set_name("unused"); },
       "must be [1, 1, H, W] like the input, not [1,4,3,4]"},
      {"no graph", [](auto& m) { m.clear_graph(); }, "the model has no graph"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh model for each case keeps one case's change out of the next.
    onnx::ModelProto m = small_model();
    c.change(m);
    const auto network = Network::load_onnx(bytes_of(m));
    // The error may be read only if loading failed, so a model that loads ends the test here.
    ASSERT_FALSE(network);
    // Searching backwards from position 0 can match only at the start, so this asks for a prefix,
    // which find() would also accept further in.
    EXPECT_EQ(network.error().rfind("segmentation model: ", 0), 0u) << network.error();
    EXPECT_NE(network.error().find(c.reason), std::string::npos) << network.error();
  }

  // Bytes that are no model at all, and a model cut short.
  const std::vector<std::uint8_t> text_file = {'n', 'o', ' ', 'm', 'o', 'd', 'e', 'l', '\n'};
  const auto no_model = Network::load_onnx(text_file);
  ASSERT_FALSE(no_model);
  EXPECT_NE(no_model.error().find("not an ONNX model"), std::string::npos) << no_model.error();
  std::vector<std::uint8_t> cut = bytes_of(small_model());
  cut.resize(cut.size() / 2);
  // Only the refusal is checked, not its reason, because that depends on where the cut falls in
  // the bytes.
  EXPECT_FALSE(Network::load_onnx(cut));
}

}  // namespace
}  // namespace platform::segmentation
