/*
 * Gives each capture the part of the Logger's one file per process written after the capture was
 * made. The constructor remembers the file's size, and Text, Lines and Count read the whole file
 * and skip that many bytes.
 */
#include "log_capture.h"

#include <algorithm>
#include <sstream>

#include "logger.h"
#include "temp_folder.h"
#include "test_support.h"

namespace vexa::proxy::testing {

namespace {

// One log folder per test process, removed at exit: the Logger cannot be
// pointed elsewhere once it is set up.
struct LogFolder {
  LogFolder() : file(folder.path() / "VexaTovrenServer.log") {
    Logger::GetInstance().Initialize(Logger::LogLevel::kTrace, "VexaTovrenServer.log", file.string());
  }

  vexa::test::TempFolder folder;
  std::filesystem::path file;
};

}  // namespace

const std::filesystem::path& LogCapture::LogFile() {
  // A function-local static, so the Logger is set up on the first LogFile call and only once.
  static const LogFolder log_folder;
  return log_folder.file;
}

LogCapture::LogCapture() {
  std::error_code error;
  const auto size = std::filesystem::file_size(LogFile(), error);
  // A file not written yet gives an error, and everything later written counts from byte 0.
  start_ = error ? 0 : size;
}

std::string LogCapture::Text() const {
  const std::string all = ReadFile(LogFile());
  // min keeps substr from throwing when the file is now shorter than at the start, giving an empty
  // text.
  return all.substr(std::min<std::size_t>(start_, all.size()));
}

std::vector<std::string> LogCapture::Lines() const {
  std::istringstream stream(Text());
  std::vector<std::string> lines;
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::size_t LogCapture::Count(std::string_view text) const {
  std::size_t count = 0;
  for (const auto& line : Lines()) {
    const auto separator = line.find(" - ");
    // Only text after the first " - " counts: in "... - client left", "client" matches, while text
    // found only before the separator does not.
    if (separator != std::string::npos && line.find(text, separator + 3) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

}  // namespace vexa::proxy::testing
