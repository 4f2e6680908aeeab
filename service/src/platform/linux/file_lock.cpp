#include "platform/linux/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace vexa::service::platform {

namespace {

// Between tries for a share: the one who holds the lock alone gives it up
// within moments, and nothing announces that.
constexpr std::chrono::milliseconds kRetryPause{20};

// flock(2), again when a signal cut it short; 0 or the error.
int Flock(int fd, int operation) {
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

// What stands in a lock file's place, when it is not a regular file.
std::string KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

std::string NotARegularFile(mode_t mode) { return fmt::format("it is {0}, not a regular file", KindOf(mode)); }

// Why the file at `path` could not be opened, when open(2) said `error`.
std::string OpenFailure(const std::string& path, int error) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    // With O_NOFOLLOW, ELOOP also tells of a link in the file's own place.
    if (error == ELOOP && S_ISLNK(info.st_mode)) return "it is a symbolic link";
    // open(2) refuses a socket, as "No such device or address", which names
    // no socket.
    if (S_ISSOCK(info.st_mode)) return NotARegularFile(info.st_mode);
  }
  return std::strerror(error);
}

}  // namespace

FileLock::FileLock(std::string path, std::chrono::milliseconds share_wait)
    : path_(std::move(path)), share_wait_(share_wait), state_(Lock()) {}

FileLock::~FileLock() {
  // Closing the only open of the file releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

void FileLock::Share() {
  if (state_ != LockState::kExclusive) return;
  // Linux converts a lock by dropping the old one and then taking the new
  // one, so another starter may hold the lock alone in between, and clear
  // the folder. That clears nothing of a running service's: every other
  // running service holds a share throughout, which would have stopped it,
  // and this one shares before it puts anything in the folder (at its
  // start, once it has cleared). It then shares too, once that one has.
  state_ = AwaitShare();
}

FileLock::LockState FileLock::Lock() {
  // Read and write, so that a folder in the file's place is refused rather
  // than locked; without waiting, so that a FIFO in its place cannot hold
  // the start until someone opens its other end; and never through a link,
  // which could lead anywhere.
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd_ < 0) return Fail(OpenFailure(path_, errno));
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return Fail(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return Fail(NotARegularFile(info.st_mode));
  const int error = Flock(fd_, LOCK_EX | LOCK_NB);
  if (error == 0) return LockState::kExclusive;
  if (error != EWOULDBLOCK) return Fail(std::strerror(error));
  return AwaitShare();
}

FileLock::LockState FileLock::AwaitShare() {
  // Only a service clearing the folder holds the lock alone, and for
  // moments; a share is what every other running service holds.
  const auto end = std::chrono::steady_clock::now() + share_wait_;
  for (;;) {
    const int error = Flock(fd_, LOCK_SH | LOCK_NB);
    if (error == 0) return LockState::kShared;
    if (error != EWOULDBLOCK) return Fail(std::strerror(error));
    if (std::chrono::steady_clock::now() >= end) {
      return Fail(fmt::format("no share of it came within {0:g} s: another process held it alone",
                              static_cast<double>(share_wait_.count()) / 1000));
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

FileLock::LockState FileLock::Fail(std::string why) {
  failure_ = std::move(why);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return LockState::kFailed;
}

}  // namespace vexa::service::platform
