/*
 * Parses an ONNX protobuf and turns its graph into a ModelGraph: a list of operators over float
 * maps stored as [1, h, w, c], although the file describes them channels first. Nodes are read in
 * file order, and a name is either a map, filled when the model runs, or a constant, worked out
 * here. Shape nodes turn map sizes into constants, so the arithmetic that models do on sizes is
 * finished during reading and leaves no operator behind. The steps run as opset, initialisers,
 * graph input, nodes, graph output, pruning, and the later ones rely on the tables filled by the
 * earlier ones. A construct outside the supported subset ends the read with a Failure carrying the
 * node's index and operator.
 */
#include "platform/segmentation/onnx_reader.h"

#include <google/protobuf/arena.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace platform::segmentation {
namespace {

// Bounds that keep a damaged or hostile file from asking for absurd memory.
constexpr std::size_t kMaxSide = 4096;
// With both sides at most 2^12 and channels at most 2^16, h * w * c is at most 2^40, so the
// product taken in new_map cannot wrap a 64-bit size_t.
constexpr std::size_t kMaxChannels = 65536;
constexpr std::size_t kMaxMapFloats = std::size_t{1} << 26;       // 256 MB
constexpr std::size_t kMaxConstantValues = std::size_t{1} << 26;  // as many floats
// Holds for tensors of the file and for the rank that unsqueeze() builds up.
constexpr std::size_t kMaxDims = 8;

// A value known when the graph is read: an initialiser, a Constant, or a size worked out
// from shapes. Integers are kept as int64, whatever their type in the file.
struct Constant {
  // Empty for a scalar, which still holds one value; {0} for an empty list. The product of the
  // dimensions equals count().
  std::vector<std::int64_t> dims;
  // Says which of the two vectors is in use; the other stays empty, so code that changes the type
  // must clear the old vector, as cast() does.
  bool is_float = false;
  std::vector<float> floats;
  std::vector<std::int64_t> ints;

  std::size_t count() const { return is_float ? floats.size() : ints.size(); }
};

// Used in failure messages: the values 1, 3, 8 give "[1,3,8]", and no values give "[]".
std::string list_text(const std::vector<std::int64_t>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(values[i]);
  }
  text += ']';
  return text;
}

// The `count` values of a tensor stored as `Stored`, from its raw bytes or from its typed
// field, into `out`; or how many it holds when that is not `count`.
template <class Stored, class Value, class Field>
std::optional<std::size_t> take_values(const onnx::TensorProto& t, std::size_t count,
                                       const Field& typed, std::vector<Value>& out) {
  // Raw bytes win when they are present; the typed field is then not looked at.
  if (t.has_raw_data()) {
    const std::string& raw = t.raw_data();
    // Dimensions [3] of float32 need 12 bytes; with 8 raw bytes the function returns 2 and leaves
    // `out` as it was. The count has been bounded by the caller, so the multiplication cannot
    // wrap.
    if (raw.size() != count * sizeof(Stored)) return raw.size() / sizeof(Stored);
    // The bytes go through a vector of the stored type because `out` may be wider: int32 values
    // have to be converted one by one to int64. Copying with memcpy asks no alignment of the
    // string's buffer.
    std::vector<Stored> values(count);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (count > 0) std::memcpy(values.data(), raw.data(), raw.size());
    out.assign(values.begin(), values.end());
    return std::nullopt;
  }
  if (static_cast<std::size_t>(typed.size()) != count)
    return static_cast<std::size_t>(typed.size());
  out.assign(typed.begin(), typed.end());
  return std::nullopt;
}

// The values of a tensor of the file: float32, int64 or int32, in its raw bytes or in its
// typed field, the count matching its dimensions.
Expected<Constant> constant_of(const onnx::TensorProto& t) {
  Constant c;
  // Checked before the loop, so at most kMaxDims entries are gone through and stored.
  if (static_cast<std::size_t>(t.dims_size()) > kMaxDims) return Failure{"too many dimensions"};
  // Starts at 1 so that a tensor without dimensions, a scalar, must hold exactly one value.
  std::size_t count = 1;
  for (const std::int64_t d : t.dims()) {
    if (d < 0) return Failure{"a negative dimension"};
    // Dividing the limit avoids a product that could wrap. For [65536, 2048] the second step
    // compares 65536 with 2^26 / 2048 = 32768 and refuses. A dimension of 0 skips the division and
    // makes the count 0, which later dimensions leave at 0.
    if (d > 0 && count > kMaxConstantValues / static_cast<std::size_t>(d)) {
      return Failure{"too many values"};
    }
    count *= static_cast<std::size_t>(d);
    c.dims.push_back(d);
  }
  if (count > kMaxConstantValues) return Failure{"too many values"};
  if (t.data_location() == onnx::TensorProto::EXTERNAL) {
    return Failure{"data in an external file is not supported"};
  }
  const auto size_failure = [&](std::size_t found) {
    return Failure{"holds " + std::to_string(found) + " values for dimensions " +
                   list_text(c.dims)};
  };
  // Empty after the switch means the values were taken; a number is the count that was found in
  // place of the expected one.
  std::optional<std::size_t> wrong_count;
  switch (t.data_type()) {
    case onnx::TensorProto::FLOAT:
      c.is_float = true;
      wrong_count = take_values<float>(t, count, t.float_data(), c.floats);
      break;
    case onnx::TensorProto::INT64:
      wrong_count = take_values<std::int64_t>(t, count, t.int64_data(), c.ints);
      break;
    case onnx::TensorProto::INT32:
      // Widened to int64 here, so the node readers need not tell the two integer types apart.
      wrong_count = take_values<std::int32_t>(t, count, t.int32_data(), c.ints);
      break;
    default:
      return Failure{"has element type " + std::to_string(t.data_type()) +
                     " (only float32, int64 and int32 are supported)"};
  }
  if (wrong_count) return size_failure(*wrong_count);
  return c;
}

// Builds one ModelGraph from one parsed model. The node being read is kept in members, so the
// helpers that fetch inputs and attributes need only a position or a name, and work only while
// node_ is set. A failed step may leave graph_ half built; that does no harm because read() then
// returns the failure and not the graph.
class Reader {
 public:
  explicit Reader(const onnx::ModelProto& model) : model_(model) {}
  // To be called once: on success the graph is moved out of the reader.
  Expected<ModelGraph> read();

 private:
  // Ties the message to the current node. Before the first node and after the last, the index is
  // -1 and the operator name is empty, so the failure concerns the model as a whole.
  Failure refuse(const std::string& what) const {
    return model_failure(node_index_, node_op_, what);
  }

  Expected<Done> read_opset();
  Expected<Done> read_initialisers();
  Expected<Done> read_input();
  Expected<Done> read_node(const onnx::NodeProto& node);
  Expected<Done> read_output();
  void leave_out_unneeded();

  // The attributes of the node being read, each checked against the names it may have.
  const onnx::AttributeProto* attribute(const char* name) const;
  Expected<Done> expect_attributes(std::initializer_list<const char*> known) const;
  // The fallback is returned as given, without a check against `count`, so a caller whose fallback
  // has another length must test for the attribute itself, as max_pool() does.
  Expected<std::vector<std::int64_t>> ints(const char* name, std::vector<std::int64_t> fallback,
                                           std::size_t count) const;
  Expected<std::int64_t> integer(const char* name, std::int64_t fallback) const;
  Expected<std::string> text(const char* name, std::string fallback) const;

  // An input of the node: a map made earlier (its tensor index) or a known value.
  Expected<int> map(int input) const;
  // Points into constants_. Adding other entries does not move it, since an unordered_map keeps
  // its elements in place when it grows.
  Expected<const Constant*> constant(int input) const;
  bool is_map(int input) const;
  // ONNX marks an optional input that is left out by an empty name, or by ending the list early;
  // both count as absent here.
  bool has_input(int input) const {
    return input < node_->input_size() && !node_->input(input).empty();
  }

  // Defines the node's one output as a map [1, h, w, c] or as a known value.
  Expected<int> new_map(std::size_t h, std::size_t w, std::size_t c);
  Expected<Done> new_constant(Constant c);
  // Stamps the operator with the node it came from and appends it. Operators therefore stand in
  // the order of the nodes, which leave_out_unneeded() depends on.
  Expected<Done> add(Operator op, int output) {
    op.name = node_op_;
    op.index = node_index_;
    op.output = output;
    graph_.operators.push_back(std::move(op));
    return Done{};
  }
  int add_float_constant(std::vector<float> values, Shape shape);

  Expected<Done> conv();
  Expected<Done> unary(OperatorKind kind);
  Expected<Done> add_maps();
  Expected<Done> max_pool();
  Expected<Done> resize();
  Expected<Done> concat();
  Expected<Done> shape_of();
  Expected<Done> gather();
  Expected<Done> unsqueeze();
  Expected<Done> slice();
  Expected<Done> cast();
  Expected<Done> constant_node();

  // Held by reference, so the model must outlive the reader.
  const onnx::ModelProto& model_;
  ModelGraph graph_;
  // From a name in the file to an index into graph_.tensors. A name is in maps_ or in constants_
  // but not in both: read_input() passes over names of initialisers, and read_node() refuses an
  // output name already in use.
  std::unordered_map<std::string, int> maps_;
  std::unordered_map<std::string, Constant> constants_;
  // Null while the graph input and output are handled; new_map() uses this to decide whether it
  // has a name to register.
  const onnx::NodeProto* node_ = nullptr;
  // Set by read() before each call of read_node(), and put back to -1 by read_output().
  int node_index_ = -1;
  std::string node_op_;
};

// Scans the imports for the default domain, which may be written as an empty name or as "ai.onnx".
// The first such entry decides; imports of other domains are passed over here, and a node that
// uses one is refused in read_node().
Expected<Done> Reader::read_opset() {
  for (const onnx::OperatorSetIdProto& opset : model_.opset_import()) {
    if (opset.domain().empty() || opset.domain() == "ai.onnx") {
      // The node readers are written for these versions: for example, unsqueeze() expects its axes
      // as an attribute and slice() expects its bounds as inputs.
      if (opset.version() != 11 && opset.version() != 12) {
        return refuse("opset " + std::to_string(opset.version()) +
                      " is not supported (only 11 and 12)");
      }
      return Done{};
    }
  }
  return refuse("the model names no opset of the default domain");
}

// Must run before read_input(), which tells the real input from initialisers by looking in
// constants_.
Expected<Done> Reader::read_initialisers() {
  for (const onnx::TensorProto& t : model_.graph().initializer()) {
    auto c = constant_of(t);
    if (!c) return refuse("initialiser '" + t.name() + "' " + c.error());
    // emplace() does not replace an existing entry, so its flag reveals a repeated name.
    if (t.name().empty() || !constants_.emplace(t.name(), std::move(*c)).second) {
      return refuse("initialiser '" + t.name() + "' is named twice or not at all");
    }
  }
  return Done{};
}

// Finds the single input that is not an initialiser, checks its type and shape, and registers it
// as the first map.
Expected<Done> Reader::read_input() {
  const onnx::ValueInfoProto* input = nullptr;
  for (const onnx::ValueInfoProto& value : model_.graph().input()) {
    if (constants_.count(value.name()) != 0) continue;  // an initialiser listed as an input
    if (input) return refuse("the graph has more than one input");
    input = &value;
  }
  if (!input) return refuse("the graph has no input");
  const auto fails = [&] {
    return refuse("the graph input '" + input->name() +
                  "' must be float32 [1, 3, H, W] of a fixed size");
  };
  if (!input->type().has_tensor_type()) return fails();
  const onnx::TypeProto::Tensor& type = input->type().tensor_type();
  if (type.elem_type() != onnx::TensorProto::FLOAT || type.shape().dim_size() != 4) return fails();
  std::vector<std::int64_t> dims;
  for (const auto& d : type.shape().dim()) {
    // A dimension may be symbolic or left open in the file. Sizes are fixed while reading, since
    // the shapes of later maps and the results of Shape nodes follow from them, so each one must
    // be a number.
    if (!d.has_dim_value()) return fails();
    dims.push_back(d.dim_value());
  }
  // Compared as int64 before the narrowing casts below, so a huge or negative side in the file
  // cannot turn into a plausible small one.
  if (dims[0] != 1 || dims[1] != 3 || dims[2] < 1 || dims[3] < 1 ||
      dims[2] > static_cast<std::int64_t>(kMaxSide) ||
      dims[3] > static_cast<std::int64_t>(kMaxSide)) {
    return refuse("the graph input must be [1, 3, H, W] with sides of 1 to " +
                  std::to_string(kMaxSide) + ", not " + list_text(dims));
  }
  graph_.height = static_cast<int>(dims[2]);
  graph_.width = static_cast<int>(dims[3]);
  // The file's [1, 3, 480, 640] becomes the map [1, 480, 640, 3].
  auto index = new_map(static_cast<std::size_t>(dims[2]), static_cast<std::size_t>(dims[3]), 3);
  if (!index) return index.failure();
  // No node is current, so new_map() has neither named nor registered this tensor; both are done
  // here.
  graph_.tensors[static_cast<std::size_t>(*index)].name = input->name();
  maps_[input->name()] = *index;
  graph_.input = *index;
  return Done{};
}

// Adds a tensor without data and returns its index. While a node is current, the tensor also takes
// the name of the node's output and becomes visible to later nodes through maps_. Appending may
// move the other tensors, so references into graph_.tensors must not be held across this call.
Expected<int> Reader::new_map(std::size_t h, std::size_t w, std::size_t c) {
  // The single limits come first, so the product is formed only from bounded factors. A 4096 x
  // 4096 map may have 4 channels, exactly 2^26 floats, but not 5.
  if (h == 0 || w == 0 || c == 0 || h > kMaxSide || w > kMaxSide || c > kMaxChannels ||
      h * w * c > kMaxMapFloats) {
    return refuse("a map of " + std::to_string(c) + " x " + std::to_string(h) + " x " +
                  std::to_string(w) + " is empty or too large");
  }
  Tensor t;
  t.shape = {1, h, w, c};
  if (node_) t.name = node_->output(0);
  graph_.tensors.push_back(std::move(t));
  const int index = static_cast<int>(graph_.tensors.size() - 1);
  if (node_) maps_[node_->output(0)] = index;
  return index;
}

// Plain assignment is enough: read_node() has already made sure that the output name is new. No
// tensor and no operator is added, so a constant reaches the graph only if conv() copies it there
// or its values shape an operator.
Expected<Done> Reader::new_constant(Constant c) {
  constants_[node_->output(0)] = std::move(c);
  return Done{};
}

// Stores weights or bias as a tensor of the graph. It is not entered in maps_, so no node can
// refer to it by name.
int Reader::add_float_constant(std::vector<float> values, Shape shape) {
  Tensor t;
  t.shape = std::move(shape);
  t.constant = true;
  t.data = std::move(values);
  // Zeros are appended past the real values, so data.size() is larger than the product of the
  // shape whenever the slack is not zero. The number of values has to be taken from the shape.
  t.data.resize(t.data.size() + kConstantSlack, 0.0f);
  graph_.tensors.push_back(std::move(t));
  return static_cast<int>(graph_.tensors.size() - 1);
}

// Returns the first match, or null when the node lacks the attribute. Repeated names are ruled out
// beforehand, because the node readers start with expect_attributes().
const onnx::AttributeProto* Reader::attribute(const char* name) const {
  for (const onnx::AttributeProto& a : node_->attribute()) {
    if (a.name() == name) return &a;
  }
  return nullptr;
}

// An unknown attribute is an error and not ignored, since it could change what the operator
// computes. A node reader that learns a new attribute must also add its name to the list it passes
// here.
Expected<Done> Reader::expect_attributes(std::initializer_list<const char*> known) const {
  std::unordered_set<std::string> seen;
  for (const onnx::AttributeProto& a : node_->attribute()) {
    if (std::none_of(known.begin(), known.end(), [&](const char* k) { return a.name() == k; })) {
      return refuse("attribute '" + a.name() + "' is not supported");
    }
    if (!seen.insert(a.name()).second) return refuse("attribute '" + a.name() + "' is given twice");
  }
  return Done{};
}

Expected<std::vector<std::int64_t>> Reader::ints(const char* name,
                                                 std::vector<std::int64_t> fallback,
                                                 std::size_t count) const {
  const onnx::AttributeProto* a = attribute(name);
  if (!a) return fallback;
  // The type is checked first because the list of an attribute of another type would merely look
  // empty.
  if (a->type() != onnx::AttributeProto::INTS ||
      static_cast<std::size_t>(a->ints_size()) != count) {
    return refuse(std::string("attribute '") + name + "' must be " + std::to_string(count) +
                  " integers");
  }
  return std::vector<std::int64_t>(a->ints().begin(), a->ints().end());
}

Expected<std::int64_t> Reader::integer(const char* name, std::int64_t fallback) const {
  const onnx::AttributeProto* a = attribute(name);
  if (!a) return fallback;
  if (a->type() != onnx::AttributeProto::INT) {
    return refuse(std::string("attribute '") + name + "' must be an integer");
  }
  return a->i();
}

Expected<std::string> Reader::text(const char* name, std::string fallback) const {
  const onnx::AttributeProto* a = attribute(name);
  if (!a) return fallback;
  if (a->type() != onnx::AttributeProto::STRING) {
    return refuse(std::string("attribute '") + name + "' must be a string");
  }
  return a->s();
}

// False for a constant as well as for an absent input; used where an operator takes either kind,
// as Concat and Shape do.
bool Reader::is_map(int input) const {
  return input < node_->input_size() && maps_.count(node_->input(input)) != 0;
}

// Nodes are read in file order, so a name that only a later node produces is not found, and a
// graph that is not in dependency order is refused.
Expected<int> Reader::map(int input) const {
  if (!has_input(input)) return refuse("input " + std::to_string(input) + " is missing");
  const auto found = maps_.find(node_->input(input));
  if (found == maps_.end()) {
    return refuse("input '" + node_->input(input) + "' is not a map made by an earlier node");
  }
  return found->second;
}

// Unlike map(), this hands out a pointer to the value itself; callers that change it copy it
// first, because later nodes may read the same constant.
Expected<const Constant*> Reader::constant(int input) const {
  if (!has_input(input)) return refuse("input " + std::to_string(input) + " is missing");
  const auto found = constants_.find(node_->input(input));
  if (found == constants_.end()) {
    return refuse("input '" + node_->input(input) + "' is not a value known before the run");
  }
  return &found->second;
}

// The shape of a map as the file sees it, channels first.
std::vector<std::int64_t> nchw(const Shape& nhwc) {
  // The map [1, 320, 240, 16] is shown as [1, 16, 320, 240].
  return {static_cast<std::int64_t>(nhwc[0]), static_cast<std::int64_t>(nhwc[3]),
          static_cast<std::int64_t>(nhwc[1]), static_cast<std::int64_t>(nhwc[2])};
}

// Checks the node, turns the weights to the graph's layout and adds them and the bias as constant
// tensors before the output map. Weights and bias must be known while reading; only the data may
// be a map.
Expected<Done> Reader::conv() {
  if (auto ok =
          expect_attributes({"auto_pad", "dilations", "group", "kernel_shape", "pads", "strides"});
      !ok)
    return ok;
  if (node_->input_size() < 2 || node_->input_size() > 3) {
    return refuse("expected 2 or 3 inputs (data, weights, bias)");
  }
  auto x = map(0);
  if (!x) return x.failure();
  auto w = constant(1);
  if (!w) return w.failure();
  // A copy and not a reference: the tensors appended further down can move the vector's elements.
  const Shape in = graph_.tensors[static_cast<std::size_t>(*x)].shape;
  const Constant& weights = **w;
  if (!weights.is_float || weights.dims.size() != 4 || weights.dims[0] < 1 ||
      weights.dims[1] != static_cast<std::int64_t>(in[3]) || weights.dims[2] < 1 ||
      weights.dims[3] < 1) {
    return refuse("weights " + list_text(weights.dims) + " do not fit input " +
                  list_text(nchw(in)));
  }
  const auto out_c = static_cast<std::size_t>(weights.dims[0]);
  const auto kh = static_cast<std::size_t>(weights.dims[2]);
  const auto kw = static_cast<std::size_t>(weights.dims[3]);
  auto group = integer("group", 1);
  if (!group) return group.failure();
  if (*group != 1) return refuse("grouped convolution is not supported");
  auto auto_pad = text("auto_pad", "NOTSET");
  if (!auto_pad) return auto_pad.failure();
  if (*auto_pad != "NOTSET") return refuse("auto_pad " + *auto_pad + " is not supported");
  // With no attribute the fallback is the weights' own size, so the comparison below passes by
  // itself.
  auto kernel = ints("kernel_shape", {weights.dims[2], weights.dims[3]}, 2);
  if (!kernel) return kernel.failure();
  if ((*kernel)[0] != weights.dims[2] || (*kernel)[1] != weights.dims[3]) {
    return refuse("kernel_shape " + list_text(*kernel) + " disagrees with the weights " +
                  list_text(weights.dims));
  }
  auto strides = ints("strides", {1, 1}, 2);
  auto dilations = ints("dilations", {1, 1}, 2);
  auto pads = ints("pads", {0, 0, 0, 0}, 4);
  if (!strides) return strides.failure();
  if (!dilations) return dilations.failure();
  if (!pads) return pads.failure();
  // The limits keep the later casts to uint32 exact and the dilated kernel sizes small enough for
  // 64 bits.
  for (const std::int64_t v : *strides) {
    if (v < 1 || v > 64) return refuse("strides " + list_text(*strides) + " out of range");
  }
  for (const std::int64_t v : *dilations) {
    if (v < 1 || v > 64) return refuse("dilations " + list_text(*dilations) + " out of range");
  }
  // No padding (VALID), or the padding that keeps the size at stride 1 (SAME).
  const std::vector<std::int64_t>& p = *pads;
  // Pads are in the order top, left, bottom, right: all the begins, then all the ends.
  const bool none = std::all_of(p.begin(), p.end(), [](std::int64_t v) { return v == 0; });
  // The rows lost without padding at stride 1. Kernel 3 with dilation 2 loses 2 * (3 - 1) = 4, so
  // 2 are needed on each side. An odd loss, as with kernel 2, cannot be split evenly and does not
  // count as `same`.
  const std::int64_t keep_h = (*dilations)[0] * (weights.dims[2] - 1);
  const std::int64_t keep_w = (*dilations)[1] * (weights.dims[3] - 1);
  const bool same = (*strides)[0] == 1 && (*strides)[1] == 1 && keep_h % 2 == 0 &&
                    keep_w % 2 == 0 && p[0] == keep_h / 2 && p[2] == keep_h / 2 &&
                    p[1] == keep_w / 2 && p[3] == keep_w / 2;
  if (!none && !same) {
    return refuse("pads " + list_text(p) + " are neither none nor the padding that keeps the size");
  }
  Operator op;
  op.kind = OperatorKind::conv_2d;
  // A 1 x 1 kernel at stride 1 without pads meets both conditions; either choice then gives the
  // same output size.
  op.padding = same ? Padding::same : Padding::valid;
  op.stride_h = static_cast<std::uint32_t>((*strides)[0]);
  op.stride_w = static_cast<std::uint32_t>((*strides)[1]);
  op.dilation_h = static_cast<std::uint32_t>((*dilations)[0]);
  op.dilation_w = static_cast<std::uint32_t>((*dilations)[1]);
  // The span a dilated kernel covers: 3 taps at dilation 2 reach over (3 - 1) * 2 + 1 = 5 pixels.
  const std::size_t eff_h = (kh - 1) * op.dilation_h + 1, eff_w = (kw - 1) * op.dilation_w + 1;
  // The subtractions below are unsigned and would wrap to a huge size if the kernel were larger
  // than the input.
  if (!same && (in[1] < eff_h || in[2] < eff_w)) return refuse("a kernel larger than its input");
  // A side of 10 with a span of 3 and stride 2 gives (10 - 3) / 2 + 1 = 4; the division drops the
  // rest, so a last partial step produces no output.
  const std::size_t out_h = same ? in[1] : (in[1] - eff_h) / op.stride_h + 1;
  const std::size_t out_w = same ? in[2] : (in[2] - eff_w) / op.stride_w + 1;

  // Weights [O, I, kh, kw] to [O, kh, kw, I].
  const std::size_t in_c = in[3];
  std::vector<float> turned(weights.floats.size());
  for (std::size_t o = 0; o < out_c; ++o) {
    for (std::size_t i = 0; i < in_c; ++i) {
      for (std::size_t y = 0; y < kh; ++y) {
        for (std::size_t x2 = 0; x2 < kw; ++x2) {
          // With 3 input channels and a 3 x 3 kernel, the value for o = 0, i = 1, y = 0, x2 = 2
          // moves from position 11 to position 7. The input channel becomes the fastest index, as
          // in the maps.
          turned[((o * kh + y) * kw + x2) * in_c + i] =
              weights.floats[((o * in_c + i) * kh + y) * kw + x2];
        }
      }
    }
  }
  // Zeros stand in for an absent bias, so a conv_2d operator has three inputs in either case.
  std::vector<float> bias(out_c, 0.0f);
  if (has_input(2)) {
    auto b = constant(2);
    if (!b) return b.failure();
    // The braces make a list of one element, so the bias must be one-dimensional with one value
    // for each output channel.
    if (!(*b)->is_float || (*b)->dims != std::vector<std::int64_t>{weights.dims[0]}) {
      return refuse("bias " + list_text((*b)->dims) + " does not match the output channels");
    }
    bias = (*b)->floats;
  }
  // A braced list is evaluated from left to right: the weights are added to graph_.tensors before
  // the bias. The input order is data, weights, bias.
  op.inputs = {*x, add_float_constant(std::move(turned), {out_c, kh, kw, in_c}),
               add_float_constant(std::move(bias), {out_c})};
  auto out = new_map(out_h, out_w, out_c);
  if (!out) return out.failure();
  return add(std::move(op), *out);
}

// Serves operators that work value by value with no settings: the output has the input's shape,
// and only the kind differs.
Expected<Done> Reader::unary(OperatorKind kind) {
  if (auto ok = expect_attributes({}); !ok) return ok;
  if (node_->input_size() != 1) return refuse("expected one input");
  auto x = map(0);
  if (!x) return x.failure();
  const Shape shape = graph_.tensors[static_cast<std::size_t>(*x)].shape;
  auto out = new_map(shape[1], shape[2], shape[3]);
  if (!out) return out.failure();
  Operator op;
  op.kind = kind;
  op.inputs = {*x};
  return add(std::move(op), *out);
}

// Both operands must be maps of the same shape. ONNX would also stretch a smaller operand to fit;
// here that is refused, as is adding a constant.
Expected<Done> Reader::add_maps() {
  if (auto ok = expect_attributes({}); !ok) return ok;
  if (node_->input_size() != 2) return refuse("expected two inputs");
  auto a = map(0);
  auto b = map(1);
  if (!a) return a.failure();
  if (!b) return b.failure();
  const Shape shape = graph_.tensors[static_cast<std::size_t>(*a)].shape;
  if (graph_.tensors[static_cast<std::size_t>(*b)].shape != shape) {
    return refuse("only maps of one shape are added");
  }
  auto out = new_map(shape[1], shape[2], shape[3]);
  if (!out) return out.failure();
  Operator op;
  op.kind = OperatorKind::add;
  op.inputs = {*a, *b};
  return add(std::move(op), *out);
}

// Accepts windows without padding or dilation. Attributes are read first and judged afterwards, so
// their failures can be returned from one place.
Expected<Done> Reader::max_pool() {
  if (auto ok = expect_attributes({"auto_pad", "ceil_mode", "dilations", "kernel_shape", "pads",
                                   "storage_order", "strides"});
      !ok)
    return ok;
  if (node_->input_size() != 1) return refuse("expected one input");
  auto x = map(0);
  if (!x) return x.failure();
  const Shape in = graph_.tensors[static_cast<std::size_t>(*x)].shape;
  auto auto_pad = text("auto_pad", "NOTSET");
  auto ceil_mode = integer("ceil_mode", 0);
  auto storage = integer("storage_order", 0);
  // The empty fallback is not a usable size; the check for the attribute's presence below must
  // stay ahead of the reads of k[0] and k[1].
  auto kernel = ints("kernel_shape", {}, 2);
  auto strides = ints("strides", {1, 1}, 2);
  auto dilations = ints("dilations", {1, 1}, 2);
  auto pads = ints("pads", {0, 0, 0, 0}, 4);
  // The results have different value types but share one failure type, so pointers to their
  // failures fit in one list. The first that is not null is returned.
  for (const auto* failed :
       {auto_pad ? nullptr : &auto_pad.failure(), ceil_mode ? nullptr : &ceil_mode.failure(),
        storage ? nullptr : &storage.failure(), kernel ? nullptr : &kernel.failure(),
        strides ? nullptr : &strides.failure(), dilations ? nullptr : &dilations.failure(),
        pads ? nullptr : &pads.failure()}) {
    if (failed) return *failed;
  }
  if (!attribute("kernel_shape")) return refuse("kernel_shape is missing");
  if (*auto_pad != "NOTSET") return refuse("auto_pad " + *auto_pad + " is not supported");
  if (*ceil_mode != 0 && *ceil_mode != 1) return refuse("ceil_mode must be 0 or 1");
  if (*storage != 0) return refuse("storage_order must be 0");
  if (*dilations != std::vector<std::int64_t>{1, 1}) return refuse("dilations must be 1");
  if (*pads != std::vector<std::int64_t>{0, 0, 0, 0}) return refuse("pads must be 0");
  const std::vector<std::int64_t>& k = *kernel;
  const std::vector<std::int64_t>& s = *strides;
  if (k[0] < 1 || k[1] < 1 || k[0] > 64 || k[1] > 64 || s[0] < 1 || s[1] < 1 || s[0] > 64 ||
      s[1] > 64) {
    return refuse("kernel_shape " + list_text(k) + " or strides " + list_text(s) + " out of range");
  }
  std::size_t out[2];
  for (int axis = 0; axis < 2; ++axis) {
    // Axis 0 is the height and axis 1 the width; the + 1 skips the batch dimension of [1, h, w,
    // c].
    const std::size_t size = in[static_cast<std::size_t>(axis) + 1];
    const auto kernel_size = static_cast<std::size_t>(k[static_cast<std::size_t>(axis)]);
    const auto stride = static_cast<std::size_t>(s[static_cast<std::size_t>(axis)]);
    if (size < kernel_size) return refuse("a window larger than its input");
    // A side of 11 with window 3 and stride 2 gives 5 with no remainder, so ceil_mode changes
    // nothing and is accepted. A side of 10 gives 4 with remainder 1, which ceil_mode would round
    // up to 5.
    out[axis] = (size - kernel_size) / stride + 1;
    // ceil_mode adds a last, partial window where the windows do not end with the input.
    if (*ceil_mode == 1 && (size - kernel_size) % stride != 0) {
      return refuse("ceil_mode adds a partial window to a side of " + std::to_string(size) +
                    " (not supported)");
    }
  }
  Operator op;
  op.kind = OperatorKind::max_pool_2d;
  op.inputs = {*x};
  op.filter_h = static_cast<std::uint32_t>(k[0]);
  op.filter_w = static_cast<std::uint32_t>(k[1]);
  op.stride_h = static_cast<std::uint32_t>(s[0]);
  op.stride_w = static_cast<std::uint32_t>(s[1]);
  op.padding = Padding::valid;
  // Pooling leaves the channels as they are.
  auto output = new_map(out[0], out[1], in[3]);
  if (!output) return output.failure();
  return add(std::move(op), *output);
}

// Works out a fixed output size, either from sizes or from scales, and adds a bilinear resize to
// it. The scales themselves are not passed on; the operator carries only the output height and
// width.
Expected<Done> Reader::resize() {
  if (auto ok =
          expect_attributes({"coordinate_transformation_mode", "cubic_coeff_a", "exclude_outside",
                             "extrapolation_value", "mode", "nearest_mode"});
      !ok)
    return ok;
  if (node_->input_size() < 3 || node_->input_size() > 4) {
    return refuse("expected 3 or 4 inputs (data, roi, scales, sizes)");
  }
  auto x = map(0);
  if (!x) return x.failure();
  const Shape in = graph_.tensors[static_cast<std::size_t>(*x)].shape;
  auto mode = text("mode", "nearest");
  auto coordinates = text("coordinate_transformation_mode", "half_pixel");
  auto exclude = integer("exclude_outside", 0);
  if (!mode) return mode.failure();
  if (!coordinates) return coordinates.failure();
  if (!exclude) return exclude.failure();
  if (*mode != "linear") return refuse("mode " + *mode + " is not supported (only linear)");
  // Both put samples at pixel centres; they differ only for an output of one pixel.
  if (*coordinates != "pytorch_half_pixel" && *coordinates != "half_pixel") {
    return refuse("coordinate_transformation_mode " + *coordinates + " is not supported");
  }
  if (*exclude != 0) return refuse("exclude_outside must be 0");
  // The region of interest matters only to a cropping mode that is not accepted, so its values go
  // unused; it still has to be a constant.
  if (has_input(1)) {
    if (auto roi = constant(1); !roi) return roi.failure();
  }
  std::int64_t out_h = 0, out_w = 0;
  const bool by_size = has_input(3);
  if (by_size) {
    auto sizes = constant(3);
    if (!sizes) return sizes.failure();
    const Constant& c = **sizes;
    // Batch and channels must stay as they are; only the two sides may change. The sides
    // themselves are checked further down, together with those that come from scales.
    if (c.is_float || c.ints.size() != 4 || c.ints[0] != 1 ||
        c.ints[1] != static_cast<std::int64_t>(in[3])) {
      return refuse("sizes " + list_text(c.ints) + " must be [1, C, H, W] of the input's C");
    }
    out_h = c.ints[2];
    out_w = c.ints[3];
  }
  // Read even when sizes are given. The input must then still be named and be a constant without
  // values; four factors next to sizes would leave it open which of them counts.
  auto scales = constant(2);
  if (!scales) return scales.failure();
  const Constant& sc = **scales;
  if (by_size) {
    if (sc.count() != 0) return refuse("both scales and sizes are given");
  } else {
    // Written as negated ranges so that a NaN factor, for which both comparisons are false, is
    // refused too. The upper bound also keeps the products below within 4096 * 64, well inside
    // int64.
    if (!sc.is_float || sc.floats.size() != 4 || sc.floats[0] != 1.0f || sc.floats[1] != 1.0f ||
        !(sc.floats[2] > 0.0f && sc.floats[2] <= 64.0f) ||
        !(sc.floats[3] > 0.0f && sc.floats[3] <= 64.0f)) {
      return refuse("scales must be [1, 1, h, w] with factors up to 64");
    }
    // The cast drops the fraction, as the size rule of ONNX does: a side of 45 with factor 1.5
    // gives 67.5 and so 67.
    out_h = static_cast<std::int64_t>(static_cast<float>(in[1]) * sc.floats[2]);
    out_w = static_cast<std::int64_t>(static_cast<float>(in[2]) * sc.floats[3]);
  }
  // The lower bound of 2 shuts out the one-pixel output, the case where the two accepted
  // coordinate modes disagree. The upper bound is tested before the casts to uint32, since sizes
  // can hold arbitrary int64 values.
  if (out_h < 2 || out_w < 2 || out_h > static_cast<std::int64_t>(kMaxSide) ||
      out_w > static_cast<std::int64_t>(kMaxSide)) {
    return refuse("an output of " + std::to_string(out_h) + " x " + std::to_string(out_w) +
                  " is not supported (sides of 2 to " + std::to_string(kMaxSide) + ")");
  }
  Operator op;
  op.kind = OperatorKind::resize_bilinear;
  op.inputs = {*x};
  op.out_height = static_cast<std::uint32_t>(out_h);
  op.out_width = static_cast<std::uint32_t>(out_w);
  auto output = new_map(static_cast<std::size_t>(out_h), static_cast<std::size_t>(out_w), in[3]);
  if (!output) return output.failure();
  return add(std::move(op), *output);
}

// Joins either maps, which adds an operator, or integer lists, which are joined at once. The first
// input decides, and a mixture fails when map() or constant() meets an input of the other kind.
Expected<Done> Reader::concat() {
  if (auto ok = expect_attributes({"axis"}); !ok) return ok;
  if (node_->input_size() < 1) return refuse("expected inputs");
  const onnx::AttributeProto* a = attribute("axis");
  if (!a || a->type() != onnx::AttributeProto::INT) return refuse("axis must be an integer");
  const std::int64_t axis = a->i();
  if (is_map(0)) {
    // The axis refers to the file's [N, C, H, W], where 1 and -3 are both the channels. In the
    // stored layout that is the last dimension.
    if (axis != 1 && axis != -3) return refuse("maps are joined along the channels only");
    Operator op;
    op.kind = OperatorKind::concatenate;
    std::size_t channels = 0;
    Shape first;
    for (int i = 0; i < node_->input_size(); ++i) {
      auto x = map(i);
      if (!x) return x.failure();
      // A reference will do here, because no tensor is added until the loop is over.
      const Shape& shape = graph_.tensors[static_cast<std::size_t>(*x)].shape;
      // An empty shape marks that no input has been seen yet; a map's shape has four entries.
      if (first.empty()) first = shape;
      if (shape[1] != first[1] || shape[2] != first[2]) {
        return refuse("maps of different sizes are joined");
      }
      channels += shape[3];
      op.inputs.push_back(*x);
    }
    if (op.inputs.size() < 2) return refuse("a join of one map");
    auto out = new_map(first[1], first[2], channels);
    if (!out) return out.failure();
    return add(std::move(op), *out);
  }
  // For lists of one dimension, 0 and -1 name the same axis.
  if (axis != 0 && axis != -1) return refuse("known values are joined along axis 0 only");
  Constant joined;
  joined.dims = {0};
  for (int i = 0; i < node_->input_size(); ++i) {
    auto c = constant(i);
    if (!c) return c.failure();
    if ((*c)->is_float || (*c)->dims.size() != 1) return refuse("only integer lists are joined");
    // Typically this puts together the sizes for a Resize: [1, 16] and [480, 640] become [1, 16,
    // 480, 640] with dims {4}. A scalar is refused above and needs an Unsqueeze first.
    joined.ints.insert(joined.ints.end(), (*c)->ints.begin(), (*c)->ints.end());
  }
  joined.dims[0] = static_cast<std::int64_t>(joined.ints.size());
  return new_constant(std::move(joined));
}

// The source of size arithmetic: a map's shape is known although its contents are not, so the
// result is a constant. It is given channels first, because the indices of later Gather and Slice
// nodes count in the file's layout.
Expected<Done> Reader::shape_of() {
  if (auto ok = expect_attributes({}); !ok) return ok;
  if (node_->input_size() != 1) return refuse("expected one input");
  Constant c;
  if (is_map(0)) {
    c.ints = nchw(graph_.tensors[static_cast<std::size_t>(*map(0))].shape);
  } else {
    auto known = constant(0);
    if (!known) return known.failure();
    // A scalar has no dimensions, which gives an empty list with dims {0}.
    c.ints = (*known)->dims;
  }
  c.dims = {static_cast<std::int64_t>(c.ints.size())};
  return new_constant(std::move(c));
}

// Picks entries from an integer list, usually one side out of a shape.
Expected<Done> Reader::gather() {
  if (auto ok = expect_attributes({"axis"}); !ok) return ok;
  if (node_->input_size() != 2) return refuse("expected two inputs");
  auto axis = integer("axis", 0);
  if (!axis) return axis.failure();
  auto data = constant(0);
  auto indices = constant(1);
  if (!data) return data.failure();
  if (!indices) return indices.failure();
  const Constant& d = **data;
  const Constant& i = **indices;
  if (d.is_float || d.dims.size() != 1 || (*axis != 0 && *axis != -1) || i.is_float ||
      i.dims.size() > 1) {
    return refuse("only an integer list indexed by integers is gathered");
  }
  Constant c;
  // The result takes the shape of the indices. From [1, 16, 480, 640] a scalar index 2 gives the
  // scalar 480, while the list [2] gives a list of one.
  c.dims = i.dims;
  const auto size = static_cast<std::int64_t>(d.ints.size());
  for (std::int64_t index : i.ints) {
    if (index < -size || index >= size) {
      return refuse("index " + std::to_string(index) + " out of " + list_text(d.ints));
    }
    // Negative indices count from the end: in a list of 4, -1 becomes 3. The range check above
    // comes first, so the sum lies between 0 and size - 1.
    if (index < 0) index += size;
    c.ints.push_back(d.ints[static_cast<std::size_t>(index)]);
  }
  return new_constant(std::move(c));
}

// Inserts dimensions of 1 into a constant. The values and their order stay as they are; only dims
// changes, most often to turn a scalar into a list that concat() accepts.
Expected<Done> Reader::unsqueeze() {
  if (auto ok = expect_attributes({"axes"}); !ok) return ok;
  if (node_->input_size() != 1) return refuse("expected one input");
  auto data = constant(0);
  if (!data) return data.failure();
  const onnx::AttributeProto* a = attribute("axes");
  if (!a || a->type() != onnx::AttributeProto::INTS || a->ints_size() < 1) {
    return refuse("axes must be a list of integers");
  }
  // A copy, as the input stays known under its own name.
  Constant c = **data;
  // Axes refer to the shape after the insertion, so negative ones are resolved against the
  // enlarged rank.
  const auto rank =
      static_cast<std::int64_t>(c.dims.size() + static_cast<std::size_t>(a->ints_size()));
  if (rank > static_cast<std::int64_t>(kMaxDims)) return refuse("too many dimensions");
  std::vector<std::int64_t> axes;
  for (std::int64_t axis : a->ints()) {
    if (axis < -rank || axis >= rank)
      return refuse("axis " + std::to_string(axis) + " out of range");
    axes.push_back(axis < 0 ? axis + rank : axis);
  }
  // In rising order each insertion lands at its final place. A scalar with axes [1, 0] grows to
  // {1} and then {1, 1}; taken unsorted, the first insertion would point past the end of the empty
  // list. Sorting also brings equal axes together for the next check.
  std::sort(axes.begin(), axes.end());
  if (std::adjacent_find(axes.begin(), axes.end()) != axes.end()) return refuse("an axis twice");
  for (const std::int64_t axis : axes) {
    c.dims.insert(c.dims.begin() + axis, 1);
  }
  return new_constant(std::move(c));
}

// Cuts a contiguous piece out of an integer list, with bounds that must themselves be constants.
// Without axes the list's only axis is meant, and without steps the step is 1.
Expected<Done> Reader::slice() {
  if (auto ok = expect_attributes({}); !ok) return ok;
  if (node_->input_size() < 3 || node_->input_size() > 5) {
    return refuse("expected 3 to 5 inputs (data, starts, ends, axes, steps)");
  }
  auto data = constant(0);
  if (!data) return data.failure();
  const Constant& d = **data;
  if (d.is_float || d.dims.size() != 1) return refuse("only an integer list is sliced");
  std::int64_t bounds[2];
  for (int i = 1; i <= 2; ++i) {
    auto c = constant(i);
    if (!c) return c.failure();
    if ((*c)->is_float || (*c)->ints.size() != 1)
      return refuse("starts and ends must be one integer");
    bounds[i - 1] = (*c)->ints[0];
  }
  if (has_input(3)) {
    auto axes = constant(3);
    if (!axes) return axes.failure();
    // Either spelling of the only axis is accepted, 0 or -1.
    if ((*axes)->is_float || (*axes)->ints.size() != 1 ||
        ((*axes)->ints[0] != 0 && (*axes)->ints[0] != -1)) {
      return refuse("axes must be [0]");
    }
  }
  if (has_input(4)) {
    auto steps = constant(4);
    if (!steps) return steps.failure();
    if ((*steps)->is_float || (*steps)->ints != std::vector<std::int64_t>{1}) {
      return refuse("steps must be [1]");
    }
  }
  const auto size = static_cast<std::int64_t>(d.ints.size());
  const auto clamp = [size](std::int64_t v) {
    // Negative bounds count from the end, and what still falls outside is moved to the nearest
    // edge. In a list of 4, a start of -2 becomes 2, and an end given as the largest int64, a
    // common way to write "to the end", becomes 4.
    if (v < 0) v += size;
    return std::clamp<std::int64_t>(v, 0, size);
  };
  const std::int64_t begin = clamp(bounds[0]);
  // An end before the start gives an empty list; without the maximum the iterators below would run
  // backwards.
  const std::int64_t end = std::max(begin, clamp(bounds[1]));
  Constant c;
  c.ints.assign(d.ints.begin() + begin, d.ints.begin() + end);
  c.dims = {end - begin};
  return new_constant(std::move(c));
}

// Converts a constant between float and integer form, keeping its dims. Maps cannot be cast.
Expected<Done> Reader::cast() {
  if (auto ok = expect_attributes({"to"}); !ok) return ok;
  if (node_->input_size() != 1) return refuse("expected one input");
  auto data = constant(0);
  if (!data) return data.failure();
  // The fallback matches none of the accepted types, so a node without the attribute ends in the
  // refusal at the bottom.
  auto to = integer("to", -1);
  if (!to) return to.failure();
  Constant c = **data;
  // Both integer types lead to the same result, because Constant keeps integers as int64; an
  // integer constant passes through unchanged.
  if (*to == onnx::TensorProto::INT64 || *to == onnx::TensorProto::INT32) {
    if (c.is_float) {
      for (const float v : c.floats) {
        // Converting a float outside int64's range is undefined, and the limit lies a little below
        // 2^63, about 9.22e18. NaN fails both comparisons and is refused too.
        if (!(v > -9.0e18f && v < 9.0e18f)) return refuse("a value out of the integers' range");
        // The fraction is dropped toward zero: 2.7 becomes 2 and -2.7 becomes -2.
        c.ints.push_back(static_cast<std::int64_t>(v));
      }
      c.floats.clear();
      c.is_float = false;
    }
  } else if (*to == onnx::TensorProto::FLOAT) {
    if (!c.is_float) {
      // Floats hold integers exactly up to 2^24; beyond that a value may be rounded, as 16777217
      // becomes 16777216.
      for (const std::int64_t v : c.ints) c.floats.push_back(static_cast<float>(v));
      c.ints.clear();
      c.is_float = true;
    }
  } else {
    return refuse("a cast to type " + std::to_string(*to) + " is not supported");
  }
  return new_constant(std::move(c));
}

// Takes the tensor form of Constant only; the other attributes that can carry its value are
// refused by the list of known names. The tensor goes through constant_of(), so the limits for
// initialisers hold here as well.
Expected<Done> Reader::constant_node() {
  if (auto ok = expect_attributes({"value"}); !ok) return ok;
  const onnx::AttributeProto* a = attribute("value");
  if (!a || a->type() != onnx::AttributeProto::TENSOR) return refuse("value must be a tensor");
  auto c = constant_of(a->t());
  if (!c) return refuse("value " + c.error());
  return new_constant(std::move(*c));
}

// Makes the node current, checks what holds for all operators, and passes it on by its operator
// name. The reader it calls must define the output, through new_map() or new_constant(), for later
// nodes to find it.
Expected<Done> Reader::read_node(const onnx::NodeProto& node) {
  // Set before the first check, so that failures below carry this node's operator name.
  node_ = &node;
  node_op_ = node.op_type();
  if (!node.domain().empty() && node.domain() != "ai.onnx") {
    return refuse("the domain '" + node.domain() + "' is not supported");
  }
  // The readers that follow use output(0) without a check of their own. Optional second outputs,
  // such as the indices of MaxPool, are refused with this.
  if (node.output_size() != 1 || node.output(0).empty()) return refuse("expected one output");
  const std::string& out = node.output(0);
  // Keeps a name from changing its meaning midway or from standing in both tables; new_constant()
  // would otherwise overwrite the older value.
  if (maps_.count(out) != 0 || constants_.count(out) != 0) {
    return refuse("output '" + out + "' is written twice");
  }
  const std::string& op = node.op_type();
  if (op == "Conv") return conv();
  if (op == "Relu") return unary(OperatorKind::relu);
  if (op == "Sigmoid") return unary(OperatorKind::logistic);
  if (op == "Add") return add_maps();
  if (op == "MaxPool") return max_pool();
  if (op == "Resize") return resize();
  if (op == "Concat") return concat();
  if (op == "Shape") return shape_of();
  if (op == "Gather") return gather();
  if (op == "Unsqueeze") return unsqueeze();
  if (op == "Slice") return slice();
  if (op == "Cast") return cast();
  if (op == "Constant") return constant_node();
  return refuse("the operator is not supported");
}

// Accepts the first graph output if it is a map of one channel with the sides of the input.
// Further outputs are not looked at, and operators that serve only them are dropped later.
Expected<Done> Reader::read_output() {
  // Back to the state before the nodes, so that failures here are not blamed on the last node.
  node_ = nullptr;
  node_index_ = -1;
  node_op_.clear();
  if (model_.graph().output_size() < 1) return refuse("the graph has no output");
  const std::string& name = model_.graph().output(0).name();
  const auto found = maps_.find(name);
  if (found == maps_.end()) return refuse("the graph output '" + name + "' is not a map");
  const Shape& shape = graph_.tensors[static_cast<std::size_t>(found->second)].shape;
  const Shape expected{1, static_cast<std::size_t>(graph_.height),
                       static_cast<std::size_t>(graph_.width), 1};
  if (shape != expected) {
    return refuse("the graph output must be [1, 1, H, W] like the input, not " +
                  list_text(nchw(shape)));
  }
  graph_.output = found->second;
  // When the output comes straight from a Sigmoid, the map it was computed from is recorded as
  // well. Otherwise graph_.logits is left at its initial value.
  for (const Operator& op : graph_.operators) {
    if (op.output == graph_.output && op.kind == OperatorKind::logistic)
      graph_.logits = op.inputs[0];
  }
  return Done{};
}

// Only the operators the output needs, in their order.
void Reader::leave_out_unneeded() {
  // Walks the operators backwards from the output. An operator stands after those that make its
  // inputs, so by the time it is reached, all its users have been seen and one pass is enough.
  // With A = Conv, B = Relu(A), out = Sigmoid(A), the Sigmoid marks A, the Relu is skipped because
  // nothing marked B, and the Conv is kept.
  std::vector<bool> needed(graph_.tensors.size(), false);
  needed[static_cast<std::size_t>(graph_.output)] = true;
  std::vector<bool> keep(graph_.operators.size(), false);
  for (std::size_t i = graph_.operators.size(); i-- > 0;) {
    const Operator& op = graph_.operators[i];
    if (!needed[static_cast<std::size_t>(op.output)]) continue;
    keep[i] = true;
    for (const int in : op.inputs) needed[static_cast<std::size_t>(in)] = true;
  }
  // Only operators are removed. The tensors of dropped ones stay in the list, because taking them
  // out would shift the indices held by the rest.
  std::vector<Operator> kept;
  for (std::size_t i = 0; i < graph_.operators.size(); ++i) {
    if (keep[i]) kept.push_back(std::move(graph_.operators[i]));
  }
  graph_.operators = std::move(kept);
}

// Runs the steps in the one order that works: initialisers are needed to recognise the input, the
// input and the constants to read the nodes, all nodes to find the output, and the output to drop
// what it does not need. The first failure ends the read.
Expected<ModelGraph> Reader::read() {
  if (!model_.has_graph()) return refuse("the model has no graph");
  // These two settings are the same for all models read here; nothing in the file influences them.
  graph_.convolutions_on_host = false;
  graph_.winograd_convolutions = true;
  if (auto ok = read_opset(); !ok) return ok.failure();
  if (auto ok = read_initialisers(); !ok) return ok.failure();
  if (auto ok = read_input(); !ok) return ok.failure();
  for (int i = 0; i < model_.graph().node_size(); ++i) {
    node_index_ = i;
    if (auto ok = read_node(model_.graph().node(i)); !ok) return ok.failure();
  }
  if (auto ok = read_output(); !ok) return ok.failure();
  leave_out_unneeded();
  // A member is not moved by a plain return, so the move is spelled out to avoid copying the
  // weights.
  return std::move(graph_);
}

}  // namespace

// The bytes are only read, and only during this call.
Expected<ModelGraph> read_onnx_model(std::span<const std::uint8_t> model) {
  // The parser takes its length as an int, so a larger size would be cut by the cast below.
  if (model.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return model_failure(-1, {}, "the file is too large");
  }
  // On an arena: the messages of a model's thousand nodes in a few blocks, not in tens of
  // thousands of allocations of their own.
  google::protobuf::Arena arena;
  // The arena owns the message and frees it at the end of the function; it must not be deleted
  // here.
  auto* proto = google::protobuf::Arena::CreateMessage<onnx::ModelProto>(&arena);
  // This tells only whether the bytes form the protobuf message. Whether the message describes a
  // usable model is left to Reader.
  if (!proto->ParseFromArray(model.data(), static_cast<int>(model.size()))) {
    return model_failure(-1, {}, "not an ONNX model (the protobuf cannot be parsed)");
  }
  // The reader refers to the message on the arena, which lives until read() has returned.
  return Reader(*proto).read();
}

}  // namespace platform::segmentation
