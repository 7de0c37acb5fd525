// Feeds arbitrary bytes to the model loader: it must refuse them or build a network,
// never read outside the buffer.

#include <cstddef>
#include <cstdint>

#include "platform/segmentation/network.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto network = platform::segmentation::Network::load({data, size}, 1);
  if (network) (void)(*network)->run();
  return 0;
}
