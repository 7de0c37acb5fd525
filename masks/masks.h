#pragma once

#include <string>

// The mask command: one person mask PNG in `output_folder` for every PNG name of
// `input_folder`, then the summary line. Fatal conditions end the process.
void masks(const std::string& input_folder, const std::string& output_folder,
           const std::string& mode);
