#include "platform/linux/platform_utils.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access_list.h"
#include "deadline.h"
#include "ordinary_user.h"
#include "platform/linux/file_lock.h"
#include "platform/linux/private_groups.h"
#include "platform/linux/tree_removal.h"
#include "platform/linux/trusted_folder.h"
#include "stand_in_accounts.h"
#include "test_env.h"

namespace vexa::service::platform {
namespace {

using ::testing::MatchesRegex;
using testing::ReadFile;
using testing::TempHome;

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(SettingsStore, FirstSaveCreatesAPrivateFileAndLaterSavesKeepOtherKeys) {
  TempHome home;
  std::string value = "untouched";
  EXPECT_EQ(GetAnalyticOption(value), kSettingsError);
  EXPECT_EQ(value, "untouched");

  ASSERT_EQ(SaveAnalyticOption("true"), 0);
  const auto file = home.ConfigFolder() / "VexaTovrenService.settings.json";
  EXPECT_EQ(GetPropertyConfigFile(), file.string());
  EXPECT_EQ(ModeOf(file), 0600);
  EXPECT_EQ(nlohmann::json::parse(ReadFile(file)), (nlohmann::json{{"Analytics", "true"}}));

  ASSERT_EQ(SaveRoomName("Board room"), 0);
  ASSERT_EQ(SaveEulaOption("1"), 0);
  std::string analytics, eula, name;
  EXPECT_EQ(GetAnalyticOption(analytics), 0);
  EXPECT_EQ(GetEulaOption(eula), 0);
  EXPECT_EQ(GetRoomName(name), 0);
  EXPECT_EQ(analytics, "true");
  EXPECT_EQ(eula, "1");
  EXPECT_EQ(name, "Board room");
  EXPECT_EQ(ModeOf(file), 0600);
}

TEST(SettingsStore, UnknownKeysAreCarriedAlong) {
  TempHome home;
  home.Write("config/VexaTovren/VexaTovrenService.settings.json",
             R"({"Theme": {"dark": true}, "Name": "old", "Count": 3})");
  ASSERT_EQ(SaveRoomName("new"), 0);
  auto stored = nlohmann::json::parse(ReadFile(home.ConfigFolder() / "VexaTovrenService.settings.json"));
  EXPECT_EQ(stored, (nlohmann::json{{"Theme", {{"dark", true}}}, {"Name", "new"}, {"Count", 3}}));
}

TEST(SettingsStore, NonTextValuesReadAsErrors) {
  TempHome home;
  home.Write("config/VexaTovren/VexaTovrenService.settings.json",
             R"({"Analytics": 1, "Eula": true, "Name": null})");
  std::string value = "kept";
  EXPECT_EQ(GetAnalyticOption(value), kSettingsError);
  EXPECT_EQ(GetEulaOption(value), kSettingsError);
  EXPECT_EQ(GetRoomName(value), kSettingsError);
  EXPECT_EQ(value, "kept");
}

TEST(SettingsStore, ACorruptFileReadsAsEmptyAndIsReplacedOnSave) {
  TempHome home;
  home.Write("config/VexaTovren/VexaTovrenService.settings.json", "{not json");
  std::string value;
  EXPECT_EQ(GetRoomName(value), kSettingsError);
  ASSERT_EQ(SaveRoomName("Lab"), 0);
  EXPECT_EQ(GetRoomName(value), 0);
  EXPECT_EQ(value, "Lab");
}

TEST(SettingsStore, AFailedWriteLeavesTheOldFile) {
  TempHome home;
  ASSERT_EQ(SaveRoomName("Lab"), 0);
  const auto file = home.ConfigFolder() / "VexaTovrenService.settings.json";
  const std::string before = ReadFile(file);
  // JSON cannot hold bytes that are not UTF-8, so this save cannot be written.
  EXPECT_EQ(SaveRoomName(std::string("bad \xff byte")), kSettingsError);
  EXPECT_EQ(ReadFile(file), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.ConfigFolder()),
                          std::filesystem::directory_iterator()),
            1)
      << "no temporary file may be left behind";
}

TEST(SettingsStore, ATextWithANulIsStoredWhole) {
  TempHome home;
  const std::string name("Room\0B", 6);
  ASSERT_EQ(SaveRoomName(name), 0);
  std::string read;
  ASSERT_EQ(GetRoomName(read), 0);
  EXPECT_EQ(read, name);
}

TEST(TestConfiguration, ValuesReadAsText) {
  TempHome home;
  EXPECT_EQ(GetTestConfig("server"), "");
  EXPECT_EQ(GetDefaultLogLevel(), 2);

  home.WriteTestConfig(R"({"server": 8080, "other": "x", "flag": true, "list": [1]})");
  EXPECT_EQ(GetTestConfig("server"), "8080");
  EXPECT_EQ(GetTestConfig("other"), "x");
  EXPECT_EQ(GetTestConfig("flag"), "");
  EXPECT_EQ(GetTestConfig("list"), "");
  EXPECT_EQ(GetTestConfig("missing"), "");
  EXPECT_EQ(GetTestConfig(""), "");
}

TEST(TestConfiguration, LogLevel) {
  const struct {
    const char* json;
    int level;
  } cases[] = {
      {R"({"log_level": "0"})", 0},   {R"({"log_level": "6"})", 6},     {R"({"log_level": 4})", 4},
      {R"({"log_level": "7"})", 2},   {R"({"log_level": "-1"})", 2},    {R"({"log_level": "debug"})", 2},
      {R"({"log_level": ""})", 2},    {R"({"log_level": null})", 2},    {R"({})", 2},
      {R"(["log_level"])", 2},        {"garbage", 2},
  };
  for (const auto& c : cases) {
    TempHome home;
    home.WriteTestConfig(c.json);
    EXPECT_EQ(GetDefaultLogLevel(), c.level) << c.json;
  }
}

TEST(Paths, AddPathComponent) {
  EXPECT_EQ(AddPathComponent("/a/b", ""), "/a/b");
  EXPECT_EQ(AddPathComponent("/a/b", "c"), "/a/b/c");
  EXPECT_EQ(AddPathComponent("/a/b/", "c"), "/a/b//c");
  EXPECT_EQ(AddPathComponent("", "c"), "/c");
}

TEST(Paths, LogPathLivesInAPrivateStateFolder) {
  TempHome home;
  const auto folder = home.root() / "state" / "VexaTovren";
  EXPECT_EQ(GetDefaultLogPath(), (folder / "VexaTovrenService.log").string());
  EXPECT_EQ(GetDefaultLogPath("other.log"), (folder / "other.log").string());
  EXPECT_EQ(ModeOf(folder), 0700);
}

TEST(Paths, DownloadLocationsAreFreshAndPrivate) {
  TempHome home;
  const auto folder = home.root() / "cache" / "VexaTovren" / "downloads";
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string path = GetDownloadLocation();
    EXPECT_EQ(std::filesystem::path(path).parent_path(), folder);
    EXPECT_THAT(std::filesystem::path(path).filename().string(),
                MatchesRegex("[0-9A-F-]{36}-[0-9]+\\.[0-9]{6}"));
    EXPECT_FALSE(std::filesystem::exists(path));
    seen.insert(path);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(ModeOf(folder), 0700);
}

TEST(Paths, ExistingDownloadFolderIsNarrowedToTheOwner) {
  TempHome home;
  const auto folder = home.root() / "cache" / "VexaTovren" / "downloads";
  std::filesystem::create_directories(folder);
  chmod(folder.c_str(), 0777);
  GetDownloadLocation();
  EXPECT_EQ(ModeOf(folder), 0700);
}

TEST(Paths, MakeAndRemoveDirectory) {
  TempHome home;
  const auto nested = home.root() / "x" / "y" / "z";
  EXPECT_FALSE(MakeDirectory(""));
  EXPECT_TRUE(MakeDirectory(nested.string()));
  EXPECT_TRUE(MakeDirectory(nested.string()));
  home.Write("x/y/z/file", "data");
  home.Write("plain", "data");
  EXPECT_FALSE(MakeDirectory((home.root() / "plain").string()));

  TreeRemoval removal;
  EXPECT_EQ(removal.Remove((home.root() / "x").string()), TreeRemoval::Outcome::kRemoved);
  EXPECT_FALSE(std::filesystem::exists(home.root() / "x"));
  EXPECT_EQ(removal.Remove((home.root() / "plain").string()), TreeRemoval::Outcome::kRemoved);
  EXPECT_EQ(removal.Remove((home.root() / "missing").string()), TreeRemoval::Outcome::kAbsent);
}

// Sets environment variables for a test and puts back what they were.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::vector<std::string> names) {
    for (auto& name : names) {
      const char* value = std::getenv(name.c_str());
      saved_.emplace_back(std::move(name), value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) Set(name, value);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  static void Set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Where the three XDG folders are. A variable moves its folder only when it
// holds an absolute path: unset, empty or relative (which would tie the
// folder to the working folder), it is ignored and the folder is the usual
// one under the home folder, which is $HOME or, when HOME is unset or empty,
// the user's passwd entry's.
TEST(Paths, XdgFoldersFollowTheirVariablesOrFallBackUnderTheHomeFolder) {
  ScopedEnvironment saved({"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"});
  const passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr) << "the test's user has no passwd entry";
  const std::string account_home = entry->pw_dir;
  ASSERT_NE(account_home, "/home/someone");

  const struct Folder {
    std::string (*get)();
    const char* variable;
    const char* usual;  // under the home folder
  } folders[] = {
      {&GetConfigHome, "XDG_CONFIG_HOME", ".config"},
      {&GetStateHome, "XDG_STATE_HOME", ".local/state"},
      {&GetCacheHome, "XDG_CACHE_HOME", ".cache"},
  };
  const struct Case {
    std::optional<std::string> home;
    std::optional<std::string> value;  // each variable's, its own name appended when absolute
    bool moved;
  } cases[] = {
      {"/home/someone", std::nullopt, false}, {"/home/someone", "", false},
      {"/home/someone", "relative/xdg", false}, {"/home/someone", "/elsewhere/xdg", true},
      {std::nullopt, std::nullopt, false},    {std::nullopt, "", false},
      {std::nullopt, "relative/xdg", false},  {std::nullopt, "/elsewhere/xdg", true},
      {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    for (const Folder& folder : folders) {
      const std::optional<std::string> value =
          c.value && c.value->starts_with('/') ? std::optional(*c.value + "/" + folder.variable) : c.value;
      SCOPED_TRACE(std::string(folder.variable) + "=" + value.value_or("(unset)") +
                   ", HOME=" + c.home.value_or("(unset)"));
      ScopedEnvironment::Set("HOME", c.home);
      ScopedEnvironment::Set(folder.variable, value);
      const std::string home = c.home && !c.home->empty() ? *c.home : account_home;
      EXPECT_EQ(folder.get(), c.moved ? *value : home + "/" + folder.usual);
    }
  }
}

// The service makes every folder it needs that is missing owner-only, the
// cache folder above its own too, as the XDG base directories ask.
TEST(Paths, FoldersTheServiceMakesAreOwnerOnly) {
  TempHome home;
  ScopedEnvironment saved({"HOME", "XDG_CACHE_HOME"});
  setenv("HOME", (home.root() / "home").c_str(), 1);
  unsetenv("XDG_CACHE_HOME");
  std::filesystem::create_directory(home.root() / "home");
  EXPECT_FALSE(GetDownloadLocation().empty());
  for (const char* made : {"home/.cache", "home/.cache/VexaTovren", "home/.cache/VexaTovren/downloads"}) {
    EXPECT_EQ(ModeOf(home.root() / made), 0700) << made;
  }
  setenv("XDG_CACHE_HOME", (home.root() / "new" / "cache").c_str(), 1);
  EXPECT_FALSE(GetDownloadsLockFile().empty());
  for (const char* made : {"new", "new/cache", "new/cache/VexaTovren"}) {
    EXPECT_EQ(ModeOf(home.root() / made), 0700) << made;
  }
}

// Nothing is made where a link leads: a home that is a link to a disk that
// is not mounted would otherwise get the service's folders on the mount
// point's own file system, taken for the disk's. The home reads as not
// there, for the log, the downloads and the settings alike.
TEST(Paths, NothingIsMadeWhereALinkLeadsToAFolderThatIsNotThere) {
  namespace fs = std::filesystem;
  TempHome home;
  const fs::path mount_point = home.root() / "mnt";
  fs::create_directories(mount_point);
  for (const char* xdg : {"config", "state", "cache"}) {
    fs::create_directory_symlink(mount_point / "disk" / xdg, home.root() / xdg);
  }
  std::string log;
  std::string downloads;
  std::string settings;
  EXPECT_EQ(GetDefaultLogPath({}, &log), "");
  EXPECT_EQ(GetDownloadLocation(&downloads), "");
  EXPECT_EQ(SaveRoomName("Room", &settings), kSettingsError);
  const std::string missing = ": No such file or directory";
  EXPECT_EQ(log, "Unable to prepare the log folder " + (home.root() / "state/VexaTovren").string() + missing);
  EXPECT_EQ(downloads, (home.root() / "cache/VexaTovren").string() + missing);
  EXPECT_EQ(settings, "Cannot save Name: the configuration folder " + (home.root() / "config/VexaTovren").string() +
                          " is not used: No such file or directory.");
  EXPECT_TRUE(fs::is_empty(mount_point)) << "something was made where a link leads";
}

// The configuration folder is never narrowed, whichever other folder of the
// service's it is too (here through a link of the user's in its place), and
// the start's note says which: what another user put there while it was open
// would stay, and pass for the user's. (The download folder, which is
// emptied, is not used as the configuration folder at all.)
TEST(Paths, TheConfigurationFolderIsNotNarrowedInAnyOtherRole) {
  namespace fs = std::filesystem;
  const struct Case {
    const char* role;
    const char* folder;  // below the root
    std::function<void()> use;
  } cases[] = {
      {"log folder", "state/VexaTovren", [] { EXPECT_NE(GetDefaultLogPath(), ""); }},
      {"cache folder", "cache/VexaTovren", [] { EXPECT_NE(GetDownloadsLockFile(), ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    TempHome home;
    const fs::path folder = home.root() / c.folder;
    fs::create_directories(folder);
    ASSERT_EQ(chmod(folder.c_str(), 0750), 0);
    fs::create_directories(home.root() / "config");
    fs::create_directory_symlink(folder, home.ConfigFolder());
    c.use();
    EXPECT_EQ(ModeOf(folder), 0750) << "the configuration folder was narrowed";
    EXPECT_EQ(FoldersSharedWithTheConfiguration(),
              std::vector<std::string>{"The " + std::string(c.role) + " " + folder.string() +
                                       " is also the configuration folder " + home.ConfigFolder().string() +
                                       ", which is never narrowed to owner-only: the " + c.role +
                                       " is used as it is, and only while no other user can write to it."});
  }
}

// What `check` answers when it runs as an ordinary user: a child process
// takes that user's rights and sends the answer back, with `accounts`
// standing in for the machine's when given. `as_root` runs before, with
// root's rights, in the accounts' mount namespace: what it answers, when
// anything, is the answer. A child that has not answered within seconds is
// killed, and the answer says so: the kernel does not end it with the test
// program once it has changed its user.
std::string AnswerAsOrdinaryUser(const std::function<std::string()>& check,
                                 const vexa::test::StandInAccounts* accounts = nullptr,
                                 const std::function<std::string()>& as_root = {}) {
  constexpr std::chrono::seconds kAnswerWait{20};
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::string("no pipe: ") + std::strerror(errno);
  const pid_t child = fork();
  if (child == 0) {
    ::close(ends[0]);
    std::string answer;
    if (accounts != nullptr && accounts->Enter() != 0) {
      answer = "cannot enter the stand-in accounts";
    } else if (as_root) {
      answer = as_root();
    }
    if (answer.empty()) answer = vexa::test::DropRootRights() ? check() : "cannot become an ordinary user";
    WriteAll(ends[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string answer;
  bool answered = false;
  const vexa::test::Deadline deadline(kAnswerWait);
  while (child > 0 && !deadline.Passed()) {
    pollfd readable{.fd = ends[0], .events = POLLIN, .revents = 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(deadline.Left().count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char chunk[4096];
    const ssize_t n = ::read(ends[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      answered = n == 0;
      break;
    }
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  if (child > 0 && !answered) ::kill(child, SIGKILL);
  int status = 0;
  while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (child > 0 && !answered) {
    return "the check run as an ordinary user did not answer within " + std::to_string(kAnswerWait.count()) +
           " s: " + answer;
  }
  if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child did not end well: " + answer;
  return answer;
}

// The service judges folders and files from several threads at once, and
// each asks whether a group is the user's private group: every one of them
// gets the answer of the one reading of the accounts (run under
// ThreadSanitizer, this shows that they share it safely).
TEST(PrivateGroupsTest, ThreadsAskingAtOnceShareOneReadingOfTheAccounts) {
  constexpr int kThreads = 8;
  const gid_t groups[] = {getegid(), getegid() + 1};
  PrivateGroups once;
  const bool alone[] = {once.Includes(groups[0]), once.Includes(groups[1])};
  PrivateGroups shared;
  std::vector<int> answers(kThreads * 2, -1);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        for (int g = 0; g < 2; ++g) answers[static_cast<std::size_t>(i * 2 + g)] = shared.Includes(groups[g]);
      });
    }
  }
  for (int i = 0; i < kThreads * 2; ++i) EXPECT_EQ(answers[static_cast<std::size_t>(i)], alone[i % 2]) << i;
}

// Gives `path` (not what it holds) to `user` and `group` with `mode`.
void Own(const std::filesystem::path& path, uid_t user, gid_t group, mode_t mode) {
  ASSERT_EQ(lchown(path.c_str(), user, group), 0) << path << ": " << std::strerror(errno);
  if (!std::filesystem::is_symlink(path)) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  }
}

// For folders that the tests below give to users: the ordinary user is the
// service's user, root is another user.
class FolderTrust : public ::testing::Test {
 protected:
  static constexpr uid_t kUser = vexa::test::kOrdinaryUser;
  static constexpr uid_t kOther = 0;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give folders to other users";
    if (const auto refusal = vexa::test::OrdinaryUserRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
    // The ordinary user must reach the folders, and find its XDG folders its own.
    ASSERT_EQ(chmod(home_.root().c_str(), 0755), 0);
    for (const char* xdg : {"config", "cache", "elsewhere"}) {
      std::filesystem::create_directory(home_.root() / xdg);
      Own(home_.root() / xdg, kUser, kUser, 0755);
    }
  }

  TempHome home_;
};

// A folder in what is removed that the user cannot open (one that can be
// read but not searched) stays, with why, and so do the folders on the way
// to it; what else they hold goes.
TEST_F(FolderTrust, ARemovalGoesOnPastAFolderThatItCannotOpen) {
  namespace fs = std::filesystem;
  const fs::path leftover = home_.root() / "cache" / "AB-1-unzipped";
  home_.Write("cache/AB-1-unzipped/camera/closed/image.BIN", "image");
  for (int i = 0; i < 8; ++i) home_.Write("cache/AB-1-unzipped/camera/" + std::to_string(i) + "/image.BIN", "image");
  vexa::test::GiveToOrdinaryUser(leftover);
  ASSERT_EQ(chmod((leftover / "camera/closed").c_str(), 0600), 0) << std::strerror(errno);
  const std::string answer = AnswerAsOrdinaryUser([&] {
    TreeRemoval removal;
    std::string said = removal.Remove(leftover.string()) == TreeRemoval::Outcome::kLeft ? "left" : "not left";
    for (const TreeRemoval::Leftover& left : removal.Left()) said += " | " + left.Line("left by an earlier run");
    return said;
  });
  EXPECT_EQ(answer, "left | Cannot remove " + (leftover / "camera/closed").string() +
                        ", left by an earlier run: Permission denied.");
  std::set<std::string> below;
  for (const auto& entry : fs::recursive_directory_iterator(leftover)) {
    below.insert(fs::relative(entry.path(), leftover).string());
  }
  EXPECT_EQ(below, (std::set<std::string>{"camera", "camera/closed", "camera/closed/image.BIN"}));
}

// The test configuration and the settings are read, and the settings saved,
// only in a configuration folder of the user's own (its owner decides, not
// its group) that no other user can write to; a link to such a folder is
// followed, a link to any other is not. Each file is used only when it is the
// user's own regular file that no other user can write to. Otherwise what is
// refused reads as absent, each save fails and leaves the settings file as it
// is, and a line says why.
TEST_F(FolderTrust, TheConfigurationIsUsedOnlyInAFolderAndFilesOfTheUsersOwnClosedToOthers) {
  namespace fs = std::filesystem;
  const fs::path config = home_.root() / "config" / "VexaTovren";
  const std::string test_config = (config / "VexaTovrenService.test.json").string();
  const std::string settings = (config / "VexaTovrenService.settings.json").string();
  const std::string folder_refused = "The configuration folder " + config.string() + " is not used: ";
  const auto test_config_refused = [&](const std::string& why) {
    return "The test configuration " + test_config + " is not used: " + why + ". Its built-in defaults are used.";
  };
  const auto settings_refused = [&](const std::string& why) {
    return "The settings file " + settings + " is not used: " + why + ". The settings are neither read nor saved.";
  };
  struct File {
    uid_t owner = kUser;
    mode_t mode = 0644;
    bool link = false;  // a link of the user's to such a file elsewhere
  };
  const struct Case {
    const char* what;
    uid_t owner;
    gid_t group;
    mode_t mode;
    const char* link_to;  // below the root; the folder is there, and a link to it in the config folder's place
    File test_config;
    File settings;
    std::string refusals;  // the lines that say what is not used, one after the other; none when all is
    bool test_config_used;
    bool settings_used;
  } cases[] = {
      {"the user's own", kUser, kUser, 0700, nullptr, {}, {}, "", true, true},
      {"the user's own in another group", kUser, kOther, 0750, nullptr, {}, {}, "", true, true},
      {"another user's in the user's group", kOther, kUser, 0750, nullptr, {kOther}, {kOther},
       folder_refused + "it belongs to another user", false, false},
      // Root's group, which is not the user's private group.
      {"the user's own, open to its group's writes", kUser, kOther, 0770, nullptr, {}, {},
       folder_refused + "other users can write to it", false, false},
      {"the user's own, open to all writes", kUser, kUser, 0777, nullptr, {}, {},
       folder_refused + "other users can write to it", false, false},
      {"a link to a folder of the user's own", kUser, kUser, 0700, "elsewhere/own", {}, {}, "", true, true},
      {"a link to another user's folder", kOther, kOther, 0755, "elsewhere/other", {kOther}, {kOther},
       folder_refused + "it belongs to another user", false, false},
      {"the user's own, with another user's files", kUser, kUser, 0700, nullptr, {kOther}, {kOther},
       test_config_refused("it is another user's file") + settings_refused("it is another user's file"), false,
       false},
      {"the user's own, with a test configuration that all may write to", kUser, kUser, 0700, nullptr,
       {kUser, 0666}, {}, test_config_refused("it is a file that other users can write to"), false, true},
      {"the user's own, with a link in the settings file's place", kUser, kUser, 0700, nullptr, {},
       {kUser, 0644, true}, settings_refused("it is a symbolic link"), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = c.link_to != nullptr ? home_.root() / c.link_to : config;
    const struct {
      const char* name;
      const char* content;
      File file;
    } files[] = {
        {"VexaTovrenService.test.json", R"({"server": "http://own"})", c.test_config},
        {"VexaTovrenService.settings.json", R"({"Name": "Own room"})", c.settings},
    };
    for (const auto& file : files) {
      const fs::path path = folder / file.name;
      const fs::path written = file.file.link ? home_.root() / "elsewhere" / file.name : path;
      home_.Write(fs::relative(written, home_.root()), file.content);
      Own(written, file.file.owner, file.file.owner, file.file.mode);
      if (file.file.link) {
        fs::create_symlink(written, path);
        Own(path, kUser, kUser, 0);
      }
    }
    Own(folder, c.owner, c.group, c.mode);
    if (c.link_to != nullptr) {
      fs::create_directory_symlink(folder, config);
      Own(config, kUser, kUser, 0);
    }
    const std::string answer = AnswerAsOrdinaryUser([] {
      std::string name = "(absent)";
      const int read = GetRoomName(name);
      std::string refusals = ConfigFolderRefusal();
      for (const std::string& line : ConfigFileRefusals()) refusals += line;
      return FindTestConfig("server").value_or("(absent)") + " | " + std::to_string(read) + " " + name + " | " +
             std::to_string(SaveRoomName("New room")) + " | " + refusals;
    });
    EXPECT_EQ(answer, std::string(c.test_config_used ? "http://own" : "(absent)") + " | " +
                          (c.settings_used ? "0 Own room | 0 | " : "60000 (absent) | 60000 | ") + c.refusals);
    if (!c.settings_used) {
      EXPECT_EQ(ReadFile(folder / "VexaTovrenService.settings.json"), R"({"Name": "Own room"})")
          << "a refused settings file was changed";
    }
    fs::remove_all(config);
    fs::remove_all(home_.root() / "elsewhere");
    fs::create_directory(home_.root() / "elsewhere");
    Own(home_.root() / "elsewhere", kUser, kUser, 0755);
  }
}

// The service's folders are used only when every folder on the way to them,
// from "/" down, is one that only the user or root can change: a folder of a
// third user, or one that others may write to without the sticky bit, could
// have a folder of the user's swapped for a link, and what is done there by
// path land elsewhere. In a sticky folder open to others, as /tmp, the
// user's own folders and links are used, another user's link is not. Links
// are followed and their targets judged the same way. Each refusal names the
// folder and says why, for the log's folder, the cache's and the
// configuration's alike.
TEST_F(FolderTrust, TheServicesFoldersAreUsedOnlyWhereNoOtherUserCanChangeTheWay) {
  namespace fs = std::filesystem;
  constexpr uid_t kThird = 4242;  // a user that is neither the service's nor root
  ScopedEnvironment saved({"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"});
  const fs::path root = home_.root();
  // Folders of root's, and the user's homes in them.
  const auto make = [](const fs::path& folder, uid_t owner, mode_t mode) {
    fs::create_directories(folder);
    Own(folder, owner, owner, mode);
  };
  const auto homes = [&](const fs::path& folder) {
    for (const char* home : {"config", "state", "cache"}) make(folder / home, kUser, 0755);
  };
  // The homes in a folder of the user's, and a link of `owner`'s to it in a
  // sticky folder of root's with `mode`.
  const auto linked_from_sticky = [&](uid_t owner, mode_t mode) {
    return [&, owner, mode] {
      make(root / "sticky", 0, mode);
      make(root / "users", kUser, 0755);
      homes(root / "users");
      fs::create_directory_symlink(root / "users", root / "sticky" / "link");
      Own(root / "sticky" / "link", owner, owner, 0);
    };
  };
  const struct Case {
    const char* what;
    std::function<void()> prepare;
    fs::path way;         // the folder under which the three homes are
    std::string refusal;  // why nothing is used there; none when all is
  } cases[] = {
      {"a folder of root's open to all, not sticky",
       [&] {
         make(root / "open", 0, 0777);
         homes(root / "open");
       },
       root / "open", "other users can write to " + (root / "open").string()},
      // Root's group is not the user's private group.
      {"a folder of root's open to its group, not sticky",
       [&] {
         make(root / "open", 0, 0775);
         homes(root / "open");
       },
       root / "open", "other users can write to " + (root / "open").string()},
      {"a folder of root's open to all, sticky", [&] {
         make(root / "sticky", 0, 01777);
         homes(root / "sticky");
       },
       root / "sticky", ""},
      {"a folder of a third user", [&] {
         make(root / "third", kThird, 0755);
         homes(root / "third");
       },
       root / "third", (root / "third").string() + " belongs to another user"},
      {"the user's link in a sticky folder to a folder of the user's", linked_from_sticky(kUser, 01777),
       root / "sticky" / "link", ""},
      {"another user's link in a sticky folder to a folder of the user's", linked_from_sticky(kThird, 01777),
       root / "sticky" / "link",
       (root / "sticky" / "link").string() + " is a link of another user in a folder that other users can write to"},
      {"another user's link in a sticky folder open to its group only", linked_from_sticky(kThird, 01775),
       root / "sticky" / "link",
       (root / "sticky" / "link").string() + " is a link of another user in a folder that other users can write to"},
      {"a link whose target runs through a folder open to all", [&] {
         make(root / "open", 0, 0777);
         make(root / "open" / "users", kUser, 0755);
         homes(root / "open" / "users");
         fs::create_directory_symlink("open/users", root / "link");
       },
       root / "link", "other users can write to " + (root / "open").string()},
      {"a link to itself", [&] { fs::create_directory_symlink("loop", root / "loop"); }, root / "loop",
       (root / "loop").string() + " leads through more than 40 links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    setenv("XDG_CONFIG_HOME", (c.way / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (c.way / "state").c_str(), 1);
    setenv("XDG_CACHE_HOME", (c.way / "cache").c_str(), 1);
    const std::string answer = AnswerAsOrdinaryUser([] {
      std::string cache;
      std::string log;
      GetDownloadLocation(&cache);
      GetDefaultLogPath({}, &log);
      return cache + " | " + log + " | " + ConfigFolderRefusal();
    });
    if (c.refusal.empty()) {
      EXPECT_EQ(answer, " |  | ");
      EXPECT_TRUE(fs::is_directory(c.way / "cache/VexaTovren/downloads"));
      EXPECT_TRUE(fs::is_directory(c.way / "state/VexaTovren"));
    } else {
      EXPECT_EQ(answer, (c.way / "cache/VexaTovren").string() + ": " + c.refusal +
                            " | Unable to prepare the log folder " + (c.way / "state/VexaTovren").string() + ": " +
                            c.refusal + " | The configuration folder " + (c.way / "config/VexaTovren").string() +
                            " is not used: " + c.refusal);
      std::error_code no_way;  // as below a loop of links
      EXPECT_FALSE(fs::exists(c.way / "cache/VexaTovren", no_way));
      EXPECT_FALSE(fs::exists(c.way / "state/VexaTovren", no_way));
    }
    for (const char* made : {"open", "sticky", "third", "users", "link", "loop"}) fs::remove_all(root / made);
  }
}

// Many systems give each user a group of their own, with no other member,
// and a umask of 002: the user's programs make the user's folders and files
// writable by that group, which lets no other user in. Such a group's writes
// are the user's own wherever the service judges a folder or a file: on the
// way to its folders, at the configuration folder, at the test
// configuration, and in a sticky folder, where a link of another user's is
// then no other user's doing. A group with any other member, listed in its
// entry or having it as their primary group, or one that is not the user's
// primary group, or not known at all, stays open to others. The accounts
// are the test's own; several group entries may share an id, and each
// counts.
TEST_F(FolderTrust, WhatOnlyTheUsersPrivateGroupMayWriteToIsTheUsersOwn) {
  namespace fs = std::filesystem;
  if (const auto refusal = vexa::test::StandInAccounts::Refusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  constexpr uid_t kThird = 4242;  // a user that is neither the service's nor root
  ScopedEnvironment saved({"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"});
  const fs::path root = home_.root();
  const fs::path homes = root / "umask-002";
  const fs::path sticky = root / "sticky";
  const std::string root_entry = "root:x:0:0:root:/root:/bin/sh\n";
  const std::string user_entry = "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
  const std::string third_entry = "third:x:4242:4242:third:/nonexistent:/usr/sbin/nologin\n";
  const std::string user_in_4000 = "nobody:x:65534:4000:nobody:/nonexistent:/usr/sbin/nologin\n";
  const struct Case {
    const char* what;
    std::string passwd;
    std::string groups;
    gid_t group;  // of the user's folders and files, and of the sticky folder
    bool private_group;
  } cases[] = {
      {"the user's primary group, with no other member", root_entry + user_entry, "root:x:0:\nnogroup:x:65534:\n",
       kUser, true},
      {"the user's primary group, listing the user alone", root_entry + user_entry,
       "root:x:0:\nnogroup:x:65534:nobody\n", kUser, true},
      {"the user's primary group, listing another user", root_entry + user_entry + third_entry,
       "root:x:0:\nnogroup:x:65534:nobody,third\nthird:x:4242:\n", kUser, false},
      {"the user's primary group, another user's primary group too",
       root_entry + user_entry + "third:x:4242:65534:third:/nonexistent:/usr/sbin/nologin\n",
       "root:x:0:\nnogroup:x:65534:\n", kUser, false},
      {"a group with no member that is not the user's primary group", root_entry + user_in_4000,
       "root:x:0:\nnogroup:x:65534:\nusers:x:4000:\n", kUser, false},
      {"the user's primary group, which the group entries do not know", root_entry + user_in_4000, "root:x:0:\n",
       4000, false},
      {"the user's primary group, with a second entry of its id that lists another user",
       root_entry + user_entry + third_entry, "root:x:0:\nnogroup:x:65534:\nthird:x:4242:\nshared:x:65534:third\n",
       kUser, false},
      {"the group of a user whom the passwd entries do not know, with no other member", root_entry,
       "root:x:0:\nnogroup:x:65534:\n", kUser, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // As the user's programs make them under umask 002.
    const auto make = [&](const fs::path& folder, uid_t owner, mode_t mode) {
      fs::create_directories(folder);
      Own(folder, owner, c.group, mode);
    };
    make(homes, kUser, 0775);
    for (const char* home : {"config", "state", "cache"}) make(homes / home, kUser, 0775);
    make(homes / "config" / "VexaTovren", kUser, 0775);
    const fs::path test_config = homes / "config" / "VexaTovren" / "VexaTovrenService.test.json";
    home_.Write(fs::relative(test_config, root), R"({"server": "http://own"})");
    Own(test_config, kUser, c.group, 0664);
    make(sticky, 0, 01775);
    fs::create_directory_symlink(homes, sticky / "link");
    Own(sticky / "link", kThird, kThird, 0);
    setenv("XDG_CONFIG_HOME", (homes / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (homes / "state").c_str(), 1);
    setenv("XDG_CACHE_HOME", (homes / "cache").c_str(), 1);
    const vexa::test::StandInAccounts accounts(c.passwd, c.groups);
    const std::string answer = AnswerAsOrdinaryUser(
        [&] {
          std::string log;
          GetDefaultLogPath({}, &log);
          std::string config = FindTestConfig("server").value_or("(absent)") + " " + ConfigFolderRefusal();
          for (const std::string& line : ConfigFileRefusals()) config += line;
          return log + " | " + config + " | " + TrustedFolder((sticky / "link").string()).Refusal();
        },
        &accounts);
    const std::string open = "other users can write to " + homes.string();
    EXPECT_EQ(answer, c.private_group
                          ? " | http://own  | "
                          : "Unable to prepare the log folder " + (homes / "state/VexaTovren").string() + ": " + open +
                                " | (absent) The configuration folder " + (homes / "config/VexaTovren").string() +
                                " is not used: " + open + " | " + (sticky / "link").string() +
                                " is a link of another user in a folder that other users can write to");
    fs::remove_all(homes);
    fs::remove_all(sticky);
  }
}

// On a file system without access lists (ramfs, mounted in the stand-in
// accounts' namespace) the mode bits alone count: the configuration home and
// folder at 0775 and the test configuration at 0664, as a umask of 002 makes
// them, are the user's own in the user's private group, and open to others
// in a group with another member.
TEST_F(FolderTrust, OnAFileSystemWithoutAccessListsTheModeBitsAloneCount) {
  namespace fs = std::filesystem;
  if (const auto refusal = vexa::test::StandInAccounts::Refusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  ScopedEnvironment saved({"XDG_CONFIG_HOME"});
  const fs::path way = home_.root() / "config" / "ramfs";
  const fs::path config = way / "VexaTovren";
  const fs::path test_config = config / "VexaTovrenService.test.json";
  fs::create_directory(way);
  setenv("XDG_CONFIG_HOME", way.c_str(), 1);
  const std::string users = "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/sh\n"
                            "third:x:4242:4242:third:/nonexistent:/bin/sh\n";
  const struct Case {
    const char* what;
    const char* groups;
    std::string answer;
  } cases[] = {
      {"the user's private group", "root:x:0:\nnogroup:x:65534:\nthird:x:4242:\n", "http://own | "},
      {"a group with another member", "root:x:0:\nnogroup:x:65534:third\nthird:x:4242:\n",
       "(absent) | The configuration folder " + config.string() + " is not used: other users can write to " +
           way.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const vexa::test::StandInAccounts accounts(users, c.groups);
    const std::string answer = AnswerAsOrdinaryUser(
        [] { return FindTestConfig("server").value_or("(absent)") + " | " + ConfigFolderRefusal(); }, &accounts,
        [&]() -> std::string {
          if (::mount("ramfs", way.c_str(), "ramfs", 0, "mode=0775") != 0) {
            return std::string("cannot mount a ramfs: ") + std::strerror(errno);
          }
          const std::string json = R"({"server": "http://own"})";
          const int file = ::mkdir(config.c_str(), 0775) != 0 ? -1
                           : ::open(test_config.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
          const bool made = file >= 0 && ::write(file, json.data(), json.size()) == static_cast<ssize_t>(json.size());
          if (file >= 0) ::close(file);
          for (const fs::path& made_here : {way, config, test_config}) {
            if (!made || ::chown(made_here.c_str(), kUser, kUser) != 0 ||
                ::chmod(made_here.c_str(), made_here == test_config ? 0664 : 0775) != 0) {
              return "cannot make " + made_here.string() + ": " + std::strerror(errno);
            }
          }
          return {};
        });
    EXPECT_EQ(answer, c.answer);
  }
}

// On a folder or a file with an access list, the group's mode bits are the
// list's mask: each named user and named group may write under it, and so
// may another user through them, whatever the mode says of the user's
// private group. Only the owning group's entry is the private group's (a
// shared group's counts as any other); a named entry lets others in, even
// one for that group, unless it names the user or root. Judged on the way to
// the service's folders, at the configuration folder, at the test
// configuration, at a sticky folder (where a link of another user's is then
// not followed) and, for opening too, at a lock file, which is replaced. The
// user's folders and files are as a umask of 002 makes them, in the user's
// private group, or the one judged in a shared group.
TEST_F(FolderTrust, AnAccessListLetsInWhomItsEntriesNameUnderItsMask) {
  namespace fs = std::filesystem;
  if (const auto refusal = vexa::test::StandInAccounts::Refusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  // Where the file system has no access lists, there is nothing to judge.
  if (const auto refusal = vexa::test::SetAccessList(home_.root(), "u:4242:r-x"); !refusal.empty()) {
    GTEST_SKIP() << refusal;
  }
  ScopedEnvironment saved({"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"});
  const vexa::test::StandInAccounts accounts(
      "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
      "third:x:4242:4242:third:/nonexistent:/usr/sbin/nologin\n",
      "root:x:0:\nnogroup:x:65534:\nthird:x:4242:\n");
  const fs::path homes = home_.root() / "umask-002";
  const fs::path way = homes / "config";
  const fs::path config = way / "VexaTovren";
  const fs::path test_config = config / "VexaTovrenService.test.json";
  const fs::path lock = config / "test.lock";
  const fs::path sticky = home_.root() / "sticky";
  const std::string write = "a file that other users can write to";
  const struct Case {
    const char* what;
    const char* entries;  // none: no access list
    bool lets_others_write;
    std::string lock_replaced;  // as "a file that other users can open"
    gid_t group = kUser;        // of what is judged
  } cases[] = {
      {"no access list", nullptr, false, ""},
      {"a named user who may write", "u:4242:rwx", true, write},
      {"a named group that may write", "g:4242:rwx", true, write},
      {"the private group named", "g:65534:rwx", true, write},
      {"a named user who may write under a mask that reads only", "u:4242:rwx,m::rx", false,
       "a file that other users can open"},
      {"the private group's own entry, with a named user who may read", "u:4242:r", false,
       "a file that other users can open"},
      {"a shared group's own entry, with a named user who may read", "u:4242:r", true, write, 4242},
      {"the user named", "u:65534:rwx", false, ""},
      {"root named", "u:0:rwx", false, ""},
  };
  const struct Place {
    const char* what;
    fs::path path;
    std::string refused;  // what the answer says where the list lets others write
  } places[] = {
      {"a folder on the way", way,
       "The configuration folder " + config.string() + " is not used: other users can write to " + way.string() +
           " |  |  | "},
      {"the configuration folder", config,
       "The configuration folder " + config.string() + " is not used: other users can write to it |  |  | "},
      {"the test configuration", test_config,
       " | The test configuration " + test_config.string() + " is not used: it is " + write +
           ". Its built-in defaults are used. |  | "},
      {"a sticky folder", sticky,
       " |  | " + (sticky / "link").string() + " is a link of another user in a folder that other users can write to | "},
      {"a lock file", lock, ""},
  };
  setenv("XDG_CONFIG_HOME", way.c_str(), 1);
  setenv("XDG_STATE_HOME", (homes / "state").c_str(), 1);
  setenv("XDG_CACHE_HOME", (homes / "cache").c_str(), 1);
  for (const Case& c : cases) {
    for (const Place& place : places) {
      SCOPED_TRACE(std::string(c.what) + " at " + place.what);
      for (const fs::path& folder : {homes, way, config}) {
        fs::create_directories(folder);
        Own(folder, kUser, kUser, 0775);
      }
      home_.Write(fs::relative(test_config, home_.root()), R"({"server": "http://own"})");
      Own(test_config, kUser, kUser, 0664);
      home_.Write(fs::relative(lock, home_.root()), "");
      Own(lock, kUser, kUser, 0660);
      fs::create_directories(sticky);
      Own(sticky, 0, kUser, 01775);
      fs::create_directory_symlink(homes, sticky / "link");
      Own(sticky / "link", 4242, 4242, 0);
      ASSERT_EQ(lchown(place.path.c_str(), static_cast<uid_t>(-1), c.group), 0) << std::strerror(errno);
      if (c.entries != nullptr) {
        ASSERT_EQ(vexa::test::SetAccessList(place.path, c.entries), "");
      }
      const std::string answer = AnswerAsOrdinaryUser(
          [&] {
            std::string files;
            for (const std::string& line : ConfigFileRefusals()) files += line;
            return ConfigFolderRefusal() + " | " + files + " | " + TrustedFolder((sticky / "link").string()).Refusal() +
                   " | " + FileLock(lock.string()).Replaced();
          },
          &accounts);
      std::string expected = " |  |  | ";
      if (place.path == lock) {
        expected += c.lock_replaced;
      } else if (c.lets_others_write) {
        expected = place.refused;
      }
      EXPECT_EQ(answer, expected);
      fs::remove_all(homes);
      fs::remove_all(sticky);
    }
  }
}

// Downloads go only into a download folder of the user's own, never a link,
// in the service's cache folder of the user's own: another owner of the
// latter could swap the former for a link between a download's check and
// its unpacking. Folders of the user's own are made owner-only.
TEST_F(FolderTrust, DownloadsGoOnlyIntoFoldersOfTheUsersOwn) {
  namespace fs = std::filesystem;
  const fs::path service = home_.root() / "cache" / "VexaTovren";
  const fs::path downloads = service / "downloads";
  const struct Case {
    const char* what;
    uid_t owner;  // of the service's cache folder; the download folder is the user's own
    gid_t group;
    mode_t mode;
    bool linked;  // the download folder a link to a folder of the user's own
    std::string refusal;
  } cases[] = {
      {"the user's own", kUser, kUser, 0755, false, ""},
      {"the user's own in another group, open to its writes", kUser, kOther, 0770, false, ""},
      {"another user's, open to all", kOther, kOther, 0777, false, service.string() + ": it belongs to another user"},
      {"another user's in the user's group", kOther, kUser, 0770, false,
       service.string() + ": it belongs to another user"},
      {"the user's own, with a link in the download folder's place", kUser, kUser, 0700, true,
       downloads.string() + ": it is a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(service);
    if (c.linked) {
      fs::create_directories(home_.root() / "elsewhere" / "downloads");
      Own(home_.root() / "elsewhere" / "downloads", kUser, kUser, 0700);
      fs::create_directory_symlink(home_.root() / "elsewhere" / "downloads", downloads);
    } else {
      fs::create_directory(downloads);
    }
    Own(downloads, kUser, kUser, 0700);
    Own(service, c.owner, c.group, c.mode);
    const std::string answer = AnswerAsOrdinaryUser([] {
      std::string failure;
      const std::string location = GetDownloadLocation(&failure);
      return (location.empty() ? "nothing" : fs::path(location).parent_path().string()) + " | " + failure;
    });
    EXPECT_EQ(answer, c.refusal.empty() ? downloads.string() + " | " : "nothing | " + c.refusal);
    if (c.refusal.empty()) {
      EXPECT_EQ(ModeOf(service), 0700);
      EXPECT_EQ(ModeOf(downloads), 0700);
    }
    fs::remove_all(service);
    fs::remove_all(home_.root() / "elsewhere" / "downloads");
  }
}

// Whether the download folder, which is emptied, holds the configuration
// folder is told by the folders above the configuration folder. One that the
// user may not search, so that its folder above cannot be reached from it
// (root's, closed, as a run under sudo with the user's HOME leaves it, or the
// user's own without the search right), is inside only what holds the folder
// that the way to it found it in. Such a folder is not used as the
// configuration folder, but stops no download unless it is in the download
// folder.
TEST_F(FolderTrust, AConfigurationFolderThatCannotBeSearchedIsHeldOnlyByWhatHoldsTheFolderItIsIn) {
  namespace fs = std::filesystem;
  const fs::path downloads = home_.root() / "cache" / "VexaTovren" / "downloads";
  const fs::path config = home_.root() / "config" / "VexaTovren";
  const struct Case {
    const char* what;
    const char* in_downloads;  // the configuration folder's place there, with a link of the user's to it
    uid_t owner;
    mode_t mode;
    std::string answer;
  } cases[] = {
      {"root's, closed", nullptr, kOther, 0700, "a location | used | "},
      {"the user's own, not searchable", nullptr, kUser, 0600, "a location | used | "},
      {"root's, closed, two folders down in the download folder", "a/settings", kOther, 0700,
       "nothing | another role's | holds the configuration folder " + config.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(downloads);
    for (const fs::path& folder : {downloads.parent_path(), downloads}) Own(folder, kUser, kUser, 0700);
    fs::path folder = config;
    if (c.in_downloads != nullptr) {
      folder = downloads / c.in_downloads;
      fs::create_directories(folder);
      Own(folder.parent_path(), kUser, kUser, 0700);
      fs::create_directory_symlink(folder, config);
      Own(config, kUser, kUser, 0);
    } else {
      fs::create_directory(config);
    }
    Own(folder, c.owner, c.owner, c.mode);
    const std::string answer = AnswerAsOrdinaryUser([] {
      std::string failure;
      DownloadFolderUse use = DownloadFolderUse::kUsed;
      const std::string location = GetDownloadLocation(&failure, &use);
      return (location.empty() ? "nothing" : "a location") + std::string(" | ") +
             (use == DownloadFolderUse::kUsed               ? "used"
              : use == DownloadFolderUse::kHoldsAnotherRole ? "another role's"
                                                            : "not private") +
             " | " + failure;
    });
    EXPECT_EQ(answer, c.answer);
    fs::remove_all(home_.root() / "cache" / "VexaTovren");
    fs::remove(config);
  }
}

TEST(Version, ComesFromTheBuild) {
  std::string version = "unset";
  GetAppVersion(version);
  EXPECT_THAT(version, MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
}

}  // namespace
}  // namespace vexa::service::platform
