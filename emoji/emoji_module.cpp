// The emoji command's module entry (see cli/command_module.h).

#include "cli/command_module.h"
#include "emoji/emoji.h"

extern "C" [[gnu::visibility("default")]] void pelmora_emoji_command(
    const std::string& text, std::int64_t px, const std::string& output_path) {
  emoji(text, px, output_path);
}
