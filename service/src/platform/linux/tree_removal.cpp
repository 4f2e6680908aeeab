#include "platform/linux/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace vexa::service::platform {

namespace {

// Deeper than what the service unpacks, and few enough descriptors held at
// once, one for each folder on the way.
constexpr int kMostFoldersDeep = 256;

// What statx says of the open `fd` (a place, or a folder) itself: its type,
// identity and mount. False with errno set when it cannot say all of that.
bool Describe(int fd, struct statx* info) {
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
              STATX_TYPE | STATX_INO | STATX_MNT_ID, info) != 0) {
    return false;
  }
  if ((info->stx_mask & STATX_MNT_ID) == 0) {
    errno = ENOTSUP;
    return false;
  }
  return true;
}

// Keeps the first failure's text; false, for the caller to return.
bool Failed(std::string* failure, std::string text) {
  if (failure->empty()) *failure = std::move(text);
  return false;
}

bool Failed(std::string* failure, int error) { return Failed(failure, std::strerror(error)); }

// Whether a name is gone after unlinkat answered `result`: a name that
// another process removed meanwhile is, though not by this removal.
bool Unlinked(int result, std::string* failure, bool* absent) {
  if (result == 0) return true;
  if (errno != ENOENT) return Failed(failure, errno);
  *absent = true;
  return true;
}

}  // namespace

std::string TreeRemoval::Leftover::Line(const std::string& what) const {
  return failed ? fmt::format("Cannot remove {0}, {1}: {2}.", path, what, why)
                : fmt::format("Kept {0} in the download folder: {1}.", path, why);
}

TreeRemoval::TreeRemoval() : spared_(SparedFolders()) {}

TreeRemoval::Outcome TreeRemoval::Remove(int folder, const std::string& folder_path, const std::string& name) {
  const std::string path = AddPathComponent(folder_path, name);
  std::string failure;
  struct statx start {};
  bool absent = false;
  bool gone = false;
  if (!Describe(folder, &start)) {
    Failed(&failure, errno);
  } else {
    gone = RemoveBelow(folder, path, name, start.stx_mnt_id, 0, &failure, &absent);
  }
  if (gone) return absent ? Outcome::kAbsent : Outcome::kRemoved;
  if (!failure.empty()) left_.push_back({path, std::move(failure), true});
  return Outcome::kLeft;
}

TreeRemoval::Outcome TreeRemoval::Remove(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) {
    left_.push_back({path, "it is not a path to a name in a folder", true});
    return Outcome::kLeft;
  }
  const std::string folder_path = slash == 0 ? "/" : path.substr(0, slash);
  const int folder = ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    if (errno == ENOENT) return Outcome::kAbsent;
    left_.push_back({path, std::strerror(errno), true});
    return Outcome::kLeft;
  }
  const Outcome outcome = Remove(folder, slash == 0 ? "" : folder_path, path.substr(slash + 1));
  ::close(folder);
  return outcome;
}

std::optional<std::vector<std::string>> TreeRemoval::Names(int folder, int* error) {
  const int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = own >= 0 ? ::fdopendir(own) : nullptr;
  if (listing == nullptr) {
    *error = errno;
    if (own >= 0) ::close(own);
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int failure = errno;
  ::closedir(listing);
  if (failure != 0) {
    *error = failure;
    return std::nullopt;
  }
  return names;
}

bool TreeRemoval::RemoveBelow(int folder, const std::string& path, const std::string& name, std::uint64_t mount,
                              int depth, std::string* failure, bool* absent) {
  // Opened as a place, never followed: what is judged below is what is
  // removed, a link included.
  const int place = ::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (place < 0) {
    if (errno != ENOENT) return Failed(failure, errno);
    *absent = true;
    return true;
  }
  struct statx info {};
  if (!Describe(place, &info)) {
    const int error = errno;
    ::close(place);
    return Failed(failure, error);
  }
  const bool is_folder = S_ISDIR(info.stx_mode);
  if (is_folder) {
    const OwnFolder::Identity identity{::makedev(info.stx_dev_major, info.stx_dev_minor), info.stx_ino};
    for (const SparedFolder& spared : spared_) {
      if (spared.identity == identity) {
        ::close(place);
        left_.push_back({path, "it is " + spared.name, false});
        return false;
      }
    }
  }
  if (info.stx_mnt_id != mount) {
    ::close(place);
    left_.push_back({path, "it is on another mount", false});
    return false;
  }
  if (!is_folder) {
    ::close(place);
    return Unlinked(::unlinkat(folder, name.c_str(), 0), failure, absent);
  }
  if (depth == kMostFoldersDeep) {
    ::close(place);
    return Failed(failure, fmt::format("it holds folders more than {0} deep", kMostFoldersDeep));
  }
  const int opened = ::openat(place, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int error = errno;
  ::close(place);
  if (opened < 0) return Failed(failure, error);
  const bool emptied = Empty(opened, path, mount, depth + 1, failure);
  ::close(opened);
  if (!emptied) return false;
  return Unlinked(::unlinkat(folder, name.c_str(), AT_REMOVEDIR), failure, absent);
}

bool TreeRemoval::Empty(int folder, const std::string& path, std::uint64_t mount, int depth, std::string* failure) {
  int error = 0;
  const std::optional<std::vector<std::string>> names = Names(folder, &error);
  if (!names) return Failed(failure, error);
  bool empty = true;
  for (const std::string& name : *names) {
    bool absent = false;
    if (!RemoveBelow(folder, path + "/" + name, name, mount, depth, failure, &absent)) empty = false;
  }
  return empty;
}

}  // namespace vexa::service::platform
