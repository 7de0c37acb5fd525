#pragma once

#include <string>
#include <string_view>

// `text` as one line of valid UTF-8 that tells its bytes apart, for a message that names a
// file: what is not UTF-8 and every control character (line feeds, escapes, C1 controls)
// becomes \xNN, a byte at a time; the line and paragraph separators and the bidirectional
// controls, which would break or reorder the line, become \uNNNN; a backslash becomes \\.
// Everything else is kept as it is, so an ordinary name reads as in the folder.
std::string printable(std::string_view text);
