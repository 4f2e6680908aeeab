/*
 * Helpers shared by the proxy's tests: a temporary folder that removes itself, a shape match, file
 * reading and writing, and a view of the Logger's file from a moment on. The first call to
 * LogCapture::LogFile sets the Logger up, once per process, over a file in a folder of its own.
 * Each LogCapture remembers the file's size when it is made and reads only what was written after
 * that.
 */
#include "test_support.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "logger.h"

namespace vexa::proxy::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vexa-proxy-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Undo any read-only mode a test set, so that removal succeeds.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored)) {
    // The owner's rights are added to what is there; errors land in ignored, so the destructor
    // never throws.
    std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

bool HasShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    const bool matches = shape[i] == '9'   ? digit
                         : shape[i] == 'x' ? digit || (c >= 'a' && c <= 'f')
                                           : c == shape[i];
    if (!matches) {
      return false;
    }
  }
  return true;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::filesystem::path& path, std::string_view contents) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << contents;
  if (!file) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

namespace {

// One log folder per test process, removed at exit: the Logger cannot be
// pointed elsewhere once it is set up.
struct LogFolder {
  LogFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vexa-proxy-log-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    folder = pattern;
    file = folder / "VexaTovrenServer.log";
    // At trace level every line reaches the file, for the tests to find.
    Logger::GetInstance().Initialize(Logger::LogLevel::kTrace, "VexaTovrenServer.log", file.string());
  }
  ~LogFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  std::filesystem::path folder;
  std::filesystem::path file;
};

}  // namespace

const std::filesystem::path& LogCapture::LogFile() {
  // The static is built on the first call, even when threads race, and is destroyed at exit, which
  // removes the folder.
  static const LogFolder log_folder;
  return log_folder.file;
}

LogCapture::LogCapture() {
  std::error_code error;
  const auto size = std::filesystem::file_size(LogFile(), error);
  // A file that the Logger has not created yet counts as empty, so the capture starts at its
  // beginning.
  start_ = error ? 0 : size;
}

std::vector<std::string> LogCapture::Lines() const {
  const std::string all = ReadFile(LogFile());
  // The start is held to the file's size, so a file shorter than it was gives no lines instead of
  // a substr out of range.
  std::istringstream stream(all.substr(std::min<std::size_t>(start_, all.size())));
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
    // Only text after the first " - " counts, so a match in the line's prefix does not; a line
    // without the separator is skipped.
    if (separator != std::string::npos && line.find(text, separator + 3) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

}  // namespace vexa::proxy::testing
