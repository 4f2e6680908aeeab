#include "platform/linux/platform_utils.h"

#include <sys/stat.h>

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

TEST(Paths, MakeAndDeleteDirectory) {
  TempHome home;
  const auto nested = home.root() / "x" / "y" / "z";
  EXPECT_FALSE(MakeDirectory(""));
  EXPECT_TRUE(MakeDirectory(nested.string()));
  EXPECT_TRUE(MakeDirectory(nested.string()));
  home.Write("x/y/z/file", "data");
  home.Write("plain", "data");
  EXPECT_FALSE(MakeDirectory((home.root() / "plain").string()));

  EXPECT_FALSE(DeleteDirectory(""));
  EXPECT_TRUE(DeleteDirectory((home.root() / "x").string()));
  EXPECT_FALSE(std::filesystem::exists(home.root() / "x"));
  EXPECT_TRUE(DeleteDirectory((home.root() / "plain").string()));
  EXPECT_FALSE(DeleteDirectory((home.root() / "missing").string()));
}

TEST(Version, ComesFromTheBuild) {
  std::string version = "unset";
  GetAppVersion(version);
  EXPECT_THAT(version, MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
}

}  // namespace
}  // namespace vexa::service::platform
