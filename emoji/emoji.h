#pragma once

#include <cstdint>
#include <string>

// The emoji command: `text` set in the colour emoji font at `px` pixels, written as a
// tightly sized transparent RGBA PNG at `output_path`. Fatal conditions end the process.
void emoji(const std::string& text, std::int64_t px, const std::string& output_path);
