#pragma once

// The few file-system and stream operations the commands use.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"

// Writes every byte to standard error before returning; a broken stream is ignored.
void write_standard_error(std::string_view bytes);

// Writes the text and one line feed to standard output.
void print_line(std::string_view text);

// Creates the folder and any missing parents. A folder already there is no failure.
bool create_folder(const std::string& path);

// The bare names of every entry directly inside the folder but "." and "..", in no
// defined order; empty when the folder cannot be listed.
std::optional<std::vector<std::string>> list_folder(const std::string& path);

// The path of `name` inside `folder`, with exactly one slash between them.
std::string join_path(const std::string& folder, const std::string& name);

// Creates the file or replaces an existing file's content in place. A file that
// this call created is removed again when the write fails.
platform::Expected<platform::Done> write_bytes(const std::string& path,
                                               std::span<const std::uint8_t> bytes);
