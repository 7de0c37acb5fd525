#pragma once

// Each command lives in a module of its own, loaded only when that command runs, so that a
// run maps and relocates the libraries of its own command alone: Pango, Cairo and
// fontconfig for emoji; XNNPACK, ICU, ISA-L, libspng and libjpeg for mask. The modules sit
// in the tool's private folder at a fixed place relative to the executable (lib/pelmora/
// beside its bin/), in the build folder as once installed, so no search path is read.

#include <cstdint>
#include <string>

// The entries the modules define, by these names.
extern "C" {
using MaskCommand = void(const std::string& input_folder, const std::string& output_folder,
                         const std::string& mode);
using EmojiCommand = void(const std::string& text, std::int64_t px, const std::string& output_path);
}
inline constexpr const char* kMaskModule = "pelmora-mask.so";
inline constexpr const char* kMaskEntry = "pelmora_mask_command";
inline constexpr const char* kEmojiModule = "pelmora-emoji.so";
inline constexpr const char* kEmojiEntry = "pelmora_emoji_command";

// The entry `entry` of `module`; a module that cannot be loaded ends the process with the
// loader's description of why.
void* command_entry(const char* module, const char* entry);
