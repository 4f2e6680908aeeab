#pragma once

#include <chrono>
#include <string>

namespace vexa::service::platform {

// An advisory lock (flock) on a file that guards a folder which services of
// one user share. Every running service holds a share of it for its whole
// life; a service that finds nobody else holding any part of it may hold it
// alone for a moment first, to clear what earlier runs left in the folder.
// The kernel frees it when the process ends, however it ends, so a service
// that was killed leaves no lock behind, and one that runs holds it whatever
// it is doing.
class FileLock {
 public:
  enum class LockState {
    kExclusive,  // this object alone holds the lock: no other open of the file holds any part of it
    kShared,     // this object holds a share; other opens of the file (other processes, as a rule) may too
    kFailed,     // the file could not be made, opened or locked, or no share came; see Failure
  };

  // How long a share is waited for while another process holds the lock
  // alone: a service clearing the folder at its start, which takes moments.
  static constexpr std::chrono::milliseconds kShareWait{30'000};

  // How long the lock file's folder is waited for, to replace what stands in
  // the file's place: the services of the user hold it for moments.
  static constexpr std::chrono::milliseconds kFolderWait{2'000};

  // Tries once, without waiting, to hold the lock alone; when another open
  // of the file holds any part of it, waits up to `share_wait` for a share.
  // Creates the file (owner only) when missing. `path` must be in a folder
  // of the user's own that no other user can change. What stands in the
  // file's place but the user's own owner-only regular file (a link, a FIFO,
  // another user's file, which that user may hold) is replaced by a new
  // file, see Replaced; a folder or a device node there is refused.
  explicit FileLock(std::string path, std::chrono::milliseconds share_wait = kShareWait);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // From kExclusive to kShared, for others to share it from now on; when the
  // share does not come within the wait, kFailed and nothing held. Does
  // nothing in another state. Share before putting anything in the folder:
  // another start may hold the lock alone for a moment meanwhile, and clear.
  void Share();

  LockState State() const { return state_; }
  const std::string& Path() const { return path_; }
  // Why the lock could not be taken or kept, when kFailed; empty otherwise.
  const std::string& Failure() const { return failure_; }
  // What stood in the file's place and was replaced, such as "another
  // user's file"; empty when nothing was.
  const std::string& Replaced() const { return replaced_; }

 private:
  // Opens and locks the file; it stays open only while the lock is held.
  LockState Lock();
  // Removes what stands at `name` in the open folder `folder` (`foreign`,
  // when it was opened) if it is still not the user's own lock file, holding
  // the folder's own lock so that two services never replace each other's new
  // file. Empty, or why it was not replaced.
  std::string Replace(int folder, const std::string& name, const std::string& foreign);
  // Takes a share, waiting while another open of the file holds it alone.
  LockState AwaitShare();
  // Lets the file go, keeping why.
  LockState Fail(std::string why);

  std::string path_;
  std::chrono::milliseconds share_wait_;
  int fd_ = -1;
  std::string failure_;
  std::string replaced_;
  LockState state_;
};

}  // namespace vexa::service::platform
