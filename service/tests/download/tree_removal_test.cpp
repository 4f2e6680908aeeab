#include "platform/linux/tree_removal.h"

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "failing_system_call.h"
#include "logging/service_logger.h"
#include "managers/download_manager.h"
#include "private_namespaces.h"
#include "test_env.h"

namespace vexa::service {
namespace {

namespace fs = std::filesystem;
using platform::TreeRemoval;
using service::testing::Below;
using service::testing::ReadFile;
using service::testing::TempHome;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

constexpr char kEarlierRun[] = "left by an earlier run in the download folder";

// The lines of the log `log` that say what stayed in the download folder,
// each from its "Cannot remove" or "Kept" on, with the number of a
// descriptor in a path left out: that number is the process's to choose.
std::vector<std::string> WhatStayed(const std::string& log) {
  constexpr std::string_view kDescriptors = "/proc/self/fdinfo/";
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = std::min(line.find("Cannot remove "), line.find("Kept "));
    if (at == std::string::npos) continue;
    line.erase(0, at);
    if (const std::size_t number = line.find(kDescriptors); number != std::string::npos) {
      const std::size_t from = number + kDescriptors.size();
      line.replace(from, line.find_first_not_of("0123456789", from) - from, "N");
    }
    lines.push_back(line);
  }
  return lines;
}

// What `removal` left, as the start's clean-up logs it.
std::vector<std::string> WhatStayed(const TreeRemoval& removal) {
  std::vector<std::string> lines;
  for (const TreeRemoval::Leftover& left : removal.Left()) lines.push_back(left.Line(kEarlierRun));
  return lines;
}

// The names in `folder`.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// Mounts a new file system of `type` on the folder `on`, made here.
void Mount(const char* type, const fs::path& on) {
  fs::create_directories(on);
  ASSERT_EQ(::mount(type, on.c_str(), type, 0, "mode=0755"), 0) << type << " on " << on << ": " << std::strerror(errno);
}

// Binds the folder `source`, with the mounts below it, on `on`: in a user
// namespace /proc may be bound only with them.
void Bind(const fs::path& source, const fs::path& on) {
  ASSERT_EQ(::mount(source.c_str(), on.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0)
      << source << " on " << on << ": " << std::strerror(errno);
}

// The start's clean-up, in a child process whose root is `root`: the user's
// XDG folders are /home/config, /home/state and /home/cache there, and the
// log is /service.log.
void CleanUpWithItsRootAt(const fs::path& root) {
  constexpr std::chrono::seconds kWait{30};
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    if (!test::DieWithParent(parent) || ::chroot(root.c_str()) != 0 || ::chdir("/") != 0) ::_exit(1);
    for (const auto& [variable, folder] : {std::pair{"XDG_CONFIG_HOME", "/home/config"},
                                           std::pair{"XDG_STATE_HOME", "/home/state"},
                                           std::pair{"XDG_CACHE_HOME", "/home/cache"}}) {
      ::setenv(variable, folder, 1);
    }
    Logger::Get()->Initialize("/service.log", "clean-up-with-its-root-elsewhere");
    DownloadManager().CleanDownloadFolder();
    Logger::Destroy();
    ::_exit(0);
  }
  const std::optional<int> status = test::AwaitExit(child, kWait);
  if (!status) {
    ::kill(child, SIGKILL);
    test::AwaitExit(child, kWait);
  }
  ASSERT_EQ(status, 0) << "the clean-up in the chroot did not end well within " << kWait.count() << " s";
}

// Where statx says no mount id, in a chroot, whose mount table leaves out
// each mount whose mount point is outside its root: the file system that
// holds the chroot, and that the download folder is on, is not listed, and a
// bind mount in the download folder of a folder outside the chroot, on that
// file system, is. A ramfs has no file handles: only the kernel's
// description of each entry's descriptor, in /proc, tells its mount. Without
// /proc, or with a stand-in there that says anything, nothing can: what is
// there stays, with one line for the download folder; on a file system with
// file handles, what a ramfs mounted in a leftover holds stays, with a line
// that names that ramfs.
TEST(CleanUpOnAKernelWithoutStatx, InAChrootWhoseMountTableLeavesOutItsFileSystem) {
  const test::PrivateNamespaces namespaces(0, {});
  if (!namespaces.RunTestInside()) return;
  if (const std::string refusal = test::BecomeAKernelWithoutStatx(); !refusal.empty()) GTEST_SKIP() << refusal;
  enum class Proc { kTheKernels, kNone, kAStandIn };
  const std::string downloads = "/home/cache/VexaTovren/downloads";
  const std::string not_told = "its mount cannot be told: no file handle says it (Operation not supported), and ";
  const std::string no_proc = not_told + "/proc/self/fdinfo/N cannot be read (No such file or directory).";
  const std::string kept = "Kept " + downloads + "/left in the download folder: it is on another mount.";
  const struct Case {
    const char* what;
    const char* file_system;  // that holds the chroot
    Proc proc;
    bool ramfs_in_a_leftover;
    std::vector<std::string> stayed;  // the lines
    std::vector<std::string> names;   // left in the download folder
  } cases[] = {
      {"on a ramfs, with the kernel's /proc", "ramfs", Proc::kTheKernels, false, {kept}, {"left"}},
      {"on a ramfs, without /proc",
       "ramfs",
       Proc::kNone,
       false,
       {"Cannot remove what is in " + downloads + ", " + kEarlierRun + ": " + no_proc},
       {"AB-1-unzipped", "AB-1.000000", "left"}},
      {"on a ramfs, with a stand-in for /proc that is no procfs",
       "ramfs",
       Proc::kAStandIn,
       false,
       {"Cannot remove what is in " + downloads + ", " + kEarlierRun + ": " + not_told +
        "/proc/self/fdinfo/N is not the kernel's: it is on no procfs."},
       {"AB-1-unzipped", "AB-1.000000", "left"}},
      {"on a tmpfs, with a ramfs in a leftover, without /proc",
       "tmpfs",
       Proc::kNone,
       true,
       {kept, "Cannot remove " + downloads + "/AB-1-unzipped/r, " + kEarlierRun + ": " + no_proc},
       {"AB-1-unzipped", "left"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::TempFolder base;
    const fs::path file_system = base.path() / "fs";
    Mount(c.file_system, file_system);
    const fs::path root = file_system / "root";
    const fs::path folder = root / downloads.substr(1);
    for (const char* name : {"1", "2", "3"}) base.Write(fs::path("fs/outside") / name, "not the download folder's");
    base.Write(fs::relative(folder / "AB-1.000000", base.path()), "package");
    base.Write(fs::relative(folder / "AB-1-unzipped/camera/video.BIN", base.path()), "image");
    fs::create_directories(folder / "left");
    Bind(file_system / "outside", folder / "left");
    if (c.ramfs_in_a_leftover) {
      Mount("ramfs", folder / "AB-1-unzipped/r");
      base.Write(fs::relative(folder / "AB-1-unzipped/r/held", base.path()), "kept");
    }
    if (c.proc == Proc::kTheKernels) {
      fs::create_directories(root / "proc");
      Bind("/proc", root / "proc");
    } else if (c.proc == Proc::kAStandIn) {
      // Every descriptor said to be on one mount, as the download folder
      // and the bind mount in it would be if it were believed.
      Mount("tmpfs", root / "proc");
      for (int fd = 0; fd < 256; ++fd) {
        base.Write(fs::relative(root / "proc/self/fdinfo" / std::to_string(fd), base.path()),
                   "pos:\t0\nflags:\t02000000\nmnt_id:\t1\n");
      }
    }
    const std::vector<std::string> outside = Below(file_system / "outside");

    CleanUpWithItsRootAt(root);
    const std::string log = ReadFile(root / "service.log");

    EXPECT_EQ(Below(file_system / "outside"), outside);
    EXPECT_THAT(WhatStayed(log), UnorderedElementsAreArray(c.stayed)) << log;
    EXPECT_EQ(Names(folder), c.names);
    if (c.ramfs_in_a_leftover) {
      EXPECT_EQ(Names(folder / "AB-1-unzipped"), std::vector<std::string>{"r"});
    }
    ASSERT_EQ(::umount2(file_system.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  }
}

// Where statx says no mount id, a bind mount that another process makes in
// a leftover while the removal empties it, of a folder outside the download
// folder on the same file system (a ramfs, which has no file handles), is
// kept whole, with its line.
TEST(CleanUpOnAKernelWithoutStatx, KeepsAMountMadeInALeftoverWhileItIsEmptied) {
  const test::PrivateNamespaces namespaces(0, {});
  if (!namespaces.RunTestInside()) return;
  if (const std::string refusal = test::BecomeAKernelWithoutStatx(); !refusal.empty()) GTEST_SKIP() << refusal;
  const TempHome home;
  const fs::path file_system = home.root() / "fs";
  Mount("ramfs", file_system);
  const fs::path leftover = file_system / "downloads/AB-1-unzipped";
  for (const char* name : {"1", "2", "3"}) home.Write(fs::path("fs/outside") / name, "not the download folder's");
  home.Write("fs/downloads/AB-1-unzipped/camera/video.BIN", "image");
  fs::create_directories(leftover / "mounted");
  const std::vector<std::string> outside = Below(file_system / "outside");

  bool mounted = false;
  TreeRemoval removal([&](const std::string& path) {
    if (path != leftover.string()) return;
    mounted =
        ::mount((file_system / "outside").c_str(), (leftover / "mounted").c_str(), nullptr, MS_BIND, nullptr) == 0;
    EXPECT_TRUE(mounted) << std::strerror(errno);
  });
  EXPECT_EQ(removal.Remove(leftover.string()), TreeRemoval::Outcome::kLeft);

  EXPECT_TRUE(mounted) << "the removal never entered the leftover";
  EXPECT_EQ(Below(file_system / "outside"), outside);
  EXPECT_THAT(WhatStayed(removal), ElementsAre("Kept " + (leftover / "mounted").string() +
                                               " in the download folder: it is on another mount."));
  EXPECT_EQ(Names(leftover), std::vector<std::string>{"mounted"});
  ASSERT_EQ(::umount2(file_system.c_str(), MNT_DETACH), 0) << std::strerror(errno);
}

// Where statx says no mount id, a cache folder on an overlay whose layers
// are on two other file systems, as in containers and live sessions: its
// files have their layer's device, on no mount that the mount table lists,
// and an overlay has no file handles. What earlier runs left there goes.
TEST(CleanUpOnAKernelWithoutStatx, ClearsTheDownloadFolderOnAnOverlayOfTwoFileSystems) {
  const test::PrivateNamespaces namespaces(0, {});
  if (!namespaces.RunTestInside()) return;
  if (const std::string refusal = test::BecomeAKernelWithoutStatx(); !refusal.empty()) GTEST_SKIP() << refusal;
  const TempHome home;
  const fs::path lower = home.root() / "lower";
  const fs::path upper = home.root() / "upper";
  Mount("ramfs", lower);
  Mount("tmpfs", upper);
  home.Write("lower/VexaTovren/downloads/AB-1.000000", "package");
  home.Write("lower/VexaTovren/downloads/AB-1-unzipped/camera/video.BIN", "image");
  fs::create_directories(upper / "data");
  fs::create_directories(upper / "work");
  const fs::path cache = home.root() / "cache";
  fs::create_directories(cache);
  // In a user namespace an overlay keeps its marks in "user." attributes.
  const std::string layers = "userxattr,lowerdir=" + lower.string() + ",upperdir=" + (upper / "data").string() +
                             ",workdir=" + (upper / "work").string();
  if (::mount("overlay", cache.c_str(), "overlay", 0, layers.c_str()) != 0) {
    GTEST_SKIP() << "the kernel refuses this overlay in a user namespace: " << std::strerror(errno);
  }
  const fs::path folder = cache / "VexaTovren/downloads";

  Logger::Get()->Initialize((home.root() / "service.log").string(), "clean-up-on-an-overlay");
  DownloadManager().CleanDownloadFolder();
  Logger::Destroy();
  const std::string log = ReadFile(home.root() / "service.log");

  EXPECT_THAT(WhatStayed(log), ElementsAre()) << log;
  EXPECT_THAT(log,
              HasSubstr("Removed 2 entries that earlier runs left in the download folder " + folder.string() + "."));
  EXPECT_EQ(Names(folder), std::vector<std::string>{});
  ASSERT_EQ(::umount2(cache.c_str(), MNT_DETACH), 0) << std::strerror(errno);
}

// A folder of a leftover that the user moves out of the download folder while
// it is emptied: the way back up through ".." then leads to the folder it was
// moved to, beside the user's own folders, which the removal does not climb
// into. The line names the folder that it was moved out of.
TEST(TreeRemoval, StopsWhereAFolderWasMovedOutWhileItWasEmptied) {
  const TempHome home;
  const fs::path leftover = home.root() / "downloads/AB-1-unzipped";
  const fs::path folder = leftover / "camera";
  const fs::path user = home.root() / "user";
  // Each name also the name of one of the user's folders, wherever the moved
  // one comes in the listing.
  for (const std::string name : {"docs", "music", "photos", "video"}) {
    home.Write(fs::relative(folder / name / "image.BIN", home.root()), "image");
    home.Write("user/" + name + "/own", "the user's");
  }
  const std::vector<std::string> users = Below(user);

  std::string moved;
  TreeRemoval removal([&](const std::string& path) {
    if (!moved.empty() || fs::path(path).parent_path() != folder) return;
    moved = path;
    EXPECT_EQ(::rename(path.c_str(), (user / "moved").c_str()), 0) << std::strerror(errno);
  });
  EXPECT_EQ(removal.Remove(leftover.string()), TreeRemoval::Outcome::kLeft);

  ASSERT_FALSE(moved.empty()) << "the removal never entered a folder in " << folder;
  std::vector<std::string> users_now = Below(user);
  std::erase_if(users_now, [&](const std::string& path) { return path.starts_with((user / "moved").string()); });
  EXPECT_EQ(users_now, users);
  EXPECT_THAT(WhatStayed(removal), ElementsAre("Cannot remove " + folder.string() + ", " + kEarlierRun +
                                               ": a folder in it was moved while it was emptied."));
}

}  // namespace
}  // namespace vexa::service
