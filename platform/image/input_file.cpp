/*
 * Opens image files for the decoders and tells their format from their first bytes. Lack of
 * descriptors or memory is kept apart from a file that is no use, so callers can tell a passing
 * failure from a final answer.
 */
#include "platform/image/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/handles.h"

namespace platform::image {

bool is_shortage_errno(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

Expected<std::optional<UniqueFile>> open_regular_file(const std::string& path) {
  const auto shortage_or_nothing = [](int error) -> Expected<std::optional<UniqueFile>> {
    if (is_shortage_errno(error)) return Failure{std::system_category().message(error)};
    return std::optional<UniqueFile>();
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return shortage_or_nothing(errno);
  struct stat status {};
  // Checking the open descriptor rather than the path makes the answer hold for the very file that
  // will be read.
  if (::fstat(fd.get(), &status) != 0) return shortage_or_nothing(errno);
  if (!S_ISREG(status.st_mode)) return std::optional<UniqueFile>();
  // O_NONBLOCK means nothing to a regular file, so the descriptor reads as usual.
  UniqueFile file(::fdopen(fd.get(), "rb"));
  if (!file) return Failure{std::system_category().message(ENOMEM)};
  // The stream now owns the descriptor; without the release both owners would close it. Until
  // here, each early return closes it through `fd`.
  fd.release();
  return std::optional<UniqueFile>(std::move(file));
}

ImageFormat sniff_format(std::FILE* file) {
  static constexpr std::array<unsigned char, 8> kPngSignature = {0x89, 'P',  'N',  'G',
                                                                 '\r', '\n', 0x1A, '\n'};
  static constexpr std::array<unsigned char, 3> kJpegStart = {0xFF, 0xD8, 0xFF};
  std::array<unsigned char, 8> head{};
  const std::size_t read = std::fread(head.data(), 1, head.size(), file);
  // Decoders read from the start, so a file that cannot be rewound counts as `other`.
  if (std::fseek(file, 0, SEEK_SET) != 0) return ImageFormat::other;
  if (read == head.size() && std::memcmp(head.data(), kPngSignature.data(), 8) == 0) {
    return ImageFormat::png;
  }
  // Three bytes are enough here, while a PNG needs all eight.
  if (read >= kJpegStart.size() && std::memcmp(head.data(), kJpegStart.data(), 3) == 0) {
    return ImageFormat::jpeg;
  }
  return ImageFormat::other;
}

}  // namespace platform::image
