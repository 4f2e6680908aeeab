/*
 * Removes a named entry and everything under it without recursion: RemoveBelow keeps a stack of
 * Level records, each with the names listed on entry and the next to take, holds a single folder
 * descriptor and climbs back through a checked "..". Take judges each entry through an O_PATH
 * descriptor, unlinking non-folders, opening folders to enter and keeping spared folders and
 * entries on another mount. Left() collects what stays with a reason, while Failure keeps only the
 * first error of one removal. A folder is unlinked only when nothing in it stays.
 */
#include "platform/linux/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/linux/mount_ids.h"

namespace vexa::service::platform {

namespace {

// What statx says of the open `fd` (a place, or a folder) itself: its type
// and identity, and its mount when the kernel says that (see MountIdOf).
// False with errno set when it cannot say that.
bool Describe(int fd, struct statx* info) {
  // An empty path with AT_EMPTY_PATH describes the descriptor itself, which works for the O_PATH
  // descriptors Take opens.
  return ::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                 STATX_TYPE | STATX_INO | STATX_MNT_ID, info) == 0;
}

OwnFolder::Identity IdentityOf(const struct statx& info) {
  return {::makedev(info.stx_dev_major, info.stx_dev_minor), info.stx_ino};
}

}  // namespace

bool TreeRemoval::Failure::Add(const std::string& at, std::string text) {
  // Only the first failure of a removal is kept; the false result lets callers return the call
  // directly.
  if (why.empty()) {
    path = at;
    why = std::move(text);
  }
  return false;
}

bool TreeRemoval::Failure::Add(const std::string& at, int error) { return Add(at, std::strerror(error)); }

bool TreeRemoval::Unlinked(int result, const std::string& path, Failure* failure, bool* absent) {
  if (result == 0) return true;
  // Any errno but ENOENT is a failure; ENOENT means the name was removed by someone else, which
  // counts as gone but sets `*absent`.
  if (errno != ENOENT) return failure->Add(path, errno);
  *absent = true;
  return true;
}

std::string TreeRemoval::Leftover::Line(const std::string& what) const {
  // For example {"/d/x", "it is on another mount", false} gives "Kept /d/x in the download folder:
  // it is on another mount."
  if (!failed) return fmt::format("Kept {0} in the download folder: {1}.", path, why);
  return fmt::format("Cannot remove {0}{1}, {2}: {3}.", in_folder ? "what is in " : "", path, what, why);
}

TreeRemoval::TreeRemoval() : spared_(SparedFolders()) {}

TreeRemoval::TreeRemoval(std::function<void(const std::string&)> entering)
    : entering_(std::move(entering)), spared_(SparedFolders()) {}

std::optional<std::uint64_t> TreeRemoval::MountOfFolder(int folder, const std::string& folder_path) {
  struct statx info {};
  std::string why;
  std::optional<std::uint64_t> mount;
  if (!Describe(folder, &info)) {
    why = std::strerror(errno);
  } else {
    mount = MountIdOf(folder, info, &why);
  }
  if (mount) return mount;
  Leftover line{folder_path.empty() ? "/" : folder_path, std::move(why), true, true};
  const auto same = [&line](const Leftover& left) {
    return left.in_folder && left.path == line.path && left.why == line.why;
  };
  // Matching path and reason among in_folder lines keeps one line per folder however many removals
  // in it fail this way.
  if (std::ranges::none_of(left_, same)) left_.push_back(std::move(line));
  return std::nullopt;
}

TreeRemoval::Outcome TreeRemoval::Remove(int folder, const std::string& folder_path, const std::string& name) {
  const std::optional<std::uint64_t> mount = MountOfFolder(folder, folder_path);
  if (!mount) return Outcome::kLeft;
  const std::string path = AddPathComponent(folder_path, name);
  Failure failure;
  bool absent = false;
  // kAbsent only when the top name itself was missing; entries found missing deeper down still
  // give kRemoved.
  if (RemoveBelow(folder, path, name, *mount, &failure, &absent)) return absent ? Outcome::kAbsent : Outcome::kRemoved;
  // An empty reason means Take already put the entry in Left() as kept.
  if (!failure.why.empty()) left_.push_back({std::move(failure.path), std::move(failure.why), true});
  return Outcome::kLeft;
}

TreeRemoval::Outcome TreeRemoval::Remove(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // No slash, or a trailing one as in "/a/", leaves no name to remove.
  if (slash == std::string::npos || slash + 1 == path.size()) {
    left_.push_back({path, "it is not a path to a name in a folder", true});
    return Outcome::kLeft;
  }
  // For "/a/b" the folder is "/a" and the name "b"; for "/x" the folder is "/" and it is passed on
  // with an empty path.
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
  // A new descriptor for fdopendir, which owns it and closedir closes it, so the caller's `folder`
  // stays open.
  const int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = own >= 0 ? ::fdopendir(own) : nullptr;
  if (listing == nullptr) {
    *error = errno;
    if (own >= 0) ::close(own);
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; only errno, cleared before each call,
    // tells them apart.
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
                                     std::uint64_t mount, Failure* failure, bool* absent, Opened* opened) {
  // Opened as a place, never followed: what is judged below is what is
  // removed, a link included.
  const int place = ::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (place < 0) {
    if (errno == ENOENT) {
      *absent = true;
      return Found::kGone;
    }
    failure->Add(path, errno);
    return Found::kStays;
  }
  struct statx info {};
  if (!Describe(place, &info)) {
    failure->Add(path, errno);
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
  const std::optional<std::uint64_t> on = MountIdOf(place, info, &why);
  // An unknown mount never equals `mount`: it becomes a failure with MountIdOf's reason, while a
  // known other mount is kept as a Leftover.
  if (on != mount) {
    ::close(place);
    if (on) {
      left_.push_back({path, "it is on another mount", false});
    } else {
      failure->Add(path, why);
    }
    return Found::kStays;
  }
  // Anything but a folder, a link included, is unlinked by name from `folder` without descending.
  if (!is_folder) {
    ::close(place);
    return Unlinked(::unlinkat(folder, name.c_str(), 0), path, failure, absent) ? Found::kGone : Found::kStays;
  }
  // Opening "." through the O_PATH descriptor gives a readable folder that is the very object just
  // judged, not whatever the name points to now.
  opened->fd = ::openat(place, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int error = errno;
  ::close(place);
  if (opened->fd < 0) {
    failure->Add(path, error);
    return Found::kStays;
  }
  opened->identity = IdentityOf(info);
  return Found::kFolder;
}

void TreeRemoval::Enter(const Opened& opened, const std::string& name, const std::string& path,
                        std::vector<Level>* levels, Failure* failure) {
  if (entering_) entering_(path);
  int error = 0;
  std::optional<std::vector<std::string>> names = Names(opened.fd, &error);
  // `empty` starts as whether the listing worked, so a folder that cannot be read is never
  // unlinked; with no names it is popped at once.
  levels->push_back({name, opened.identity, path.size(), {}, 0, names.has_value()});
  if (names) {
    levels->back().names = std::move(*names);
  } else {
    failure->Add(path, error);
  }
}

int TreeRemoval::Up(int current, const Level& above, const std::string& above_path, Failure* failure) {
  const int opened = ::openat(current, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) {
    failure->Add(above_path, errno);
    return -1;
  }
  struct stat info {};
  // The folder reached through ".." must be the one recorded on the way down.
  if (::fstat(opened, &info) != 0 || OwnFolder::Identity{info.st_dev, info.st_ino} != above.identity) {
    ::close(opened);
    // A folder moved out of it and a mount made on it both lead ".."
    // elsewhere: the line names both.
    failure->Add(above_path, "while it was emptied, a folder in it was moved out or a mount was made on it");
    return -1;
  }
  return opened;
}

bool TreeRemoval::RemoveBelow(int folder, const std::string& path, const std::string& name, std::uint64_t mount,
                              Failure* failure, bool* absent) {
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
  // "..", checked to be the folder that led down. `at` is the path of the
  // entry taken last, which starts with the path of each level.
  std::vector<Level> levels;
  std::string at = path;
  int current = opened.fd;
  Enter(opened, name, at, &levels, failure);
  for (;;) {
    // A reference into `levels`: Enter may push and invalidate it, which is why every pass takes
    // back() afresh.
    Level& level = levels.back();
    if (level.next < level.names.size()) {
      const std::string entry = level.names[level.next++];
      // Cut back to this level's path before appending: with path_size 4 for "/d/x", entry "y"
      // makes "/d/x/y".
      at.resize(level.path_size);
      at += "/" + entry;
      // Absence found deeper down is discarded; only the top name decides kAbsent.
      bool entry_absent = false;
      switch (Take(current, at, entry, mount, failure, &entry_absent, &opened)) {
        case Found::kGone:
          break;
        case Found::kStays:
          // The folder holding an entry that stays cannot be removed.
          level.empty = false;
          break;
        case Found::kFolder:
          ::close(current);
          current = opened.fd;
          Enter(opened, entry, at, &levels, failure);
          break;
      }
      continue;
    }
    const Level emptied = std::move(level);
    levels.pop_back();
    at.resize(emptied.path_size);
    if (levels.empty()) {
      ::close(current);
      // The top folder is removed from the caller's `folder` only when nothing below it stays.
      if (!emptied.empty) return false;
      return Unlinked(::unlinkat(folder, name.c_str(), AT_REMOVEDIR), at, failure, absent);
    }
    const int above = Up(current, levels.back(), at.substr(0, levels.back().path_size), failure);
    ::close(current);
    // Without a way back up, what is left above stays, as the failure says.
    if (above < 0) return false;
    current = above;
    bool entry_absent = false;
    // A child that stays, or whose unlink fails, keeps its parent from being removed too, and so
    // on up the chain.
    if (!emptied.empty ||
        !Unlinked(::unlinkat(current, emptied.name.c_str(), AT_REMOVEDIR), at, failure, &entry_absent)) {
      levels.back().empty = false;
    }
  }
}

}  // namespace vexa::service::platform
