#pragma once

// Character devices for the tests that must refuse them: nodes of the null and the full
// device made in the test's own folder where the process may make them (root), so that no
// test depends on, or could ever write to, the machine's /dev; otherwise /dev/null and
// /dev/full, where they are what their names say.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

namespace testing_support {

inline std::vector<std::string> character_devices(const std::string& folder) {
  std::vector<std::string> devices;
  const struct {
    const char* name;
    unsigned minor;
  } kinds[] = {{"null", 3}, {"full", 7}};
  for (const auto& kind : kinds) {
    const std::string own = folder + "/" + kind.name;
    if (::mknod(own.c_str(), S_IFCHR | 0600, makedev(1, kind.minor)) == 0) {
      devices.push_back(own);
      continue;
    }
    const std::string system = std::string("/dev/") + kind.name;
    struct stat status {};
    if (::stat(system.c_str(), &status) == 0 && S_ISCHR(status.st_mode)) devices.push_back(system);
  }
  return devices;
}

}  // namespace testing_support
