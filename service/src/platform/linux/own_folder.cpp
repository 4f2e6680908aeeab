#include "platform/linux/own_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexa::service::platform {

namespace {

constexpr mode_t kOwnerOnly = 0700;

}  // namespace

OwnFolder::OwnFolder(const std::string& path, Links links, Narrowing narrowing) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (links == Links::kRefuse ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    const int error = errno;
    missing_ = error == ENOENT;
    if (missing_) return;
    struct stat info {};
    // A link that was not followed fails as "not a folder" (or as a loop).
    if ((error == ENOTDIR || error == ELOOP) && ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      refusal_ = "it is a link";
    } else {
      refusal_ = error == ENOTDIR ? "it is not a folder" : std::strerror(error);
    }
    return;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    refusal_ = std::strerror(errno);
  } else if (narrowing == Narrowing::kToOwnerOnly && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
             (info.st_mode & 07777) != kOwnerOnly) {
    if (::fchmod(fd, kOwnerOnly) == 0) {
      info.st_mode = (info.st_mode & ~07777) | kOwnerOnly;
      refusal_ = Judge(info);
    } else {
      refusal_ = std::string("it cannot be made private: ") + std::strerror(errno);
    }
  } else {
    refusal_ = Judge(info);
  }
  if (!refusal_.empty()) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

OwnFolder::~OwnFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::string OwnFolder::Judge(const struct stat& info) {
  if (!S_ISDIR(info.st_mode)) return "it is not a folder";
  if (info.st_uid != ::geteuid()) return "it belongs to another user";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "other users can write to it";
  return {};
}

}  // namespace vexa::service::platform
