#pragma once

#include <string>
#include <vector>

// The names of a folder listing that end in ".png" in any letter case, compared as
// whole user-perceived characters, in the order in which the batch handles them:
// by code point of their NFC forms, names that compare equal in listing order. Memory
// that ICU cannot have is std::bad_alloc, and ICU that cannot work at all (no data)
// std::runtime_error with its error's name: no name is passed over for either.
std::vector<std::string> select_png_names(const std::vector<std::string>& listing);
