/*
 * Decides whether a name in an open folder is the user's own regular file, and opens it only then.
 * LookAt opens the name as a place (O_PATH), so its kind and owner can be read without acting on a
 * device or waiting on a FIFO. DescribeForeign turns such a stat into a reason for refusal, or
 * empty. OpenOwnFile judges the place first, opens the file only when nothing was found wrong, and
 * then judges what the open returned, so a swap between the two steps is still caught.
 */
#include "platform/linux/own_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vexa::service::platform {

namespace {

// What stands in a file's place when it is not a regular file.
std::string KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

}  // namespace

std::string DescribeForeign(int fd, const struct stat& info, mode_t closed) {
  if (!S_ISREG(info.st_mode)) return KindOf(info.st_mode);
  if (info.st_uid != ::geteuid()) return "another user's file";
  const mode_t open = BitsOpenToOtherUsers(fd, info, closed);
  if ((open & kWritableByOthers) != 0) return "a file that other users can write to";
  if (open != 0) return "a file that other users can open";
  return {};
}

std::string KeptInPlace(const struct stat& info) {
  if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return "it is " + KindOf(info.st_mode) + ", not a regular file";
  return {};
}

int LookAt(int dir, const std::string& name, struct stat* info) {
  const int fd = ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  // A failed openat returns -1 with its own errno; on success the place is returned with *info
  // filled.
  if (fd < 0 || ::fstat(fd, info) == 0) return fd;
  const int error = errno;
  ::close(fd);
  errno = error;
  return -1;
}

int OpenOwnFile(int dir, const std::string& name, int flags, mode_t closed, std::string* foreign) {
  foreign->clear();
  // Looked at first, so that nothing but a regular file is opened: opening a
  // device may act on it.
  struct stat there {};
  if (const int place = LookAt(dir, name, &there); place >= 0) {
    *foreign = DescribeForeign(place, there, closed);
    ::close(place);
  } else if (errno != ENOENT || (flags & O_CREAT) == 0) {
    return -1;
  }
  if (foreign->empty()) {
    // O_NONBLOCK keeps a FIFO swapped in after the look from blocking the open. The 0600 mode
    // applies only to a file this call creates.
    const int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
    *foreign = DescribeForeign(fd, opened, closed);
    if (foreign->empty()) return fd;
    ::close(fd);
  }
  // errno 0 tells the caller that the refusal is a judgement, held in *foreign, and not a failed
  // call.
  errno = 0;
  return -1;
}

}  // namespace vexa::service::platform
