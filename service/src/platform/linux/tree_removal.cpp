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

// What statx says of the open `fd` (a place, or a folder) itself: its type
// and identity, and its mount when the kernel says that (see MountIds).
// False with errno set when it cannot say that.
bool Describe(int fd, struct statx* info) {
  return ::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                 STATX_TYPE | STATX_INO | STATX_MNT_ID, info) == 0;
}

OwnFolder::Identity IdentityOf(const struct statx& info) {
  return {::makedev(info.stx_dev_major, info.stx_dev_minor), info.stx_ino};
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
  } else if (const std::optional<std::uint64_t> mount = mounts_.Of(folder, start, &failure)) {
    gone = RemoveBelow(folder, path, name, *mount, &failure, &absent);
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

TreeRemoval::Found TreeRemoval::Take(int folder, const std::string& path, const std::string& name,
                                     std::uint64_t mount, std::string* failure, bool* absent, Opened* opened) {
  // Opened as a place, never followed: what is judged below is what is
  // removed, a link included.
  const int place = ::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (place < 0) {
    if (errno == ENOENT) {
      *absent = true;
      return Found::kGone;
    }
    Failed(failure, errno);
    return Found::kStays;
  }
  struct statx info {};
  if (!Describe(place, &info)) {
    Failed(failure, errno);
    ::close(place);
    return Found::kStays;
  }
  const bool is_folder = S_ISDIR(info.stx_mode);
  if (is_folder) {
    for (const SparedFolder& spared : spared_) {
      if (spared.identity == IdentityOf(info)) {
        ::close(place);
        left_.push_back({path, "it is " + spared.name, false});
        return Found::kStays;
      }
    }
  }
  std::string why;
  const std::optional<std::uint64_t> on = mounts_.Of(place, info, &why);
  if (on != mount) {
    ::close(place);
    if (on) {
      left_.push_back({path, "it is on another mount", false});
    } else {
      Failed(failure, why);
    }
    return Found::kStays;
  }
  if (!is_folder) {
    ::close(place);
    return Unlinked(::unlinkat(folder, name.c_str(), 0), failure, absent) ? Found::kGone : Found::kStays;
  }
  opened->fd = ::openat(place, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int error = errno;
  ::close(place);
  if (opened->fd < 0) {
    Failed(failure, error);
    return Found::kStays;
  }
  opened->identity = IdentityOf(info);
  return Found::kFolder;
}

void TreeRemoval::Enter(const Opened& opened, const std::string& name, std::size_t path_size,
                        std::vector<Level>* levels, std::string* failure) {
  int error = 0;
  std::optional<std::vector<std::string>> names = Names(opened.fd, &error);
  levels->push_back({name, opened.identity, path_size, {}, 0, names.has_value()});
  if (names) {
    levels->back().names = std::move(*names);
  } else {
    Failed(failure, error);
  }
}

int TreeRemoval::Up(int current, const Level& above, std::string* failure) {
  const int opened = ::openat(current, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) {
    Failed(failure, errno);
    return -1;
  }
  struct stat info {};
  if (::fstat(opened, &info) != 0 || OwnFolder::Identity{info.st_dev, info.st_ino} != above.identity) {
    ::close(opened);
    Failed(failure, "a folder in it was moved while it was emptied");
    return -1;
  }
  return opened;
}

bool TreeRemoval::RemoveBelow(int folder, const std::string& path, const std::string& name, std::uint64_t mount,
                              std::string* failure, bool* absent) {
  Opened opened;
  switch (Take(folder, path, name, mount, failure, absent, &opened)) {
    case Found::kGone:
      return true;
    case Found::kStays:
      return false;
    case Found::kFolder:
      break;
  }
  // Folder by folder, holding only the one being emptied open, so that the
  // descriptors held stay few however deep the folders go; back up through
  // "..", checked to be the folder that led down.
  std::vector<Level> levels;
  std::string at = path;
  int current = opened.fd;
  Enter(opened, name, at.size(), &levels, failure);
  for (;;) {
    Level& level = levels.back();
    if (level.next < level.names.size()) {
      const std::string entry = level.names[level.next++];
      at.resize(level.path_size);
      at += "/" + entry;
      bool entry_absent = false;
      switch (Take(current, at, entry, mount, failure, &entry_absent, &opened)) {
        case Found::kGone:
          break;
        case Found::kStays:
          level.empty = false;
          break;
        case Found::kFolder:
          ::close(current);
          current = opened.fd;
          Enter(opened, entry, at.size(), &levels, failure);
          break;
      }
      continue;
    }
    const Level emptied = std::move(level);
    levels.pop_back();
    if (levels.empty()) {
      ::close(current);
      if (!emptied.empty) return false;
      return Unlinked(::unlinkat(folder, name.c_str(), AT_REMOVEDIR), failure, absent);
    }
    const int above = Up(current, levels.back(), failure);
    ::close(current);
    // Without a way back up, what is left above stays, as the failure says.
    if (above < 0) return false;
    current = above;
    bool entry_absent = false;
    if (!emptied.empty || !Unlinked(::unlinkat(current, emptied.name.c_str(), AT_REMOVEDIR), failure, &entry_absent)) {
      levels.back().empty = false;
    }
  }
}

}  // namespace vexa::service::platform
