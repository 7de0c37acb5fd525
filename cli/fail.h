#pragma once

#include <string_view>

// Reports a fatal condition: the message and one line feed on standard error in a
// single write, then exit status 1 (standard output is flushed on the way out).
[[noreturn]] void fail(std::string_view message);

// The same from inside a library that holds its own locks, where the steps of a normal
// exit could wait on them: nothing runs after the message. Only before anything is
// written that an exit would flush or remove.
[[noreturn]] void fail_inside_library(std::string_view message);
