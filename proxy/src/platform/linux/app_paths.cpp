/*
 * Finds the proxy's folders under the XDG state and config homes, falling back to the home folder,
 * and creates them and the configuration file. Both creators run CreateDirectory first, which
 * makes each missing path component and then checks that the result is a folder. Any failure is
 * thrown as a StartupFileException, which main prints before it exits.
 */
#include "app_paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace vexa::proxy::platform {

namespace {

namespace fs = std::filesystem;

constexpr char kNewConfigContents[] = "{\n}";

std::string HomeFolder() {
  // An empty HOME counts as unset, so the passwd entry of the real uid is used, and "/" when there
  // is none.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return home;
  }
  const passwd* entry = getpwuid(getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "/";
}

// "$<variable>" when it holds an absolute path (relative ones are to be
// ignored), else the home folder joined with `fallback`.
fs::path XdgFolder(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return value;
  }
  return fs::path(HomeFolder()) / fallback;
}

[[noreturn]] void CannotCreateDirectory() {
  throw StartupFileException("CannotCreateDirectoryException", "Unable to create log directory.");
}

}  // namespace

void CreateDirectory(const std::string& path) {
  fs::path partial;
  for (const auto& component : fs::path(path)) {
    partial /= component;
    // For "/a/b" the prefixes are "/", "/a" and "/a/b". Each existing one fails with EEXIST and is
    // passed over.
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      CannotCreateDirectory();
    }
  }
  std::error_code error;
  // A file of the same name also gives EEXIST above; this check turns it away.
  if (!fs::is_directory(path, error)) {
    CannotCreateDirectory();
  }
}

std::string CreateLogDirectory() {
  const std::string folder = (XdgFolder("XDG_STATE_HOME", ".local/state") / kVexaFolderName).string();
  CreateDirectory(folder);
  return folder;
}

std::string CreateConfigFile(const std::string& file_name) {
  const fs::path folder = XdgFolder("XDG_CONFIG_HOME", ".config") / kVexaFolderName;
  CreateDirectory(folder.string());
  const std::string path = (folder / file_name).string();
  // O_EXCL: a file that exists, even an empty one, is never touched here.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) {
      return path;
    }
    throw StartupFileException("CannotCreateConfigFileException", "Unable to create config file at path.");
  }
  // The size less one leaves out the string's terminating NUL, so three bytes are written.
  const bool written = write(fd, kNewConfigContents, sizeof kNewConfigContents - 1) ==
                       static_cast<ssize_t>(sizeof kNewConfigContents - 1);
  // A failed close fails the creation just as a short write does.
  if (close(fd) != 0 || !written) {
    throw StartupFileException("CannotCreateConfigFileException", "Unable to create config file at path.");
  }
  return path;
}

}  // namespace vexa::proxy::platform
