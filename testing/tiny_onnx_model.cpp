/*
 * Builds a small ONNX graph in memory and serializes it to bytes. Weights come from a fixed
 * integer formula, so each build holds the same numbers. The helpers append nodes, attributes and
 * tensors to protobuf messages, and small_model calls them in data-flow order, because ONNX wants
 * a node's inputs produced before it. Nodes are linked only by matching tensor-name strings, which
 * nothing here checks.
 */
#include "testing/tiny_onnx_model.h"

#include <string>
#include <utility>

namespace testing_support::tiny_onnx {

// The remainder gives 23 levels from -11 to 11 before scaling, repeating every 23 steps since 37
// and 23 share no factor. With scale 16, i = 0 gives 0 and i = 1 gives (48 % 23 - 11) / 16 =
// -0.5625. Keep i non-negative: a negative remainder would leave that range.
float value_at(int i, int scale) {
  return static_cast<float>((i * 37 + 11) % 23 - 11) / static_cast<float>(scale);
}

std::vector<float> values(std::size_t count, int scale, int seed) {
  std::vector<float> v(count);
  for (std::size_t i = 0; i < count; ++i) v[i] = value_at(static_cast<int>(i) + seed, scale);
  return v;
}

onnx::TensorProto floats(const std::string& name, const std::vector<std::int64_t>& dims,
                         const std::vector<float>& data) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(onnx::TensorProto::FLOAT);
  for (const std::int64_t d : dims) t.add_dims(d);
  // Four bytes per float, copied in host byte order. The caller must make the product of dims
  // equal the number of values.
  t.set_raw_data(std::string(reinterpret_cast<const char*>(data.data()), data.size() * 4));
  return t;
}

// Empty dims make a scalar, while {1} makes a one-element vector; the shape chain in small_model
// depends on the difference.
onnx::TensorProto int64s(const std::vector<std::int64_t>& dims,
                         const std::vector<std::int64_t>& data) {
  onnx::TensorProto t;
  t.set_data_type(onnx::TensorProto::INT64);
  for (const std::int64_t d : dims) t.add_dims(d);
  for (const std::int64_t v : data) t.add_int64_data(v);
  return t;
}

// The graph owns the returned node; the pointer serves only to add attributes and must not be
// deleted.
onnx::NodeProto* node(onnx::GraphProto& g, const std::string& op,
                      const std::vector<std::string>& in, const std::string& out) {
  onnx::NodeProto* n = g.add_node();
  n->set_op_type(op);
  for (const std::string& i : in) n->add_input(i);
  n->add_output(out);
  return n;
}

void ints(onnx::NodeProto* n, const std::string& name, const std::vector<std::int64_t>& v) {
  onnx::AttributeProto* a = n->add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INTS);
  for (const std::int64_t x : v) a->add_ints(x);
}
void integer(onnx::NodeProto* n, const std::string& name, std::int64_t v) {
  onnx::AttributeProto* a = n->add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(v);
}
void text(onnx::NodeProto* n, const std::string& name, const std::string& v) {
  onnx::AttributeProto* a = n->add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::STRING);
  a->set_s(v);
}
onnx::NodeProto* constant(onnx::GraphProto& g, const std::string& out, onnx::TensorProto t) {
  onnx::NodeProto* n = node(g, "Constant", {}, out);
  onnx::AttributeProto* a = n->add_attribute();
  a->set_name("value");
  a->set_type(onnx::AttributeProto::TENSOR);
  *a->mutable_t() = std::move(t);
  return n;
}

// These vectors are filled during static initialization, so small_model must not be called from
// another file's static initializer.
const std::vector<float> kWeightsA = values(4 * 3 * 3 * 3, 16, 0);  // 3 -> 4, dilation 2
const std::vector<float> kBiasA = values(4, 8, 5);
const std::vector<float> kWeightsB = values(4 * 4 * 3 * 3, 16, 3);  // 4 -> 4, dilation 1
const std::vector<float> kBiasB = values(4, 8, 9);
const std::vector<float> kWeightsC = values(1 * 8, 4, 7);  // 8 -> 1, 1 x 1
const std::vector<float> kBiasC = {0.25f};

onnx::ModelProto small_model() {
  onnx::ModelProto m;
  m.set_ir_version(6);
  // The opset fixes the node forms below: at 11, Unsqueeze takes axes as an attribute, while Slice
  // takes its bounds as inputs.
  m.add_opset_import()->set_version(11);
  onnx::GraphProto& g = *m.mutable_graph();
  onnx::ValueInfoProto* input = g.add_input();
  input->set_name("input.1");
  auto* type = input->mutable_type()->mutable_tensor_type();
  type->set_elem_type(onnx::TensorProto::FLOAT);
  for (const int d : {1, 3, kHeight, kWidth}) type->mutable_shape()->add_dim()->set_dim_value(d);
  *g.add_initializer() = floats("wa", {4, 3, 3, 3}, kWeightsA);
  *g.add_initializer() = floats("ba", {4}, kBiasA);
  *g.add_initializer() = floats("wb", {4, 4, 3, 3}, kWeightsB);
  *g.add_initializer() = floats("bb", {4}, kBiasB);
  *g.add_initializer() = floats("wc", {1, 8, 1, 1}, kWeightsC);
  *g.add_initializer() = floats("bc", {1}, kBiasC);

  onnx::NodeProto* conv_a = node(g, "Conv", {"input.1", "wa", "ba"}, "ca");
  ints(conv_a, "dilations", {2, 2});
  integer(conv_a, "group", 1);
  ints(conv_a, "kernel_shape", {3, 3});
  // Dilation 2 stretches the 3-wide kernel to 5, so padding 2 keeps the size: 6 + 4 - 5 + 1 = 6.
  ints(conv_a, "pads", {2, 2, 2, 2});
  ints(conv_a, "strides", {1, 1});
  node(g, "Relu", {"ca"}, "a");
  onnx::NodeProto* pool = node(g, "MaxPool", {"a"}, "p");
  integer(pool, "ceil_mode", 1);
  ints(pool, "kernel_shape", {2, 2});
  ints(pool, "pads", {0, 0, 0, 0});
  ints(pool, "strides", {2, 2});
  onnx::NodeProto* conv_b = node(g, "Conv", {"p", "wb", "bb"}, "cb");
  ints(conv_b, "kernel_shape", {3, 3});
  ints(conv_b, "pads", {1, 1, 1, 1});
  node(g, "Relu", {"cb"}, "b");

  node(g, "Shape", {"a"}, "shape_a");
  constant(g, "two", int64s({}, {2}));
  constant(g, "three", int64s({}, {3}));
  // shape_a is [1, 4, 6, 8]. A scalar index drops the axis, so h is the scalar 6, and Unsqueeze
  // must make it [6] before Concat can join it with [8].
  integer(node(g, "Gather", {"shape_a", "two"}, "h"), "axis", 0);
  integer(node(g, "Gather", {"shape_a", "three"}, "w"), "axis", 0);
  ints(node(g, "Unsqueeze", {"h"}, "h1"), "axes", {0});
  ints(node(g, "Unsqueeze", {"w"}, "w1"), "axes", {0});
  integer(node(g, "Concat", {"h1", "w1"}, "hw"), "axis", 0);
  integer(node(g, "Cast", {"hw"}, "hw64"), "to", 7);
  node(g, "Shape", {"b"}, "shape_b");
  constant(g, "zero", int64s({1}, {0}));
  constant(g, "end", int64s({1}, {2}));
  // "zero" serves as both start and axis: [1, 4, 3, 4] cut to its first two entries gives [1, 4],
  // and sizes becomes [1, 4, 6, 8].
  node(g, "Slice", {"shape_b", "zero", "end", "zero"}, "nc");
  integer(node(g, "Concat", {"nc", "hw64"}, "sizes"), "axis", 0);
  // Resize inputs are positional, so empty roi and scales tensors hold the places before sizes,
  // which then sets the output shape.
  constant(g, "roi", floats("", {0}, {}));
  constant(g, "scales", floats("", {0}, {}));
  onnx::NodeProto* resize = node(g, "Resize", {"b", "roi", "scales", "sizes"}, "u");
  text(resize, "coordinate_transformation_mode", "pytorch_half_pixel");
  text(resize, "mode", "linear");
  text(resize, "nearest_mode", "floor");

  node(g, "Add", {"u", "a"}, "s");
  // Joining on channels gives 4 + 4 = 8, the input depth that "wc" expects.
  integer(node(g, "Concat", {"s", "a"}, "c"), "axis", 1);
  onnx::NodeProto* conv_c = node(g, "Conv", {"c", "wc", "bc"}, "logits");
  ints(conv_c, "kernel_shape", {1, 1});
  node(g, "Sigmoid", {"logits"}, "out");
  node(g, "Sigmoid", {"b"}, "unused");
  g.add_output()->set_name("out");
  g.add_output()->set_name("unused");
  return m;
}

std::vector<std::uint8_t> bytes_of(const onnx::ModelProto& m) {
  const std::string s = m.SerializeAsString();
  return {s.begin(), s.end()};
}

}  // namespace testing_support::tiny_onnx
