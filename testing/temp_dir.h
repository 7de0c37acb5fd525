#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Writes `content` to the file at `path`, replacing it.
void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);

// The names of a folder's entries, sorted.
std::vector<std::string> folder_names(const std::filesystem::path& folder);

}  // namespace testing_support
