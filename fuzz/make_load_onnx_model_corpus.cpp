// Writes the seed corpus of the ONNX model fuzzer into the folder given: the small model of
// the reader's tests, and variants with each kind of value the reader folds or checks. The
// embedded U-2-Netp is seeded by scripts/fuzz from the pinned file.

#include <iostream>
#include <string>
#include <vector>

#include "fuzz/seed_folder.h"
#include "testing/tiny_onnx_model.h"

namespace {

namespace tiny = testing_support::tiny_onnx;

bool write(const std::string& path, const onnx::ModelProto& model) {
  const std::vector<std::uint8_t> bytes = tiny::bytes_of(model);
  return fuzz_seeds::write(path, bytes.data(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = fuzz_seeds::folder_of(argc, argv);
  if (folder.empty()) return 2;
  bool ok = write(folder + "/small.onnx", tiny::small_model());
  // The weights as typed floats rather than raw bytes.
  onnx::ModelProto typed = tiny::small_model();
  for (onnx::TensorProto& t : *typed.mutable_graph()->mutable_initializer()) {
    const std::string raw = t.raw_data();
    t.clear_raw_data();
    for (std::size_t i = 0; i + 4 <= raw.size(); i += 4) {
      float v;
      raw.copy(reinterpret_cast<char*>(&v), 4, i);
      t.add_float_data(v);
    }
  }
  ok = write(folder + "/typed_floats.onnx", typed) && ok;
  // Resized by scales rather than sizes.
  onnx::ModelProto scaled = tiny::small_model();
  for (onnx::NodeProto& n : *scaled.mutable_graph()->mutable_node()) {
    if (n.op_type() == "Resize") {
      n.mutable_input()->RemoveLast();
      n.set_input(2, "scales2");
    }
  }
  tiny::constant(*scaled.mutable_graph(), "scales2", tiny::floats("", {4}, {1, 1, 2, 2}));
  // The constant must come before its reader: move it to the front.
  auto* nodes = scaled.mutable_graph()->mutable_node();
  for (int i = nodes->size() - 1; i > 0; --i) nodes->SwapElements(i, i - 1);
  ok = write(folder + "/scales.onnx", scaled) && ok;
  if (!ok) {
    std::cerr << "cannot write the corpus to " << folder << "\n";
    return 1;
  }
  return 0;
}
