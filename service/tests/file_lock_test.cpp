// The service's lock against other processes: util-linux's flock(1) holds
// the same file as another service of the user would.
#include "platform/linux/file_lock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "child_process.h"
#include "temp_folder.h"

namespace vexa::service::platform {
namespace {

namespace fs = std::filesystem;
using LockState = FileLock::LockState;

constexpr char kFlock[] = "/usr/bin/flock";
// flock(1)'s status when --nonblock finds the lock taken.
constexpr int kFlockRefused = 1;
// Ample for a small program's start on a busy machine.
constexpr std::chrono::seconds kWait{30};

// flock(1)'s status when it tries, without waiting, to take the lock in
// `mode` (--shared or --exclusive).
int FlockAtOnce(const fs::path& path, const std::string& mode) {
  return vexa::test::RunToEnd({kFlock, mode, "--nonblock", path.string(), "/bin/true"}, {}, kWait).status;
}

// Held against every other process until the object goes; refused while
// another process holds the lock, whatever that one is doing, and free once
// it dies, even by SIGKILL.
TEST(FileLock, IsTheOneHolderAmongProcessesUntilItOrItsProcessEnds) {
  const vexa::test::TempFolder folder;
  const fs::path path = folder.path() / "VexaTovrenService.lock";
  {
    const FileLock held(path.string());
    ASSERT_EQ(held.State(), LockState::kHeld) << held.Failure();
    EXPECT_EQ(held.Path(), path.string());
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    for (const char* mode : {"--shared", "--exclusive"}) {
      EXPECT_EQ(FlockAtOnce(path, mode), kFlockRefused) << "another process took the held lock " << mode;
    }
  }
  EXPECT_EQ(FlockAtOnce(path, "--exclusive"), 0) << "the lock outlived its object";
  {
    // Without a fork, the process that holds the lock is the one killed.
    vexa::test::ChildProcess holder({kFlock, "--no-fork", path.string(), "/bin/sh", "-c", "echo held; exec cat"});
    ASSERT_EQ(holder.ReadLine(kWait), "held") << "flock(1) never took the lock";
    const FileLock refused(path.string());
    EXPECT_EQ(refused.State(), LockState::kHeldByAnother);
    EXPECT_EQ(refused.Failure(), "");
    holder.Signal(SIGKILL);
    ASSERT_EQ(holder.Wait(kWait), 128 + SIGKILL) << "flock(1) did not end at SIGKILL";
  }
  EXPECT_EQ(FileLock(path.string()).State(), LockState::kHeld) << "the lock outlived the process that held it";
}

// A lock file that cannot be made or opened is told as such, with why:
// never as a lock held, by this object or by another.
TEST(FileLock, ALockFileThatCannotBeOpenedIsAFailureWithItsReason) {
  const vexa::test::TempFolder folder;
  fs::create_directory(folder.path() / "a-folder");
  folder.Write("a-file", "");
  const struct {
    const char* what;
    fs::path path;
    const char* why;
  } cases[] = {
      {"a folder in the file's place", folder.path() / "a-folder", "Is a directory"},
      {"a file in its folder's place", folder.path() / "a-file" / "service.lock", "Not a directory"},
      {"a folder that is not there", folder.path() / "missing" / "service.lock", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FileLock lock(c.path.string());
    EXPECT_EQ(lock.State(), LockState::kFailed);
    EXPECT_EQ(lock.Failure(), c.why);
  }
}

}  // namespace
}  // namespace vexa::service::platform
