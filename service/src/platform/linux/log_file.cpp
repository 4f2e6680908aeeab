#include "platform/linux/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/linux/own_file.h"
#include "platform/linux/service_folders.h"

namespace vexa::service::platform {

namespace {

// Makes sure that the log file `name` of the open log folder `dir`, at
// `path`, is the user's own regular file with no other name, when it is
// there: anything else in its place (a link, a FIFO, another user's file, a
// file that another name shares) would take the log elsewhere or hand it to
// another user, and is removed, so that the log starts a new file, which
// `*note` says. A folder in its place is left for the log's open to refuse.
// Empty, or why the log cannot be kept there.
std::string ClaimLogFile(int dir, const std::string& name, const std::string& path, std::string* note) {
  struct stat there {};
  const int place = LookAt(dir, name, &there);
  if (place < 0) {
    return errno == ENOENT ? std::string() : fmt::format("Unable to open the log file {0}: {1}", path,
                                                         std::strerror(errno));
  }
  std::string foreign = DescribeForeign(place, there, 0);
  ::close(place);
  if (S_ISDIR(there.st_mode)) return {};
  if (const std::string kept = KeptInPlace(there); !kept.empty()) {
    return fmt::format("Unable to open the log file {0}: {1}", path, kept);
  }
  if (foreign.empty() && there.st_nlink > 1) foreign = "a file with another name too";
  if (foreign.empty()) return {};
  if (::unlinkat(dir, name.c_str(), 0) != 0) {
    return fmt::format("Unable to open the log file {0}: it is {1}, and it cannot be removed: {2}", path, foreign,
                       std::strerror(errno));
  }
  if (note != nullptr) {
    *note = fmt::format("The log file {0} was {1}; it is replaced by a new file of this user's.", path, foreign);
  }
  return {};
}

}  // namespace

std::string GetDefaultLogPath(const std::string& name, std::string* failure, std::string* note) {
  const std::string file = name.empty() ? std::string(kVexaLogFileName) : name;
  const std::string folder_path = ServiceFolderOf(GetStateHome());
  const OwnFolder folder = ServiceFolder(GetStateHome());
  std::string why;
  if (!folder.Usable()) {
    why = fmt::format("Unable to prepare the log folder {0}: {1}", folder_path, WhyNotUsable(folder));
  } else {
    why = ClaimLogFile(folder.Descriptor(), file, AddPathComponent(folder_path, file), note);
  }
  if (!why.empty()) {
    if (failure != nullptr) *failure = std::move(why);
    return {};
  }
  return AddPathComponent(folder_path, file);
}

}  // namespace vexa::service::platform
