#include "platform/linux/tree_removal.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "access_list.h"
#include "child_process.h"
#include "failing_system_call.h"
#include "logging/service_logger.h"
#include "managers/download_manager.h"
#include "platform/linux/download_folder.h"
#include "platform/linux/file_lock.h"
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
// each from its "Cannot remove" or "Kept" on, with the numbers of a process
// and of a descriptor in a path in /proc as "PID" and "N": they are the
// process's to choose.
std::vector<std::string> WhatStayed(const std::string& log) {
  const auto name_the_number = [](std::string* line, std::string_view after, std::string_view name) {
    const std::size_t at = line->find(after);
    if (at == std::string::npos) return;
    const std::size_t from = at + after.size();
    const std::size_t digits = line->find_first_not_of("0123456789", from);
    if (digits != from) line->replace(from, digits - from, name);
  };
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = std::min(line.find("Cannot remove "), line.find("Kept "));
    if (at == std::string::npos) continue;
    line.erase(0, at);
    name_the_number(&line, "/proc/", "PID");
    name_the_number(&line, "/fdinfo/", "N");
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

// Runs `inside` in a child process whose root is `root`, where the user's
// XDG folders are /home/config, /home/state and /home/cache. `before` is
// called in that process before it takes that root; it fails the run when
// it answers false.
void RunWithItsRootAt(const fs::path& root, const std::function<bool()>& before, const std::function<void()>& inside) {
  constexpr std::chrono::seconds kWait{30};
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    if (!test::DieWithParent(parent) || !before() || ::chroot(root.c_str()) != 0 || ::chdir("/") != 0) ::_exit(1);
    for (const auto& [variable, folder] : {std::pair{"XDG_CONFIG_HOME", "/home/config"},
                                           std::pair{"XDG_STATE_HOME", "/home/state"},
                                           std::pair{"XDG_CACHE_HOME", "/home/cache"}}) {
      ::setenv(variable, folder, 1);
    }
    inside();
    ::_exit(0);
  }
  const std::optional<int> status = test::AwaitExit(child, kWait);
  if (!status) {
    ::kill(child, SIGKILL);
    test::AwaitExit(child, kWait);
  }
  ASSERT_EQ(status, 0) << "the process in the chroot did not end well within " << kWait.count() << " s";
}

// The start's clean-up, with its root at `root` as RunWithItsRootAt runs it;
// the log is /service.log there.
void CleanUpWithItsRootAt(const fs::path& root, const std::function<bool()>& before = [] { return true; }) {
  RunWithItsRootAt(root, before, [] {
    Logger::Get()->Initialize("/service.log", "clean-up-with-its-root-elsewhere");
    DownloadManager().CleanDownloadFolder();
    Logger::Destroy();
  });
}

// A process that holds the open folder `folder` at every descriptor from 3
// to 255, until it is killed; it dies with the test's program.
pid_t HoldAtEveryDescriptor(int folder) {
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child != 0) return child;
  if (!test::DieWithParent(parent)) ::_exit(1);
  for (int fd = 3; fd < 256; ++fd) {
    if (fd != folder && ::dup2(folder, fd) != fd) ::_exit(1);
  }
  for (;;) ::pause();
}

// Whether the process that a test's program answers as has file handles.
enum class FileHandles { kWorking, kNone };

class CleanUpOnAKernelWithoutStatxInAChroot : public ::testing::TestWithParam<FileHandles> {};

// Where statx says no mount id, in a chroot, whose mount table leaves out
// each mount whose mount point is outside its root: the file system that
// holds the chroot, and that the download folder is on, is not listed, and a
// bind mount in the download folder of a folder outside the chroot, on that
// file system, is. A ramfs has no file handles, and on a kernel without them
// nothing has: only the kernel's description of each entry's descriptor, in
// /proc, tells its mount then. Without /proc, or with anything in its place
// that the kernel's way there does not reach (a stand-in that says anything,
// links into a procfs mounted elsewhere, another process's descriptions
// mounted over the process's own), nothing tells it: what a ramfs mounted in
// a leftover holds stays, with a line that names that ramfs, and without file
// handles what the download folder holds stays, with one line for it. No
// mount is entered, nothing outside is removed.
TEST_P(CleanUpOnAKernelWithoutStatxInAChroot, WhoseMountTableLeavesOutItsFileSystem) {
  const test::PrivateNamespaces namespaces(0, {});
  if (!namespaces.RunTestInside()) return;
  if (const std::string refusal = test::BecomeAKernelWithoutStatx(); !refusal.empty()) GTEST_SKIP() << refusal;
  const bool handles = GetParam() == FileHandles::kWorking;
  if (!handles) {
    if (const std::string refusal = test::BecomeAKernelWithoutFileHandles(); !refusal.empty()) GTEST_SKIP() << refusal;
  }
  enum class Proc { kTheKernels, kNone, kAStandIn, kLinksIntoAProcfs, kAnothersDescriptionsOverItsOwn };
  const std::string downloads = "/home/cache/VexaTovren/downloads";
  const std::string not_told = std::string("its mount cannot be told: no file handle says it (") +
                               std::strerror(handles ? EOPNOTSUPP : ENOSYS) + "), and ";
  const struct Case {
    const char* what;
    Proc proc;
    std::string why;  // nothing tells a mount; empty: the kernel's /proc does
  } cases[] = {
      {"with the kernel's /proc", Proc::kTheKernels, ""},
      {"without /proc", Proc::kNone, "/proc cannot be read (No such file or directory)"},
      {"with a stand-in for /proc that says one mount", Proc::kAStandIn, "/proc is not the kernel's: it is no procfs"},
      {"with a /proc of links into a procfs mounted elsewhere", Proc::kLinksIntoAProcfs,
       "/proc is not the kernel's: it is no procfs"},
      {"with the kernel's /proc, another process's descriptions mounted over the process's own",
       Proc::kAnothersDescriptionsOverItsOwn, "/proc/PID/fdinfo is not the kernel's: a mount is made on it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::TempFolder base;
    const fs::path file_system = base.path() / "fs";
    Mount("tmpfs", file_system);
    const fs::path root = file_system / "root";
    const fs::path folder = root / downloads.substr(1);
    for (const char* name : {"1", "2", "3"}) base.Write(fs::path("fs/outside") / name, "not the download folder's");
    base.Write(fs::relative(folder / "AB-1.000000", base.path()), "package");
    base.Write(fs::relative(folder / "AB-1-unzipped/camera/video.BIN", base.path()), "image");
    fs::create_directories(folder / "left");
    Bind(file_system / "outside", folder / "left");
    Mount("ramfs", folder / "AB-1-unzipped/r");
    base.Write(fs::relative(folder / "AB-1-unzipped/r/held", base.path()), "kept");
    // Descriptors on the download folder, whose descriptions say the mount
    // that it and the bind mount in it would be on, if they were believed.
    const int held = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0) << std::strerror(errno);
    pid_t holder = -1;
    std::function<bool()> before = [] { return true; };
    if (c.proc == Proc::kTheKernels || c.proc == Proc::kAnothersDescriptionsOverItsOwn) {
      fs::create_directories(root / "proc");
      Bind("/proc", root / "proc");
    } else if (c.proc == Proc::kAStandIn) {
      Mount("tmpfs", root / "proc");
      for (int fd = 0; fd < 256; ++fd) {
        base.Write(fs::relative(root / "proc/self/fdinfo" / std::to_string(fd), base.path()),
                   "pos:\t0\nflags:\t02000000\nmnt_id:\t1\n");
      }
    } else if (c.proc == Proc::kLinksIntoAProcfs) {
      fs::create_directories(root / "kernel");
      Bind("/proc", root / "kernel");
      Mount("tmpfs", root / "proc");
      fs::create_directories(root / "proc/self/fdinfo");
      const fs::path description = "/kernel/" + std::to_string(::getpid()) + "/fdinfo/" + std::to_string(held);
      for (int fd = 0; fd < 256; ++fd) fs::create_symlink(description, root / "proc/self/fdinfo" / std::to_string(fd));
    }
    if (c.proc == Proc::kAnothersDescriptionsOverItsOwn) {
      holder = HoldAtEveryDescriptor(held);
      ASSERT_GT(holder, 0) << std::strerror(errno);
      const fs::path theirs = root / "proc" / std::to_string(holder) / "fdinfo";
      before = [theirs, root] {
        const fs::path own = root / "proc" / std::to_string(::getpid()) / "fdinfo";
        return ::mount(theirs.c_str(), own.c_str(), nullptr, MS_BIND, nullptr) == 0;
      };
    }
    const std::vector<std::string> outside = Below(file_system / "outside");

    CleanUpWithItsRootAt(root, before);
    const std::string log = ReadFile(root / "service.log");
    if (holder > 0) {
      ::kill(holder, SIGKILL);
      EXPECT_TRUE(test::AwaitExit(holder, std::chrono::seconds(30))) << "the holder of descriptors did not end";
    }
    ::close(held);

    const std::string kept = " in the download folder: it is on another mount.";
    std::vector<std::string> stayed{"Kept " + downloads + "/left" + kept};
    std::vector<std::string> names{"AB-1-unzipped", "left"};
    if (c.why.empty()) {
      stayed.push_back("Kept " + downloads + "/AB-1-unzipped/r" + kept);
    } else if (handles) {
      stayed.push_back("Cannot remove " + downloads + "/AB-1-unzipped/r, " + kEarlierRun + ": " + not_told + c.why +
                       ".");
    } else {
      stayed = {"Cannot remove what is in " + downloads + ", " + kEarlierRun + ": " + not_told + c.why + "."};
      names = {"AB-1-unzipped", "AB-1.000000", "left"};
    }
    EXPECT_EQ(Below(file_system / "outside"), outside);
    EXPECT_EQ(Names(folder / "AB-1-unzipped/r"), std::vector<std::string>{"held"});
    EXPECT_THAT(WhatStayed(log), UnorderedElementsAreArray(stayed)) << log;
    EXPECT_EQ(Names(folder), names);
    if (handles || c.why.empty()) {
      EXPECT_EQ(Names(folder / "AB-1-unzipped"), std::vector<std::string>{"r"});
    }
    ASSERT_EQ(::umount2(file_system.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  }
}

INSTANTIATE_TEST_SUITE_P(FileHandles, CleanUpOnAKernelWithoutStatxInAChroot,
                         ::testing::Values(FileHandles::kWorking, FileHandles::kNone),
                         [](const ::testing::TestParamInfo<FileHandles>& info) {
                           return info.param == FileHandles::kWorking ? "Working" : "None";
                         });

// In a chroot whose /proc is a stand-in, its self/fd/N links to a folder
// whose access list lets no other user write: the access list of a folder on
// the way to the download folder is still read from that folder itself, and
// one that lets a group write keeps the download folder from being used, and
// what it holds from being removed; so is a lock file's, and one that lets a
// group write is replaced.
TEST(CleanUpInAChroot, ReadsTheAccessListOfAFolderOrAFileFromItself) {
  const test::PrivateNamespaces namespaces(0, {});
  if (!namespaces.RunTestInside()) return;
  const test::TempFolder base;
  const fs::path root = base.path() / "fs";
  Mount("tmpfs", root);
  const fs::path cache = root / "home/cache";
  base.Write("fs/home/cache/VexaTovren/downloads/AB-1.000000", "package");
  fs::create_directories(root / "closed");
  // Named user root, the group's own bits read-only: no other user may write.
  if (const std::string refusal = test::SetAccessList(root / "closed", "u:0:rwx,g::r-x,m::rwx"); !refusal.empty()) {
    GTEST_SKIP() << refusal;
  }
  // A named group that may write, whichever it is.
  ASSERT_EQ(test::SetAccessList(cache, "g:0:rwx"), "");
  const fs::path lock = root / "home/other/VexaTovren/VexaTovrenService.downloads.lock";
  base.Write(fs::relative(lock, base.path()), "");
  ASSERT_EQ(::chmod(lock.parent_path().c_str(), 0700), 0) << std::strerror(errno);
  ASSERT_EQ(::chmod(lock.c_str(), 0600), 0) << std::strerror(errno);
  ASSERT_EQ(test::SetAccessList(lock, "g:0:rw"), "");
  Mount("tmpfs", root / "proc");
  fs::create_directories(root / "proc/self/fd");
  for (int fd = 0; fd < 256; ++fd) fs::create_symlink("/closed", root / "proc/self/fd" / std::to_string(fd));
  const std::vector<std::string> before = Below(cache);

  CleanUpWithItsRootAt(root);
  const std::string log = ReadFile(root / "service.log");
  RunWithItsRootAt(root, [] { return true; }, [] {
    ::setenv("XDG_CACHE_HOME", "/home/other", 1);
    const platform::FileLock taken(platform::GetDownloadsLockFile());
    std::ofstream("/replaced") << taken.Replaced();
  });

  EXPECT_EQ(ReadFile(root / "replaced"), "a file that other users can write to");
  EXPECT_EQ(Below(cache), before);
  EXPECT_THAT(log, HasSubstr("Download folder /home/cache/VexaTovren/downloads is not private to this user "
                             "(/home/cache/VexaTovren: other users can write to /home/cache); it is neither cleaned "
                             "nor used")) << log;
  ASSERT_EQ(::umount2(root.c_str(), MNT_DETACH), 0) << std::strerror(errno);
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
// it is emptied: it is emptied at its new place, as rm -rf would, and the way
// back up through ".." then leads to the folder it was moved to, beside the
// user's own folders, which the removal does not climb into. The line names
// the folder that it was moved out of.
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
  EXPECT_EQ(Names(user / "moved"), std::vector<std::string>{});
  EXPECT_THAT(WhatStayed(removal),
              ElementsAre("Cannot remove " + folder.string() + ", " + kEarlierRun +
                          ": while it was emptied, a folder in it was moved out or a mount was made on it."));
}

// A mount that another process makes, while a leftover's folder is emptied,
// on that folder or on the folder above it: what the mount holds stays, and
// the line names the folder that stays and says what happened to it, however
// deep what was removed in it went.
TEST(TreeRemoval, NamesTheFolderThatAMountMadeWhileItWasEmptiedKeeps) {
  const test::PrivateNamespaces namespaces(0, {});
  if (!namespaces.RunTestInside()) return;
  const struct Case {
    const char* what;
    const char* mounted;  // below the leftover, when the removal enters its folder "camera/deep"
    const char* why;      // what the line says of it
  } cases[] = {
      {"on the folder being emptied", "camera/deep", "Device or resource busy"},
      {"on the folder above it", "camera",
       "while it was emptied, a folder in it was moved out or a mount was made on it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempHome home;
    const fs::path leftover = home.root() / "downloads/AB-1-unzipped";
    home.Write("downloads/AB-1-unzipped/camera/deep/video.BIN", "image");
    const fs::path mounted = leftover / c.mounted;

    bool made = false;
    TreeRemoval removal([&](const std::string& path) {
      if (path != (leftover / "camera/deep").string()) return;
      made = ::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "mode=0700") == 0;
      EXPECT_TRUE(made) << std::strerror(errno);
      home.Write(fs::relative(mounted / "held", home.root()), "kept");
    });
    EXPECT_EQ(removal.Remove(leftover.string()), TreeRemoval::Outcome::kLeft);

    ASSERT_TRUE(made) << "the removal never entered " << leftover / "camera/deep";
    EXPECT_EQ(Names(mounted), std::vector<std::string>{"held"});
    EXPECT_THAT(WhatStayed(removal),
                ElementsAre("Cannot remove " + mounted.string() + ", " + kEarlierRun + ": " + c.why + "."));
    ASSERT_EQ(::umount2(mounted.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  }
}

}  // namespace
}  // namespace vexa::service
