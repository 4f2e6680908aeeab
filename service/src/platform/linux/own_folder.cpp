/*
 * Opens a folder of the user's through TrustedFolder, narrows it to owner-only when asked, and
 * judges it before handing out a descriptor open for reading. The two constructors differ only in
 * where the way starts: at an XDG home, itself checked by a TrustedFolder, or at a usable parent.
 * Both end in Open, which sets either fd_ or the refusal fields. place_ keeps the TrustedFolder
 * that reached the folder alive, so Within and FolderAbove can walk upward by descriptor.
 */
#include "platform/linux/own_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/other_users.h"

namespace vexa::service::platform {

namespace {

constexpr mode_t kOwnerOnly = 0700;
// Deeper than any path can name.
constexpr int kMostFoldersAbove = 4096;
// Folders above are opened as places only, so a folder that cannot be read can still be walked
// through.
constexpr int kPlaceFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// The folder at the place `place` opened for reading, or -1 with errno set.
int Reopen(int place) { return ::openat(place, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

OwnFolder::Identity IdentityOf(const struct stat& info) { return {info.st_dev, info.st_ino}; }

}  // namespace

OwnFolder::OwnFolder(const std::string& home, const std::string& name, Links links, Narrowing narrowing,
                     Making making, std::optional<Identity> kept) {
  // The home's own refusal, or its missing state, becomes this folder's, so a caller sees a single
  // reason.
  const TrustedFolder way(home, making);
  if (!way.Usable()) {
    missing_ = way.Missing();
    refusal_ = way.Refusal();
    error_ = way.RefusalError();
    return;
  }
  Open(way.Descriptor(), home, name, links, narrowing, making, kept);
}

OwnFolder::OwnFolder(const OwnFolder& parent, const std::string& parent_path, const std::string& name, Links links,
                     Narrowing narrowing, Making making, std::optional<Identity> kept) {
  Open(parent.Descriptor(), parent_path, name, links, narrowing, making, kept);
}

void OwnFolder::Open(int folder, const std::string& folder_path, const std::string& name, Links links,
                     Narrowing narrowing, Making making, std::optional<Identity> kept) {
  auto place = std::make_unique<TrustedFolder>(folder, folder_path, name, making,
                                               links == Links::kFollow ? TrustedFolder::LastLink::kFollow
                                                                       : TrustedFolder::LastLink::kRefuse);
  if (!place->Usable()) {
    missing_ = place->Missing();
    refusal_ = place->Refusal();
    error_ = place->RefusalError();
    return;
  }
  struct stat info = place->Info();
  // reached_ is set before any judgement, so Reached still names the folder when it is then
  // refused.
  reached_ = Identity{info.st_dev, info.st_ino};
  place_ = std::move(place);
  int fd = -1;
  // The kept folder (the configuration folder, for example, when it is also reached as the log
  // folder) is judged as it stands and is never chmodded.
  const bool keep = kept && *kept == *reached_;
  if (narrowing == Narrowing::kToOwnerOnly && !keep && info.st_uid == ::geteuid() &&
      (info.st_mode & 07777) != kOwnerOnly) {
    fd = Reopen(place_->Descriptor());
    if (fd < 0) {
      error_ = errno;
      refusal_ = std::strerror(errno);
    } else if (::fchmod(fd, kOwnerOnly) == 0) {
      // info takes the new mode, so Judge sees the narrowed folder without a second fstat.
      info.st_mode = (info.st_mode & ~07777) | kOwnerOnly;
    } else {
      refusal_ = std::string("it cannot be made private: ") + std::strerror(errno);
    }
  }
  if (refusal_.empty()) refusal_ = Judge(fd >= 0 ? fd : place_->Descriptor(), info);
  if (refusal_.empty() && fd < 0) {
    // A readable descriptor is opened only once the folder passed, because Descriptor needs one.
    fd = Reopen(place_->Descriptor());
    if (fd < 0) {
      error_ = errno;
      refusal_ = std::strerror(errno);
    }
  }
  if (!refusal_.empty()) {
    if (fd >= 0) ::close(fd);
    return;
  }
  fd_ = fd;
}

OwnFolder::~OwnFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<bool> OwnFolder::Within(const Identity& folder, int* error) const {
  if (!place_) return false;
  struct stat here = place_->Info();
  if (IdentityOf(here) == folder) return true;
  int current = FolderAbove();
  if (current < 0) {
    *error = errno;
    return std::nullopt;
  }
  std::optional<bool> within;
  // Each step compares the folder above with `folder`. When the folder above is the same as the
  // one below, the root has been passed with no match. The walk gives up with ELOOP after
  // kMostFoldersAbove steps.
  for (int step = 0; !within; ++step) {
    struct stat there {};
    if (::fstat(current, &there) != 0) {
      *error = errno;
      break;
    }
    if (IdentityOf(there) == folder) {
      within = true;
    } else if (IdentityOf(there) == IdentityOf(here)) {
      // Only the root is the folder above itself.
      within = false;
    } else if (step == kMostFoldersAbove) {
      *error = ELOOP;
      break;
    } else {
      const int above = ::openat(current, "..", kPlaceFlags);
      if (above < 0) {
        *error = errno;
        break;
      }
      ::close(current);
      current = above;
      here = there;
    }
  }
  ::close(current);
  // This is empty when a step failed, with *error holding that step's errno.
  return within;
}

int OwnFolder::FolderAbove() const {
  const int above = ::openat(place_->Descriptor(), "..", kPlaceFlags);
  // A folder that its owner may not search, as root's closed folder is to
  // the user, is inside what holds the folder the way found it in.
  if (above < 0 && errno == EACCES && place_->Above() >= 0) return ::fcntl(place_->Above(), F_DUPFD_CLOEXEC, 0);
  return above;
}

std::string OwnFolder::Judge(int fd, const struct stat& info) {
  if (!S_ISDIR(info.st_mode)) return "it is not a folder";
  if (info.st_uid != ::geteuid()) return "it belongs to another user";
  if (OtherUsersCanWrite(fd, info)) return "other users can write to it";
  return {};
}

}  // namespace vexa::service::platform
