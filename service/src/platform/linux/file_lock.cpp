#include "platform/linux/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/linux/own_file.h"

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

// Tries at opening the file: after each replacement of what stood in its
// place it is opened again, and what stands there then is a service's of the
// user, which replaces nothing of the user's own.
constexpr int kOpenAttempts = 3;

// Holds the lock of the open folder `folder` alone, waiting up to `wait`.
bool HoldFolder(int folder, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const int error = Flock(folder, LOCK_EX | LOCK_NB);
    if (error == 0) return true;
    if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(kRetryPause);
  }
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
  const std::filesystem::path path(path_);
  // The file is taken in its folder, read and write so that a folder in its
  // place is refused rather than locked, and as OpenOwnFile opens a file:
  // never through a link, which could lead anywhere, and never waiting on a
  // FIFO until someone opens its other end.
  const int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return Fail(std::strerror(errno));
  const std::string name = path.filename().string();
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    std::string foreign;
    fd_ = OpenOwnFile(folder, name, O_RDWR | O_CREAT, kOpenToOthers, &foreign);
    if (fd_ >= 0) break;
    std::string why = foreign.empty() ? std::string(std::strerror(errno)) : Replace(folder, name, foreign);
    if (!why.empty()) {
      ::close(folder);
      return Fail(std::move(why));
    }
  }
  ::close(folder);
  if (fd_ < 0) return Fail("what stood in its place came back each time it was replaced");
  const int error = Flock(fd_, LOCK_EX | LOCK_NB);
  if (error == 0) return LockState::kExclusive;
  if (error != EWOULDBLOCK) return Fail(std::strerror(error));
  return AwaitShare();
}

std::string FileLock::Replace(int folder, const std::string& name, const std::string& foreign) {
  if (!HoldFolder(folder, kFolderWait)) {
    return fmt::format("it is {0}, and another process holds its folder's lock, so it is not replaced", foreign);
  }
  // Looked at again while the folder is held: another service of the user
  // may have replaced it first.
  std::string why;
  struct stat there {};
  const int place = LookAt(folder, name, &there);
  if (place < 0) {
    if (errno != ENOENT) why = std::strerror(errno);
  } else if (S_ISDIR(there.st_mode)) {
    // Not removed: a folder may hold anything.
    why = std::strerror(EISDIR);
  } else if (std::string kept = KeptInPlace(there); !kept.empty()) {
    why = std::move(kept);
  } else if (const std::string now = DescribeForeign(place, there, kOpenToOthers); !now.empty()) {
    if (::unlinkat(folder, name.c_str(), 0) == 0) {
      replaced_ = now;
    } else {
      why = fmt::format("it is {0}, and it cannot be removed: {1}", now, std::strerror(errno));
    }
  }
  if (place >= 0) ::close(place);
  Flock(folder, LOCK_UN);
  return why;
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
