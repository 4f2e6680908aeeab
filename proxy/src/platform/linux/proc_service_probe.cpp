#include "proc_service_probe.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "file_io_exception.h"
#include "util.h"

namespace vexa::proxy::platform {

namespace {

namespace fs = std::filesystem;

bool IsPid(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Empty when the file cannot be read, as when the process ended since its
// folder was listed.
std::string ReadProcFile(const fs::path& path) {
  try {
    return util::ReadFile(path.string());
  } catch (const FileIoException&) {
    return {};
  }
}

// The state letter of /proc/PID/stat, which follows the command name in
// parentheses (a name that may itself hold ") ").
char ProcessState(const fs::path& folder) {
  const std::string stat = ReadProcFile(folder / "stat");
  const auto end_of_name = stat.rfind(')');
  return end_of_name == std::string::npos || end_of_name + 2 >= stat.size() ? '\0' : stat[end_of_name + 2];
}

// The real uid from the "Uid:" line of /proc/PID/status, or nothing when the
// process vanished or the line cannot be read.
std::optional<uid_t> RealUid(const fs::path& folder) {
  std::ifstream status(folder / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Uid:")) {
      std::istringstream fields(line.substr(4));
      uid_t real = 0;
      if (fields >> real) {
        return real;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string ExecutableName(const fs::path& folder) {
  std::error_code error;
  std::string target = fs::read_symlink(folder / "exe", error).string();
  if (!error) {
    // An executable replaced on disk while it runs still names the process.
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.ends_with(kDeleted)) {
      target.resize(target.size() - kDeleted.size());
    }
    return BaseName(target);
  }
  const std::string command_line = ReadProcFile(folder / "cmdline");
  return BaseName(std::string_view(command_line.c_str()));
}

}  // namespace

ProcServiceProbe::ProcServiceProbe(std::string proc_root, uid_t user)
    : proc_root_(std::move(proc_root)), user_(user) {}

bool ProcServiceProbe::IsTovrenServiceRunning() const {
  const std::string self = std::to_string(getpid());
  // Error codes throughout: the kill sequence runs this on the main loop,
  // which an exception would end.
  std::error_code error;
  for (fs::directory_iterator entry(proc_root_, error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (IsPid(name) && name != self && IsServiceProcess(entry->path().string())) {
      return true;
    }
  }
  return false;
}

bool ProcServiceProbe::IsServiceProcess(const std::string& pid_folder) const {
  const fs::path folder(pid_folder);
  const char state = ProcessState(folder);
  // A process that ended (zombie or dead) or vanished meanwhile is not running.
  if (state == '\0' || state == 'Z' || state == 'X' || state == 'x') {
    return false;
  }
  if (RealUid(folder) != user_) {
    return false;
  }
  return strcasecmp(ExecutableName(folder).c_str(), kServiceExecutable) == 0;
}

}  // namespace vexa::proxy::platform
