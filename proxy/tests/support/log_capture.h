#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::proxy::testing {

// The lines that the proxy's Logger writes to its file from the moment of
// construction on. The first capture in a process sets the Logger up at trace
// level over a file of its own.
class LogCapture {
 public:
  LogCapture();

  std::vector<std::string> Lines() const;
  // The lines as they stand in the file.
  std::string Text() const;
  // Lines whose message part (after " - ") contains the text.
  std::size_t Count(std::string_view text) const;

  static const std::filesystem::path& LogFile();

 private:
  std::uintmax_t start_;
};

}  // namespace vexa::proxy::testing
