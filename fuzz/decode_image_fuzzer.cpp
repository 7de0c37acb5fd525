// Feeds arbitrary bytes to the image decoder as the content of a file.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/image/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create("image", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, data, size) == static_cast<ssize_t>(size)) {
    const auto image =
        platform::image::decode_first_image("/proc/self/fd/" + std::to_string(fd), 64);
    if (image && image->working.pixels.size() !=
                     static_cast<std::size_t>(image->working.width) * image->working.height * 3) {
      __builtin_trap();
    }
  }
  close(fd);
  return 0;
}
