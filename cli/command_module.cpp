#include "cli/command_module.h"

#include <dlfcn.h>

#include <string>

#include "cli/fail.h"

void* command_entry(const char* module, const char* entry) {
  // Bound at once, so that a module that lacks a library fails here, not midway; never
  // unloaded, as the command ends the process.
  const std::string path = std::string(PELMORA_MODULE_DIR) + "/" + module;
  void* const loaded = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  void* const found = loaded != nullptr ? ::dlsym(loaded, entry) : nullptr;
  if (found == nullptr) {
    const char* const why = ::dlerror();
    fail(why != nullptr ? why : std::string(module) + ": " + entry);
  }
  return found;
}
