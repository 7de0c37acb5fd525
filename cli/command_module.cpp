#include "cli/command_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "cli/fail.h"

namespace {

// The folder of the running executable, as the kernel resolved it (links followed), as the
// dynamic loader finds $ORIGIN; relative to it, not to whoever calls dlopen, which under a
// sanitizer's interceptor would be the sanitizer's own library.
std::string tool_folder() {
  std::string path(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) {
    fail("/proc/self/exe: " + std::system_category().message(length < 0 ? errno : ENAMETOOLONG));
  }
  path.resize(static_cast<std::size_t>(length));
  return path.substr(0, path.rfind('/'));
}

}  // namespace

void* command_entry(const char* module, const char* entry) {
  const std::string path = tool_folder() + "/" + PELMORA_MODULE_DIR + "/" + module;
  // Bound at once, so that a module that lacks a library fails here, not midway; never
  // unloaded, as the command ends the process.
  void* const loaded = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  void* const found = loaded != nullptr ? ::dlsym(loaded, entry) : nullptr;
  if (found == nullptr) {
    const char* const why = ::dlerror();
    fail(why != nullptr ? why : path + ": " + entry);
  }
  return found;
}
