#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::proxy::testing {

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whether the text has the shape: in the shape, '9' stands for a decimal
// digit, 'x' for a lower-case hexadecimal digit, and any other character for
// itself.
bool HasShape(std::string_view text, std::string_view shape);

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, std::string_view contents);

// The lines that the proxy's Logger writes to its file from the moment of
// construction on. The first capture in a process sets the Logger up at trace
// level over a file of its own.
class LogCapture {
 public:
  LogCapture();

  std::vector<std::string> Lines() const;
  // Lines whose message part (after " - ") contains the text.
  std::size_t Count(std::string_view text) const;

  static const std::filesystem::path& LogFile();

 private:
  std::uintmax_t start_;
};

}  // namespace vexa::proxy::testing
