#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace vexa::service::testing {

// A fresh folder that stands in for the user's XDG folders while it lives, so
// that a test or a benchmark reads and writes only its own files.
class TempHome {
 public:
  TempHome() {
    setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (root() / "state").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root() / "cache").c_str(), 1);
  }
  ~TempHome() {
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_STATE_HOME");
    unsetenv("XDG_CACHE_HOME");
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return folder_.path(); }
  std::filesystem::path ConfigFolder() const { return root() / "config" / "VexaTovren"; }

  // Writes a file below the root, creating its folders.
  void Write(const std::filesystem::path& relative, const std::string& content) const {
    folder_.Write(relative, content);
  }
  void WriteTestConfig(const std::string& json) const { Write("config/VexaTovren/VexaTovrenService.test.json", json); }

 private:
  vexa::test::TempFolder folder_;
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Everything below `folder`, at any depth, with what each file holds.
inline std::vector<std::string> Below(const std::filesystem::path& folder) {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    paths.push_back(entry.path().string());
    if (entry.is_regular_file()) paths.back() += ": " + ReadFile(entry.path());
  }
  std::ranges::sort(paths);
  return paths;
}

}  // namespace vexa::service::testing
