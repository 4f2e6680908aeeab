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
constexpr int kPlaceFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// The folder at the place `place` opened for reading, or -1 with errno set.
int Reopen(int place) { return ::openat(place, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

}  // namespace

OwnFolder::OwnFolder(const std::string& home, const std::string& name, Links links, Narrowing narrowing,
                     Making making, std::optional<Identity> kept) {
  const TrustedFolder way(home, making);
  if (!way.Usable()) {
    missing_ = way.Missing();
    refusal_ = way.Refusal();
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
    return;
  }
  struct stat info = place->Info();
  reached_ = Identity{info.st_dev, info.st_ino};
  place_ = std::move(place);
  int fd = -1;
  const bool keep = kept && *kept == *reached_;
  if (narrowing == Narrowing::kToOwnerOnly && !keep && info.st_uid == ::geteuid() &&
      (info.st_mode & 07777) != kOwnerOnly) {
    fd = Reopen(place_->Descriptor());
    if (fd < 0) {
      refusal_ = std::strerror(errno);
    } else if (::fchmod(fd, kOwnerOnly) == 0) {
      info.st_mode = (info.st_mode & ~07777) | kOwnerOnly;
    } else {
      refusal_ = std::string("it cannot be made private: ") + std::strerror(errno);
    }
  }
  if (refusal_.empty()) refusal_ = Judge(fd >= 0 ? fd : place_->Descriptor(), info);
  if (refusal_.empty() && fd < 0) {
    fd = Reopen(place_->Descriptor());
    if (fd < 0) refusal_ = std::strerror(errno);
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
  int current = -1;  // the folder that `here` describes, once it is above the one reached
  std::optional<bool> within;
  for (int step = 0; !within; ++step) {
    if (Identity{here.st_dev, here.st_ino} == folder) {
      within = true;
    } else if (step == kMostFoldersAbove) {
      *error = ELOOP;
      break;
    } else {
      const int above = ::openat(current >= 0 ? current : place_->Descriptor(), "..", kPlaceFlags);
      struct stat there {};
      if (above < 0 || ::fstat(above, &there) != 0) {
        *error = errno;
        if (above >= 0) ::close(above);
        break;
      }
      if (current >= 0) ::close(current);
      current = above;
      // Only the root is the folder above itself.
      if (there.st_dev == here.st_dev && there.st_ino == here.st_ino) within = false;
      here = there;
    }
  }
  if (current >= 0) ::close(current);
  return within;
}

std::string OwnFolder::Judge(int fd, const struct stat& info) {
  if (!S_ISDIR(info.st_mode)) return "it is not a folder";
  if (info.st_uid != ::geteuid()) return "it belongs to another user";
  if (OtherUsersCanWrite(fd, info)) return "other users can write to it";
  return {};
}

}  // namespace vexa::service::platform
