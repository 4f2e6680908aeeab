#pragma once

#include <string>

namespace vexa::service::platform {

// An exclusive advisory lock (flock) on a file, tried once at construction
// without waiting and held until destruction. The kernel frees it when the
// process ends, however it ends, so a service that was killed leaves no lock
// behind, and one that runs holds it whatever it is doing.
class FileLock {
 public:
  enum class LockState {
    kHeld,            // this object holds the lock
    kHeldByAnother,   // another open of the file holds it: another process, as a rule
    kFailed,          // the file could not be made, opened or locked; see Failure
  };

  // Creates the file (owner only) when missing. `path` must be in a folder
  // that only this user can change.
  explicit FileLock(std::string path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  LockState State() const { return state_; }
  const std::string& Path() const { return path_; }
  // Why the lock could not be taken, when kFailed; empty otherwise.
  const std::string& Failure() const { return failure_; }

 private:
  // Opens and locks the file; it stays open only while the lock is held.
  LockState Lock();

  std::string path_;
  int fd_ = -1;
  std::string failure_;
  LockState state_;
};

}  // namespace vexa::service::platform
