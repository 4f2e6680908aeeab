#include "platform/linux/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vexa::service::platform {

FileLock::FileLock(std::string path) : path_(std::move(path)), state_(Lock()) {}

FileLock::~FileLock() {
  // Closing the only open of the file releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

FileLock::LockState FileLock::Lock() {
  // Read and write, so that a folder in the file's place is refused rather
  // than locked.
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    failure_ = std::strerror(errno);
    return LockState::kFailed;
  }
  int result;
  do {
    result = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return LockState::kHeld;
  const int error = errno;
  ::close(fd_);
  fd_ = -1;
  if (error == EWOULDBLOCK) return LockState::kHeldByAnother;
  failure_ = std::strerror(error);
  return LockState::kFailed;
}

}  // namespace vexa::service::platform
