#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>

#include "platform/expected.h"

namespace platform::system {

// Writes every byte to `fd`, at `offset` when one is given (then the descriptor's own
// offset stays), going on after a signal interrupts a write. Fails with the system's
// description of the first write that failed, or of EIO for one that wrote nothing.
Expected<Done> write_all(int fd, std::span<const std::uint8_t> bytes,
                         std::optional<off_t> offset = std::nullopt);

}  // namespace platform::system
