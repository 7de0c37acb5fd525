// Feeds arbitrary bytes to the ONNX reader: it must refuse them or build a network that
// runs, never read outside the buffer or crash. Seeds: fuzz/corpus/load_onnx_model (the
// small model of the reader's tests and variants of it) and, from scripts/fuzz, the
// embedded U-2-Netp; crashers found are kept in fuzz/regressions/load_onnx_model.

#include <cstddef>
#include <cstdint>
#include <new>

#include "platform/segmentation/network.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Memory that cannot be had is reported above the network, by the segmenter.
  try {
    const auto network = platform::segmentation::Network::load_onnx({data, size});
    // A pass of a model the size of U-2-Netp takes a quarter of a second: only small ones
    // run, so that the fuzzer tries many inputs.
    if (network && (*network)->height() * (*network)->width() <= 64 * 64) (void)(*network)->run();
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
