#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/linux/app_delegate.h"
#include "platform/linux/app_paths.h"
#include "main_loop.h"
#include "platform/linux/proc_service_probe.h"
#include "child_process.h"
#include "deadline.h"
#include "temp_folder.h"
#include "support/test_support.h"

namespace vexa::proxy::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::ReadFile;
using vexa::test::TempFolder;

// Environment variables of the process, restored afterwards.
class ScopedEnvironment {
 public:
  void Set(const char* name, const std::string& value) {
    const char* old = getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(AppPathsTest, FoldersAndTheNewConfigurationFile) {
  TempFolder home;
  ScopedEnvironment environment;
  environment.Set("HOME", home.path().string());
  environment.Set("XDG_STATE_HOME", (home.path() / "state").string());
  environment.Set("XDG_CONFIG_HOME", "relative/is/ignored");

  const std::string log_folder = CreateLogDirectory();
  EXPECT_EQ(log_folder, (home.path() / "state" / "VexaTovren").string());
  struct stat info {};
  ASSERT_EQ(stat(log_folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  const std::string config = CreateConfigFile(kConfigFileName);
  EXPECT_EQ(config, (home.path() / ".config" / "VexaTovren" / "VexaTovrenServer.config").string());
  EXPECT_EQ(ReadFile(config), "{\n}");

  // An existing file, even an empty one, is left alone.
  std::ofstream(config, std::ios::trunc).close();
  EXPECT_EQ(CreateConfigFile(kConfigFileName), config);
  EXPECT_EQ(ReadFile(config), "");
}

TEST(AppPathsTest, AFolderThatCannotBeMadeIsFatal) {
  TempFolder home;
  std::ofstream(home.path() / "file") << "x";
  try {
    CreateDirectory((home.path() / "file" / "sub").string());
    FAIL() << "created a folder under a file";
  } catch (const StartupFileException& error) {
    EXPECT_EQ(error.Name(), "CannotCreateDirectoryException");
    EXPECT_STREQ(error.what(), "Unable to create log directory.");
  }
}

// A made-up /proc with the processes given as (pid, stat state, exe target or
// "" when unreadable, cmdline, real uid).
class FakeProc {
 public:
  void Add(int pid, char state, const std::string& exe, const std::string& cmdline, uid_t uid = getuid()) {
    const fs::path folder = root_.path() / std::to_string(pid);
    fs::create_directories(folder);
    std::ofstream(folder / "stat") << pid << " (some) name) " << state << " 1 1 1";
    // Real, effective, saved and file-system uid; only the real one is the owner.
    std::ofstream(folder / "status") << "Name:\tsome\nUid:\t" << uid << "\t" << getuid() << "\t" << getuid()
                                     << "\t" << getuid() << "\n";
    if (!exe.empty()) {
      fs::create_symlink(exe, folder / "exe");
    }
    std::ofstream(folder / "cmdline", std::ios::binary) << cmdline;
  }
  // The file opens but cannot be read, as one of a process that ends between
  // the open and the read.
  void MakeUnreadable(int pid, const std::string& file) {
    const fs::path path = root_.path() / std::to_string(pid) / file;
    fs::remove(path);
    fs::create_directory(path);
  }
  bool ServiceRunning() const { return ProcServiceProbe(root_.path().string()).IsTovrenServiceRunning(); }

 private:
  TempFolder root_;
};

TEST(ProcServiceProbeTest, FindsTheServiceByItsExecutable) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    char state;
    std::string exe;
    std::string cmdline;
    bool running;
    uid_t uid = getuid();
  };
  const std::vector<Case> cases = {
      {"running", 'S', "/opt/vexa/VexaTovrenService", "VexaTovrenService\0"s, true},
      {"letter case aside", 'R', "/opt/vexa/vexatovrenservice", "x\0"s, true},
      {"replaced on disk", 'S', "/opt/vexa/VexaTovrenService (deleted)", "x\0"s, true},
      {"exe unreadable, argv[0]", 'S', "", "/opt/vexa/VexaTovrenService\0--flag\0"s, true},
      {"zombie", 'Z', "/opt/vexa/VexaTovrenService", ""s, false},
      {"dead", 'X', "/opt/vexa/VexaTovrenService", ""s, false},
      {"another program", 'S', "/usr/bin/python3", "/opt/VexaTovrenService\0"s, false},
      {"longer name", 'S', "/opt/vexa/VexaTovrenServiceHelper", "x\0"s, false},
      {"the name in an argument only", 'S', "", "/bin/sh\0VexaTovrenService\0"s, false},
      {"another user's", 'S', "/opt/vexa/VexaTovrenService", "VexaTovrenService\0"s, false, getuid() + 1},
      {"another user's, exe unreadable", 'S', "", "/opt/vexa/VexaTovrenService\0"s, false, getuid() + 1},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    FakeProc proc;
    proc.Add(4242, test.state, test.exe, test.cmdline, test.uid);
    EXPECT_EQ(proc.ServiceRunning(), test.running);
  }
}

TEST(ProcServiceProbeTest, LooksPastOtherProcessesAndItself) {
  FakeProc proc;
  EXPECT_FALSE(proc.ServiceRunning());
  proc.Add(getpid(), 'R', "/opt/vexa/VexaTovrenService", "");
  EXPECT_FALSE(proc.ServiceRunning());
  proc.Add(10, 'S', "/usr/sbin/sshd", "sshd");
  proc.Add(11, 'Z', "/opt/vexa/VexaTovrenService", "");
  EXPECT_FALSE(proc.ServiceRunning());
  proc.Add(12, 'S', "/opt/vexa/VexaTovrenService", "");
  EXPECT_TRUE(proc.ServiceRunning());
}

TEST(ProcServiceProbeTest, AProcessThatEndsWhileItIsReadIsPassedOver) {
  for (const char* file : {"stat", "status", "cmdline"}) {
    SCOPED_TRACE(file);
    FakeProc proc;
    // The exe link unreadable, so that the name comes from cmdline.
    proc.Add(10, 'S', "", "/opt/vexa/VexaTovrenService");
    proc.MakeUnreadable(10, file);
    EXPECT_FALSE(proc.ServiceRunning());
  }
}

// A real process named VexaTovrenService under one uid, looked for on behalf
// of another: only root can start one, so other runs skip. Neither uid is
// this test's own, whose services other tests may be running meanwhile.
TEST(ProcServiceProbeTest, AnotherUsersServiceProcessDoesNotCount) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "running a process as another user needs root";
  }
  constexpr uid_t kOtherUser = 65534;
  constexpr uid_t kProbingUser = 65533;
  TempFolder folder;
  fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  const std::string service = (folder.path() / ProcServiceProbe::kServiceExecutable).string();
  fs::copy_file("/bin/sleep", service);
  // The change of user takes away the order to die with the test, which
  // setpriv gives back.
  const std::string other_user = std::to_string(kOtherUser);
  vexa::test::ChildProcess child({"/usr/bin/setpriv", "--reuid=" + other_user, "--regid=" + other_user,
                                  "--clear-groups", "--pdeathsig=keep", service, "600"});
  // Until the child has become the service under the other uid.
  const fs::path exe = fs::path("/proc") / std::to_string(child.Pid()) / "exe";
  std::error_code error;
  ASSERT_TRUE(vexa::test::WaitUntil([&] { return fs::read_symlink(exe, error) == service; }, 10s))
      << "the child did not become the service";

  EXPECT_FALSE(ProcServiceProbe("/proc", kProbingUser).IsTovrenServiceRunning());
  EXPECT_TRUE(ProcServiceProbe("/proc", kOtherUser).IsTovrenServiceRunning());
}

class ScriptedProbe : public ServiceProcessProbe {
 public:
  explicit ScriptedProbe(int running_checks) : running_checks_(running_checks) {}
  bool IsTovrenServiceRunning() const override { return checks_++ < running_checks_; }
  int Checks() const { return checks_; }

 private:
  int running_checks_;
  mutable std::atomic<int> checks_{0};
};

TEST(KillSequenceTest, QuitsAtTheFirstCheckThatFindsTheServiceGone) {
  for (const int running_checks : {0, 1, 3}) {
    SCOPED_TRACE(running_checks);
    MainLoop loop;
    const ScriptedProbe probe(running_checks);
    AppDelegate delegate("unused", loop, probe, 5ms);
    std::thread proxy_thread([&] { delegate.OnKillMessage(); });
    proxy_thread.join();
    loop.Run();
    EXPECT_EQ(probe.Checks(), running_checks + 1);
  }
}

TEST(KillSequenceTest, QuitsAtTheLastCheckWhenTheServiceStays) {
  MainLoop loop;
  const ScriptedProbe probe(1000);
  AppDelegate delegate("unused", loop, probe, 2ms);
  delegate.OnKillMessage();
  loop.Run();
  EXPECT_EQ(probe.Checks(), AppDelegate::kKillChecks);
}

TEST(KillSequenceTest, TwoKillsRunTwoSeriesAndTheFirstEndWins) {
  MainLoop loop;
  const ScriptedProbe probe(1000);
  AppDelegate delegate("unused", loop, probe, 20ms);
  delegate.OnKillMessage();
  loop.PostAfter(10ms, [&] { delegate.OnKillMessage(); });
  loop.Run();
  // The first series reached its last check; the second had run a few.
  EXPECT_GT(probe.Checks(), AppDelegate::kKillChecks);
  EXPECT_LT(probe.Checks(), 2 * AppDelegate::kKillChecks);
}

}  // namespace
}  // namespace vexa::proxy::platform
