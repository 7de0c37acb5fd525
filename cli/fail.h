#pragma once

#include <string_view>

// Reports a fatal condition: the message and one line feed on standard error in a
// single write, then exit status 1 (standard output is flushed on the way out).
[[noreturn]] void fail(std::string_view message);
