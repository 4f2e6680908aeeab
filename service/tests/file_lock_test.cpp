// The service's lock against other processes: util-linux's flock(1) holds
// the same file as another service of the user would.
#include "platform/linux/file_lock.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "ordinary_user.h"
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

// An empty lock file in `folder`, owner-only, as a service of the user makes
// it: one that a process of the test may hold as another service would.
fs::path OwnLockFile(const vexa::test::TempFolder& folder) {
  const fs::path path = folder.path() / "VexaTovrenService.lock";
  folder.Write(path.filename(), "");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  return path;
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
  const fs::path path = OwnLockFile(folder);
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
  const fs::path path = OwnLockFile(folder);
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

// A lock file that cannot be made or opened, or a folder or a device node in
// its place, is told as such, with why: never as a lock held.
TEST(FileLock, ALockFileThatCannotBeOpenedIsAFailureWithItsReason) {
  const vexa::test::TempFolder folder;
  fs::create_directory(folder.path() / "a-folder");
  folder.Write("a-file", "");
  // A device node of the test's own where it may make one, so that a lock
  // that removed it would take nothing of the system's.
  const fs::path device = ::geteuid() == 0 ? folder.path() / "a-device" : fs::path("/dev/null");
  const fs::path block_device = folder.path() / "a-block-device";
  if (::geteuid() == 0) {
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << std::strerror(errno);
    ASSERT_EQ(::mknod(block_device.c_str(), S_IFBLK | 0600, makedev(7, 0)), 0) << std::strerror(errno);
  }
  struct Case {
    const char* what;
    fs::path path;
    const char* why;
  };
  std::vector<Case> cases = {
      {"a folder in the file's place", folder.path() / "a-folder", "Is a directory"},
      {"a file in its folder's place", folder.path() / "a-file" / "service.lock", "Not a directory"},
      {"a folder that is not there", folder.path() / "missing" / "service.lock", "No such file or directory"},
      // Only root makes device nodes, so no other user left it there; its
      // name may be the system's only way to the device.
      {"a device node in the file's place", device, "it is a character device, not a regular file"},
  };
  // The system's block devices are no test's to risk.
  if (::geteuid() == 0) {
    cases.push_back({"a block device node in the file's place", block_device, "it is a block device, not a regular file"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FileLock lock(c.path.string());
    EXPECT_EQ(lock.State(), LockState::kFailed);
    EXPECT_EQ(lock.Failure(), c.why);
    EXPECT_EQ(lock.Replaced(), "");
  }
  EXPECT_TRUE(fs::is_directory(folder.path() / "a-folder"));
  EXPECT_EQ(fs::symlink_status(device).type(), fs::file_type::character) << "a device node was removed";
  if (::geteuid() == 0) {
    EXPECT_EQ(fs::symlink_status(block_device).type(), fs::file_type::block) << "a block device node was removed";
  }
}

// Binds a socket of the local domain at `path`; its descriptor.
int BoundSocket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.string().copy(address.sun_path, sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  return fd;
}

// Whatever stands in the lock file's place but the user's own owner-only
// regular file may be another user's, held by them, or lead elsewhere: it is
// replaced by a new lock file at once, never waited for, and Replaced says
// what it was. Nothing is made where a link leads, and a file held by another
// process no longer holds the lock.
TEST(FileLock, WhatStandsInItsPlaceButTheUsersOwnOwnerOnlyFileIsReplacedAtOnce) {
  const vexa::test::TempFolder folder;
  const fs::path path = folder.path() / "VexaTovrenService.lock";
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* replaced;
    const char* held;  // flock(1)'s mode for a process that holds the planted file, if any
    bool root_only;
  };
  const Case cases[] = {
      {"a link to a file", [&] { fs::create_symlink(folder.Write("a-file", "the user's"), path); },
       "a symbolic link", nullptr, false},
      {"a link to nothing", [&] { fs::create_symlink(folder.path() / "nothing-yet", path); }, "a symbolic link",
       nullptr, false},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno); }, "a FIFO", nullptr,
       false},
      {"a socket", [&] { ::close(BoundSocket(path)); }, "a socket", nullptr, false},
      {"the user's own file open to others, held alone",
       [&] {
         folder.Write(path.filename(), "");
         fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::others_read);
       },
       "a file that other users can open", "--exclusive", false},
      {"another user's file, held shared",
       [&] {
         folder.Write(path.filename(), "");
         ASSERT_EQ(::chown(path.c_str(), vexa::test::kOrdinaryUser, vexa::test::kOrdinaryUser), 0);
       },
       "another user's file", "--shared", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.root_only && ::geteuid() != 0) continue;
    fs::remove(path);
    c.plant();
    std::unique_ptr<vexa::test::ChildProcess> holder;
    if (c.held != nullptr) {
      holder = std::make_unique<vexa::test::ChildProcess>(std::vector<std::string>{
          kFlock, c.held, "--no-fork", path.string(), "/bin/sh", "-c", "echo held; exec cat"});
      ASSERT_EQ(holder->ReadLine(kWait), "held") << "flock(1) never took the lock";
    }
    {
      const FileLock lock(path.string());
      EXPECT_EQ(lock.State(), LockState::kExclusive) << lock.Failure();
      EXPECT_EQ(lock.Replaced(), c.replaced);
      const auto status = fs::symlink_status(path);
      EXPECT_EQ(status.type(), fs::file_type::regular);
      EXPECT_EQ(status.permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_FALSE(fs::exists(folder.path() / "nothing-yet")) << "a file was made through a link";
    if (fs::exists(folder.path() / "a-file")) {
      std::ifstream file(folder.path() / "a-file");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "the user's") << "the link's target changed";
    }
  }
}

// Two services of the user that find the same foreign file never replace
// each other's new lock file: a replacement holds the folder's own lock,
// and while another process holds that, nothing is replaced.
TEST(FileLock, WhileAnotherProcessHoldsTheFolderNothingIsReplaced) {
  const vexa::test::TempFolder folder;
  const fs::path path = folder.path() / "VexaTovrenService.lock";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
  vexa::test::ChildProcess holder(
      {kFlock, "--exclusive", "--no-fork", folder.path().string(), "/bin/sh", "-c", "echo held; exec cat"});
  ASSERT_EQ(holder.ReadLine(kWait), "held") << "flock(1) never took the folder's lock";
  const FileLock lock(path.string());
  EXPECT_EQ(lock.State(), LockState::kFailed);
  EXPECT_EQ(lock.Failure(), "it is a FIFO, and another process holds its folder's lock, so it is not replaced");
  EXPECT_EQ(lock.Replaced(), "");
  EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::fifo);
}

}  // namespace
}  // namespace vexa::service::platform
