#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vexa::test {

// A fresh folder under the system's temporary folder, private to its owner,
// removed with everything in it, also what a test made read-only.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `content` to `relative` below the folder, making its parents, and
  // returns the file's path.
  std::string Write(const std::filesystem::path& relative, std::string_view content) const;

  // Removes everything in the folder, keeping the folder.
  void Clear() const;

 private:
  std::filesystem::path path_;
};

}  // namespace vexa::test
