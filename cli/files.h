#pragma once

// The few file-system and stream operations the commands use.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"
#include "platform/handles.h"

// Run first in main: keeps descriptors 0 to 2 from being reused by files opened later,
// and makes writes to a closed pipe or beyond the file-size limit fail with their error
// instead of ending the process by a signal.
void guard_standard_streams();

// Writes every byte to standard error before returning; a broken stream is ignored.
void write_standard_error(std::string_view bytes);

// Writes the text and one line feed to standard output. A line that cannot be written
// is fatal: message::standard_output (see cli/messages.h and fail).
void print_line(std::string_view text);

// Creates the folder and any missing parents (a folder already there is no failure), then
// opens it once, only to name files in it (O_PATH): what happens to the path afterwards
// cannot change which folder that is. An empty path is the working folder. On failure,
// the system's description of the first step that failed: the creation of the first
// folder that could not be made, or the opening.
platform::Expected<platform::UniqueFd> make_folder(const std::string& path);

// The bare names of every entry directly inside the folder but "." and "..", in no
// defined order; empty when the folder cannot be listed.
std::optional<std::vector<std::string>> list_folder(const std::string& path);

// The path of `name` inside `folder`, with exactly one slash between them.
std::string join_path(const std::string& folder, const std::string& name);

// Creates the file (where a link points, when it points to nothing) or replaces an
// existing regular file's content in place, keeping its links and inode. Room for the
// new content is made before the old is touched, so a full disk leaves the old file as
// it was; a file this call created is removed again when the write fails. A folder, a
// FIFO, a device or a socket is refused without being opened for writing.
platform::Expected<platform::Done> write_bytes(const std::string& path,
                                               std::span<const std::uint8_t> bytes);
