/*
 * Repeats write or pwrite on what remains of the span, since either call may take only part of it;
 * an empty span succeeds without a call.
 */
#include "platform/system/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform::system {

Expected<Done> write_all(int fd, std::span<const std::uint8_t> bytes, std::optional<off_t> offset) {
  while (!bytes.empty()) {
    const ssize_t written = offset ? ::pwrite(fd, bytes.data(), bytes.size(), *offset)
                                   : ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    // A result of 0 sets no errno, so EIO is reported in its place, and the loop cannot go round
    // forever without progress.
    if (written <= 0) return Failure{std::system_category().message(written < 0 ? errno : EIO)};
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    if (offset) *offset += written;
  }
  return Done{};
}

}  // namespace platform::system
