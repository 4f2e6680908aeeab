// The service's lock against other processes: util-linux's flock(1) holds
// the same file as another service of the user would.
#include "platform/linux/file_lock.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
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

// Alone, it holds the lock so that no other process holds any part of it;
// shared, others may share it but none may hold it alone; gone, it leaves
// the lock free.
TEST(FileLock, HeldAloneUntilItSharesAndFreeOnceItGoes) {
  const vexa::test::TempFolder folder;
  const fs::path path = folder.path() / "VexaTovrenService.lock";
  {
    FileLock lock(path.string());
    ASSERT_EQ(lock.State(), LockState::kExclusive) << lock.Failure();
    EXPECT_EQ(lock.Path(), path.string());
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    for (const char* mode : {"--shared", "--exclusive"}) {
      EXPECT_EQ(FlockAtOnce(path, mode), kFlockRefused) << "another process took the lock held alone " << mode;
    }
    lock.Share();
    ASSERT_EQ(lock.State(), LockState::kShared) << lock.Failure();
    EXPECT_EQ(FlockAtOnce(path, "--shared"), 0) << "another process could not share the lock";
    EXPECT_EQ(FlockAtOnce(path, "--exclusive"), kFlockRefused) << "another process took the shared lock alone";
  }
  EXPECT_EQ(FlockAtOnce(path, "--exclusive"), 0) << "the lock outlived its object";
}

// Beside a process that shares the lock, as a running service does, it
// shares it at once and without a failure; once that process is gone, even
// by SIGKILL, the lock is free to hold alone.
TEST(FileLock, BesideAProcessThatSharesTheLockItSharesItTooUntilThatProcessEnds) {
  const vexa::test::TempFolder folder;
  const fs::path path = folder.path() / "VexaTovrenService.lock";
  {
    // Without a fork, the process that holds the lock is the one killed.
    vexa::test::ChildProcess holder(
        {kFlock, "--shared", "--no-fork", path.string(), "/bin/sh", "-c", "echo held; exec cat"});
    ASSERT_EQ(holder.ReadLine(kWait), "held") << "flock(1) never took the lock";
    {
      const FileLock beside(path.string());
      EXPECT_EQ(beside.State(), LockState::kShared);
      EXPECT_EQ(beside.Failure(), "");
    }
    holder.Signal(SIGKILL);
    ASSERT_EQ(holder.Wait(kWait), 128 + SIGKILL) << "flock(1) did not end at SIGKILL";
  }
  EXPECT_EQ(FileLock(path.string()).State(), LockState::kExclusive) << "the lock outlived the process that held it";
}

// While another process holds the lock alone, as a service clearing the
// folder at its start does for moments, a share is waited for, and taken
// once that process lets go. One that does not come within the wait is a
// failure that says so.
TEST(FileLock, WhileAnotherProcessHoldsTheLockAloneAShareIsAwaited) {
  const vexa::test::TempFolder folder;
  const fs::path path = folder.path() / "VexaTovrenService.lock";
  vexa::test::ChildProcess holder(
      {kFlock, "--exclusive", "--no-fork", path.string(), "/bin/sh", "-c", "echo held; read line"});
  ASSERT_EQ(holder.ReadLine(kWait), "held") << "flock(1) never took the lock";
  {
    const FileLock refused(path.string(), std::chrono::milliseconds(200));
    EXPECT_EQ(refused.State(), LockState::kFailed);
    EXPECT_EQ(refused.Failure(), "no share of it came within 0.2 s: another process held it alone");
  }
  auto waiting = std::async(std::launch::async, [&path] { return std::make_unique<FileLock>(path.string()); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
      << "the lock was taken while another process held it alone";
  holder.WriteLine("go");
  ASSERT_EQ(holder.Wait(kWait), 0) << "flock(1) did not end when told";
  ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready) << "no share was taken once the lock was let go";
  const auto lock = waiting.get();
  EXPECT_EQ(lock->State(), LockState::kShared) << lock->Failure();
}

// A lock file that cannot be made or opened, or that is not a regular file
// of its own, is told as such, with why: never as a lock held. A link is not
// followed, so nothing is made where it leads.
TEST(FileLock, ALockFileThatCannotBeOpenedIsAFailureWithItsReason) {
  const vexa::test::TempFolder folder;
  fs::create_directory(folder.path() / "a-folder");
  folder.Write("a-file", "");
  fs::create_symlink(folder.path() / "a-file", folder.path() / "link-to-a-file");
  fs::create_symlink(folder.path() / "nothing-yet", folder.path() / "link-to-nothing");
  ASSERT_EQ(::mkfifo((folder.path() / "a-fifo").c_str(), 0600), 0) << std::strerror(errno);
  {
    // What a program that listened there and ended leaves.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
    const std::string path = (folder.path() / "a-socket").string();
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(listener);
  }
  const struct {
    const char* what;
    fs::path path;
    const char* why;
  } cases[] = {
      {"a folder in the file's place", folder.path() / "a-folder", "Is a directory"},
      {"a file in its folder's place", folder.path() / "a-file" / "service.lock", "Not a directory"},
      {"a folder that is not there", folder.path() / "missing" / "service.lock", "No such file or directory"},
      {"a link to a file in the file's place", folder.path() / "link-to-a-file", "it is a symbolic link"},
      {"a link to nothing in the file's place", folder.path() / "link-to-nothing", "it is a symbolic link"},
      {"a FIFO in the file's place", folder.path() / "a-fifo", "it is a FIFO, not a regular file"},
      {"a socket in the file's place", folder.path() / "a-socket", "it is a socket, not a regular file"},
      {"a device node in the file's place", "/dev/null", "it is a character device, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FileLock lock(c.path.string());
    EXPECT_EQ(lock.State(), LockState::kFailed);
    EXPECT_EQ(lock.Failure(), c.why);
  }
  EXPECT_FALSE(fs::exists(folder.path() / "nothing-yet")) << "a file was made through a link";
}

}  // namespace
}  // namespace vexa::service::platform
