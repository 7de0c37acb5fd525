#pragma once

#include <string>
#include <string_view>

#include "cli/printable.h"

// The messages that end a command (see fail), as the README's table of messages lists
// them, in its order. A description is the system's or the library's own words.
namespace message {

// Wrong use: no command, an unknown command word, too few operands.
inline constexpr std::string_view kUsage =
    "uso: pelmora mask <in> <out> [balanced] | emoji <texto> <px> <out.png>";

// The input folder cannot be listed.
inline std::string cannot_read(std::string_view input_folder) {
  return "no puedo leer " + std::string(input_folder);
}

// The output folder is the input folder.
inline std::string output_is_input(std::string_view output_folder) {
  return "no puedo escribir en la carpeta de entrada " + std::string(output_folder);
}

// The segmentation network could not be set up or failed, or its threads or memory
// could not be had.
inline std::string vision(std::string_view description) {
  return "Vision: " + std::string(description);
}

// The same for memory that cannot be had, spelt out so that saying it needs none: the
// system's description of ENOMEM.
inline constexpr std::string_view kVisionOutOfMemory = "Vision: Cannot allocate memory";

// The same for one photo, named as in the input folder: "Vision: 0042.png: ...".
inline std::string vision(std::string_view photo, std::string_view description) {
  return "Vision: " + printable(photo) + ": " + std::string(description);
}

// A mask could not be written, or its photo read, named as in the input folder:
// "PNG: 0042.png: No space left on device".
inline std::string png(std::string_view photo, std::string_view description) {
  return "PNG: " + printable(photo) + ": " + std::string(description);
}

// The output folder could not be made or opened, named as given: "PNG: out: ...".
inline std::string output_folder(std::string_view folder, std::string_view description) {
  return png(folder, description);
}

// The emoji image would be too large to make, or its memory or threads cannot be had.
inline constexpr std::string_view kBitmap = "bitmap";

// The emoji image could not be encoded.
inline constexpr std::string_view kEncode = "png";

// The emoji image could not be written.
inline std::string write(std::string_view description) {
  return "escribir: " + std::string(description);
}

// The summary line could not be written to standard output.
inline std::string standard_output(std::string_view description) {
  return "salida estándar: " + std::string(description);
}

}  // namespace message
