#pragma once

#include <string>
#include <vector>

// The names of a folder listing that end in ".png" in any letter case, compared as
// whole user-perceived characters, in the order in which the batch handles them:
// by code point of their NFC forms, names that compare equal in listing order.
std::vector<std::string> select_png_names(const std::vector<std::string>& listing);
