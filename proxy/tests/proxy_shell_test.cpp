#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <thread>

#include "platform/linux/app_delegate.h"
#include "platform/linux/app_paths.h"
#include "main_loop.h"
#include "platform/linux/proc_service_probe.h"
#include "child_process.h"
#include "deadline.h"
#include "ordinary_user.h"
#include "temp_folder.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace vexa::proxy::platform {

void PrintTo(const ServiceProbeAnswer& answer, std::ostream* out) {
  constexpr const char* kStates[] = {"running", "not running", "cannot tell"};
  *out << kStates[static_cast<int>(answer.state)];
  if (!answer.reason.empty()) {
    *out << " (" << answer.reason << ")";
  }
}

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
    const fs::path folder = Folder(pid);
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
  // The file opens but cannot be read.
  void MakeUnreadable(int pid, const std::string& file) const {
    const fs::path path = Folder(pid) / file;
    fs::remove(path);
    fs::create_directory(path);
  }
  // As when the process ended while its files were read.
  void Remove(int pid, const std::string& file) const { fs::remove(Folder(pid) / file); }
  fs::path Folder(int pid) const { return root_.path() / std::to_string(pid); }
  const fs::path& Root() const { return root_.path(); }
  ServiceProbeAnswer Answer() const { return ProcServiceProbe(root_.path().string()).IsTovrenServiceRunning(); }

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
    EXPECT_EQ(proc.Answer(), test.running ? ServiceProbeAnswer::Running() : ServiceProbeAnswer::NotRunning());
  }
}

TEST(ProcServiceProbeTest, LooksPastOtherProcessesAndItself) {
  FakeProc proc;
  EXPECT_EQ(proc.Answer(), ServiceProbeAnswer::NotRunning());
  proc.Add(getpid(), 'R', "/opt/vexa/VexaTovrenService", "");
  EXPECT_EQ(proc.Answer(), ServiceProbeAnswer::NotRunning());
  proc.Add(10, 'S', "/usr/sbin/sshd", "sshd");
  proc.Add(11, 'Z', "/opt/vexa/VexaTovrenService", "");
  EXPECT_EQ(proc.Answer(), ServiceProbeAnswer::NotRunning());
  proc.Add(12, 'S', "/opt/vexa/VexaTovrenService", "");
  EXPECT_EQ(proc.Answer(), ServiceProbeAnswer::Running());
}

// A file that is gone means that the process ended; one that is there but
// cannot be read leaves open whether the process is the service.
TEST(ProcServiceProbeTest, AGoneFileIsAProcessThatEndedAndAnUnreadableOneCannotTell) {
  for (const char* file : {"stat", "status", "cmdline"}) {
    SCOPED_TRACE(file);
    FakeProc proc;
    // The exe link unreadable, so that the name comes from cmdline.
    proc.Add(10, 'S', "", "/opt/vexa/VexaTovrenService");
    proc.Remove(10, file);
    EXPECT_EQ(proc.Answer(), ServiceProbeAnswer::NotRunning());

    proc.Add(11, 'S', "", "/opt/vexa/VexaTovrenService");
    proc.MakeUnreadable(11, file);
    EXPECT_EQ(proc.Answer(), ServiceProbeAnswer::CannotTell("cannot read " + (proc.Folder(11) / file).string() +
                                                            ": Is a directory"));
    // The service found elsewhere is found all the same.
    proc.Add(12, 'S', "/opt/vexa/VexaTovrenService", "");
    EXPECT_EQ(proc.Answer(), ServiceProbeAnswer::Running());
  }
}

// What could be read of a process rules it out, whichever of its files could
// not: so another process's unreadable file does not leave every answer open.
TEST(ProcServiceProbeTest, AnUnreadableFileOfAProcessRuledOutByAnotherLeavesNothingOpen) {
  struct Case {
    const char* what;
    char state;
    std::string cmdline;
    uid_t uid;
    const char* unreadable;
  };
  const std::vector<Case> cases = {
      {"another user's, stat unreadable", 'S', "/opt/vexa/VexaTovrenService", getuid() + 1, "stat"},
      {"another program, stat unreadable", 'S', "/usr/bin/python3", getuid(), "stat"},
      {"another program, status unreadable", 'S', "/usr/bin/python3", getuid(), "status"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    FakeProc proc;
    proc.Add(10, test.state, "", test.cmdline, test.uid);
    proc.MakeUnreadable(10, test.unreadable);
    EXPECT_EQ(proc.Answer(), ServiceProbeAnswer::NotRunning());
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

  EXPECT_EQ(ProcServiceProbe("/proc", kProbingUser).IsTovrenServiceRunning(), ServiceProbeAnswer::NotRunning());
  EXPECT_EQ(ProcServiceProbe("/proc", kOtherUser).IsTovrenServiceRunning(), ServiceProbeAnswer::Running());
}

// Answers each check as `answer` says for its number (0 the first), and
// counts the checks.
class CountingProbe : public ServiceProcessProbe {
 public:
  explicit CountingProbe(std::function<ServiceProbeAnswer(int)> answer) : answer_(std::move(answer)) {}
  ServiceProbeAnswer IsTovrenServiceRunning() const override { return answer_(checks_++); }
  int Checks() const { return checks_; }

 private:
  std::function<ServiceProbeAnswer(int)> answer_;
  mutable std::atomic<int> checks_{0};
};

// `first` to the first `count` checks, then not running.
std::function<ServiceProbeAnswer(int)> Answers(int count, const ServiceProbeAnswer& first) {
  return [count, first](int check) { return check < count ? first : ServiceProbeAnswer::NotRunning(); };
}

// Runs one kill series, its checks `interval` apart, to the end of its loop;
// the checks it made.
int KillChecks(std::function<ServiceProbeAnswer(int)> answer, std::chrono::milliseconds interval = 1ms) {
  MainLoop loop;
  const CountingProbe probe(std::move(answer));
  AppDelegate delegate("unused", loop, probe, interval);
  delegate.OnKillMessage();
  loop.Run();
  return probe.Checks();
}

const ServiceProbeAnswer kCannotTell = ServiceProbeAnswer::CannotTell("no file left");

TEST(KillSequenceTest, QuitsAtTheFirstCheckThatFindsTheServiceGone) {
  for (const auto& before : {ServiceProbeAnswer::Running(), kCannotTell}) {
    for (const int checks_before : {0, 1, 3}) {
      SCOPED_TRACE(::testing::PrintToString(before) + " " + std::to_string(checks_before));
      MainLoop loop;
      const CountingProbe probe(Answers(checks_before, before));
      AppDelegate delegate("unused", loop, probe, 5ms);
      std::thread proxy_thread([&] { delegate.OnKillMessage(); });
      proxy_thread.join();
      loop.Run();
      EXPECT_EQ(probe.Checks(), checks_before + 1);
    }
  }
}

// Whether the service stays or the probe cannot tell, the last check ends the
// proxy; a probe that cannot tell is logged once in a series.
TEST(KillSequenceTest, QuitsAtTheLastCheckWhenTheServiceStays) {
  for (const auto& answer : {ServiceProbeAnswer::Running(), kCannotTell}) {
    SCOPED_TRACE(::testing::PrintToString(answer));
    testing::LogCapture capture;
    EXPECT_EQ(KillChecks(Answers(1000, answer), 2ms), AppDelegate::kKillChecks);
    EXPECT_EQ(capture.Count("Checking if the Tovren service is killed."), std::size_t{AppDelegate::kKillChecks});
    EXPECT_EQ(capture.Count("Unable to tell whether the Tovren service is killed (no file left); it is not taken "
                            "for gone."),
              answer == kCannotTell ? 1u : 0u);
  }
}

// However many Kills come, before the checks or while they run, the one
// series ends the proxy at its last check: none adds checks of its own.
TEST(KillSequenceTest, KillsWhileTheChecksRunAddNoneAndTheLastCheckEnds) {
  testing::LogCapture capture;
  MainLoop loop;
  const CountingProbe probe(Answers(1000, ServiceProbeAnswer::Running()));
  AppDelegate delegate("unused", loop, probe, 2ms);
  delegate.OnKillMessage();
  std::thread proxy_thread([&] {
    for (int i = 0; i < 1000; ++i) delegate.OnKillMessage();
  });
  loop.PostAfter(10ms, [&] { delegate.OnKillMessage(); });
  loop.Run();
  proxy_thread.join();
  EXPECT_EQ(probe.Checks(), AppDelegate::kKillChecks);
  EXPECT_EQ(capture.Count("Initiating self destruct sequence."), 1u);
}

constexpr fs::perms kOpenToAll = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec;

// In a child process as an ordinary user, whom file modes stop (root they do
// not): for each process table, one line with the probe's answer and the
// checks that a kill series makes with it.
[[noreturn]] void ProbeAsAnOrdinaryUser(const std::vector<fs::path>& roots) {
  if (!vexa::test::DropRootRights()) {
    std::_Exit(2);
  }
  for (const auto& root : roots) {
    const ProcServiceProbe probe(root.string());
    const int checks = KillChecks([&probe](int) { return probe.IsTovrenServiceRunning(); });
    std::fprintf(stderr, "%s: %s, %d checks\n", root.filename().c_str(),
                 ::testing::PrintToString(probe.IsTovrenServiceRunning()).c_str(), checks);
  }
  std::_Exit(0);
}

TEST(KillSequenceTest, AProcessTableThatCannotBeListedKeepsTheProxyUntilTheLastCheck) {
  if (const auto refusal = vexa::test::OrdinaryUserRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  // Set up before the child drops its rights: it logs through the open file.
  testing::LogCapture capture;
  const TempFolder closed;
  fs::permissions(closed.path(), fs::perms::none);
  const TempFolder empty;
  fs::permissions(empty.path(), kOpenToAll);
  const std::string closed_name = closed.path().filename().string();
  const std::string empty_name = empty.path().filename().string();
  EXPECT_EXIT(ProbeAsAnOrdinaryUser({closed.path(), empty.path()}), ::testing::ExitedWithCode(0),
              closed_name + ": cannot tell \\(cannot list [^)]*: Permission denied\\), 16 checks\n" + empty_name +
                  ": not running, 1 checks");
  EXPECT_EQ(capture.Count("Unable to tell whether the Tovren service is killed (cannot list " +
                          closed.path().string() + ": Permission denied); it is not taken for gone."),
            1u);
}

// Under hidepid=1, the folders of other users' processes are there but their
// files are closed: such a process is not the service, while one of the
// user's own that cannot be read leaves the answer open.
TEST(ProcServiceProbeTest, AProcessFolderOfAnotherUserThatCannotBeReadIsNotTheService) {
  if (const auto refusal = vexa::test::OrdinaryUserRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  if (geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to make";
  FakeProc others;
  others.Add(4242, 'S', "/opt/vexa/VexaTovrenService", "", vexa::test::kOrdinaryUser);
  fs::permissions(others.Root(), kOpenToAll);
  fs::permissions(others.Folder(4242), fs::perms::owner_all);
  FakeProc own;
  own.Add(4242, 'S', "/opt/vexa/VexaTovrenService", "", vexa::test::kOrdinaryUser);
  fs::permissions(own.Root(), kOpenToAll);
  vexa::test::GiveToOrdinaryUser(own.Folder(4242));
  fs::permissions(own.Folder(4242), fs::perms::none);
  const std::string own_stat = (own.Folder(4242) / "stat").string();
  EXPECT_EXIT(ProbeAsAnOrdinaryUser({others.Root(), own.Root()}), ::testing::ExitedWithCode(0),
              others.Root().filename().string() + ": not running, 1 checks\n" + own.Root().filename().string() +
                  ": cannot tell \\(cannot read " + own_stat + ": Permission denied\\), 16 checks");
}

}  // namespace
}  // namespace vexa::proxy::platform
