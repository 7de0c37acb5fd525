// Feeds arbitrary bytes to the model loader: it must refuse them or build a network that
// runs, never read outside the buffer. Seeds: fuzz/corpus/load_model (tiny models of
// the operator tests and the embedded model); crashers found are kept in
// fuzz/regressions/load_model.

#include <cstddef>
#include <cstdint>
#include <new>

#include "platform/segmentation/network.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Memory that cannot be had is reported above the network, by the segmenter.
  try {
    const auto network = platform::segmentation::Network::load({data, size});
    if (network) (void)(*network)->run();
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
