#include "proc_service_probe.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <functional>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

namespace vexa::proxy::platform {

namespace {

namespace fs = std::filesystem;
using State = ServiceProbeAnswer::State;

bool IsPid(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string ErrorText(int error) { return std::generic_category().message(error); }

// How /proc tells that a process ended: its folder is gone (ENOENT), or it
// was reaped between the open and the read (ESRCH).
bool Ended(int error) { return error == ENOENT || error == ESRCH; }

// 0 with the file's bytes in `text`, or the errno of the open or the read
// that failed.
int ReadProcFile(const fs::path& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return errno;
  }
  int error = 0;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n > 0) {
      text.append(chunk.data(), static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      error = n < 0 ? errno : 0;
      break;
    }
  }
  ::close(fd);
  return error;
}

// Each Look... below reads one of a process's files and answers whether the
// process is the running service as far as that file shows: not running
// when the file rules it out, running when it does not, cannot tell when the
// file could not be read.

ServiceProbeAnswer Unread(const fs::path& path, int error) {
  return Ended(error) ? ServiceProbeAnswer::NotRunning()
                      : ServiceProbeAnswer::CannotTell("cannot read " + path.string() + ": " + ErrorText(error));
}

ServiceProbeAnswer RulesOutIf(bool ruled_out) {
  return ruled_out ? ServiceProbeAnswer::NotRunning() : ServiceProbeAnswer::Running();
}

// The state letter of /proc/PID/stat, which follows the command name in
// parentheses (a name that may itself hold ") "). A zombie or a dead process
// has ended; so has one without a state, which the kernel never writes for a
// live process.
ServiceProbeAnswer LookAtState(const fs::path& folder) {
  const fs::path path = folder / "stat";
  std::string stat;
  if (const int error = ReadProcFile(path, stat); error != 0) {
    return Unread(path, error);
  }
  const auto end_of_name = stat.rfind(')');
  const char state = end_of_name == std::string::npos || end_of_name + 2 >= stat.size() ? '\0' : stat[end_of_name + 2];
  return RulesOutIf(state == '\0' || state == 'Z' || state == 'X' || state == 'x');
}

// The real uid from the "Uid:" line of /proc/PID/status; nothing when the
// line cannot be read.
std::optional<uid_t> RealUid(const std::string& status) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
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

ServiceProbeAnswer LookAtOwner(const fs::path& folder, uid_t user) {
  const fs::path path = folder / "status";
  std::string status;
  if (const int error = ReadProcFile(path, status); error != 0) {
    return Unread(path, error);
  }
  return RulesOutIf(RealUid(status) != user);
}

std::string BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

ServiceProbeAnswer LookAtExecutable(const fs::path& folder) {
  std::error_code error;
  std::string target = fs::read_symlink(folder / "exe", error).string();
  if (!error) {
    // An executable replaced on disk while it runs still names the process.
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.ends_with(kDeleted)) {
      target.resize(target.size() - kDeleted.size());
    }
    return RulesOutIf(strcasecmp(BaseName(target).c_str(), ProcServiceProbe::kServiceExecutable) != 0);
  }
  // The link cannot be read for another user's process, a kernel thread or
  // one that is ending; argv[0] names the process then.
  const fs::path path = folder / "cmdline";
  std::string command_line;
  if (const int read_error = ReadProcFile(path, command_line); read_error != 0) {
    return Unread(path, read_error);
  }
  const std::string argv0 = BaseName(std::string_view(command_line.c_str()));
  return RulesOutIf(strcasecmp(argv0.c_str(), ProcServiceProbe::kServiceExecutable) != 0);
}

}  // namespace

ProcServiceProbe::ProcServiceProbe(std::string proc_root, uid_t user)
    : proc_root_(std::move(proc_root)), user_(user) {}

ServiceProbeAnswer ProcServiceProbe::IsTovrenServiceRunning() const {
  const std::string self = std::to_string(getpid());
  // The first process that could not be told apart from the service.
  std::optional<ServiceProbeAnswer> unsure;
  // Error codes throughout: the kill sequence runs this on the main loop,
  // which an exception would end.
  std::error_code error;
  for (fs::directory_iterator entry(proc_root_, error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (!IsPid(name) || name == self) {
      continue;
    }
    ServiceProbeAnswer answer = IsServiceProcess(entry->path());
    if (answer.state == State::kRunning) {
      return answer;
    }
    if (answer.state == State::kCannotTell && !unsure) {
      unsure = std::move(answer);
    }
  }
  if (error) {
    return ServiceProbeAnswer::CannotTell("cannot list " + proc_root_ + ": " + error.message());
  }
  return unsure.value_or(ServiceProbeAnswer::NotRunning());
}

ServiceProbeAnswer ProcServiceProbe::IsServiceProcess(const fs::path& folder) const {
  const std::array<std::function<ServiceProbeAnswer()>, 3> looks = {
      [&] { return LookAtState(folder); },
      [&] { return LookAtOwner(folder, user_); },
      [&] { return LookAtExecutable(folder); },
  };
  // Every file is read that could rule the process out, also past one that
  // could not be read.
  std::optional<ServiceProbeAnswer> unread;
  for (const auto& look : looks) {
    ServiceProbeAnswer answer = look();
    if (answer.state == State::kNotRunning) {
      return answer;
    }
    if (answer.state == State::kCannotTell && !unread) {
      unread = std::move(answer);
    }
  }
  if (unread && FolderRulesOut(folder)) {
    return ServiceProbeAnswer::NotRunning();
  }
  return unread.value_or(ServiceProbeAnswer::Running());
}

bool ProcServiceProbe::FolderRulesOut(const fs::path& folder) const {
  // The kernel gives a process's folder to its effective uid (to root when
  // the process may not be dumped); the service, started by its user and
  // not setuid, runs under the same effective uid as its real one.
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    return Ended(errno);
  }
  return info.st_uid != user_;
}

}  // namespace vexa::proxy::platform
