// Writes the seed corpus of the model fuzzer into the folder given: the tiny models of
// the operator tests. The embedded model is seeded by scripts/fuzz from the pinned package,
// so that it is not kept twice in the repository.

#include <string>
#include <utility>
#include <vector>

#include "fuzz/seed_folder.h"
#include "testing/tiny_models.h"

namespace {

namespace tiny = testing_support::tiny;
using A = tiny::tfl::ActivationFunctionType;

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = fuzz_seeds::folder_of(argc, argv);
  if (folder.empty()) return 2;
  const std::vector<std::pair<std::string, tiny::Model>> models = {
      {"conv", tiny::conv_model(A::NONE, 0.25f)},
      {"conv-relu", tiny::conv_model(A::RELU, 0.25f)},
      {"conv-relu-n1-to-1", tiny::conv_model(A::RELU_N1_TO_1, 0.25f)},
      {"conv-relu6", tiny::conv_model(A::RELU6, 0.25f)},
      {"conv-no-bias", tiny::conv_model(A::NONE, std::nullopt)},
      {"depthwise-no-bias", tiny::depthwise_model()},
      {"resize-half-pixel", tiny::resize_model(false, true)},
      {"resize-legacy", tiny::resize_model(false, false)},
      {"resize-align-corners", tiny::resize_model(true, false)},
      {"transpose-same", tiny::transpose_conv_model(1)},
      {"transpose-valid", tiny::transpose_conv_model(2)},
      {"no-operator-codes", tiny::model_without_operator_codes()},
      {"half-weights", tiny::half_weights_model()},
  };
  for (const auto& [name, model] : models) {
    const std::vector<std::uint8_t> bytes = tiny::build(model);
    if (!fuzz_seeds::write(folder + "/" + name + ".tflite", bytes.data(), bytes.size())) return 1;
  }
  return 0;
}
