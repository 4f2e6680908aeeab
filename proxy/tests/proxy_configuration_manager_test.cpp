/*
 * Tests how ProxyConfigurationManager::Load reads a JSON configuration file and writes back a
 * completed copy. Load keeps the existing keys and their order, adds logLevel and logProtoMessages
 * where missing, and indents with tabs. When the contents, the read or the write-back fail, it
 * uses the defaults, logs one line and leaves the file byte for byte as it was. Each case gets its
 * own TempFolder and LogCapture, and checks the log through the message builders below. Cases that
 * need file modes or a file size limit run Load in an EXPECT_EXIT child, so that dropped rights
 * and rlimits never reach the test process.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "proxy_configuration_manager.h"
#include "support/log_capture.h"
#include "ordinary_user.h"
#include "temp_folder.h"
#include "support/test_support.h"

namespace vexa::proxy {
namespace {

using Getter = std::function<int(const ProxyConfigurationManager&)>;

// Each JSON key maps to a getter that returns int, so that a table of cases can check any option
// by name. The bool logProtoMessages maps to 0 or 1. The map is built once, on the first call, and
// shared from then on.
const std::map<std::string, Getter>& IntGetters() {
  static const std::map<std::string, Getter> getters = {
      {"port", &ProxyConfigurationManager::GetPort},
      {"logLevel", &ProxyConfigurationManager::GetLogLevel},
      {"gluePort", &ProxyConfigurationManager::GetGluePort},
      {"bindPort", &ProxyConfigurationManager::GetBindPort},
      {"messageTimeoutMillis", &ProxyConfigurationManager::GetMessageTimeoutMillis},
      {"messageRetries", &ProxyConfigurationManager::GetMessageRetries},
      {"maxSimultaneousMessages", &ProxyConfigurationManager::GetMaxSimultaneousMessages},
      {"maxQueuedRequests", &ProxyConfigurationManager::GetMaxQueuedRequests},
      {"logProtoMessages", [](const ProxyConfigurationManager& m) { return m.GetLogProtoMessages() ? 1 : 0; }},
  };
  return getters;
}

// The value of every option when nothing usable was read; `label` names the failing case in the
// report.
void ExpectDefaults(const ProxyConfigurationManager& config, const std::string& label) {
  EXPECT_EQ(config.GetPort(), 9506) << label;
  EXPECT_EQ(config.GetLogLevel(), 2) << label;
  EXPECT_EQ(config.GetGluePort(), 5835) << label;
  EXPECT_EQ(config.GetBindPort(), 6110) << label;
  EXPECT_EQ(config.GetMessageTimeoutMillis(), 30000) << label;
  EXPECT_EQ(config.GetMessageRetries(), 2) << label;
  EXPECT_EQ(config.GetMaxSimultaneousMessages(), 5) << label;
  EXPECT_EQ(config.GetMaxQueuedRequests(), 500) << label;
  EXPECT_FALSE(config.GetLogProtoMessages()) << label;
}

// An empty object or a blank file is completed with only these two keys, tab-indented and ending
// in a newline. The other defaults stay out of the file.
const std::string kCompletedEmptyFile = "{\n\t\"logLevel\": 2,\n\t\"logProtoMessages\": false\n}\n";

// Log prefixes only: the exception message that follows them depends on the parser, so
// LogCapture::Count matches up to the '= '.
std::string ParseError(const std::string& path) {
  return "Unable to parse the contents of the configuration file = " + path +
         ". Ensure that the JSON file is not malformed. Exception message = ";
}
std::string ReadError(const std::string& path) {
  return "Unable to read the configuration file = " + path +
         ". Will use default values for all configuration options. Exception message = ";
}
// A failed write-back names the OS reason in full and ends with a period, so this message can be
// matched whole.
std::string WriteError(const std::string& path, const std::string& reason) {
  return "Unable to write the configuration file = " + path +
         " back. It is left as it was. Will use default values for all configuration options. Exception message "
         "= Unable to write the configuration file at " +
         path + ": " + reason + ".";
}

TEST(ProxyConfigurationManager, CompletesAnEmptyObjectOrBlankFileWithTheTwoKeys) {
  // A whitespace-only file counts as an empty object. It is completed like "{}" and logs no line
  // that mentions the configuration.
  for (const std::string contents : {"{\n}", "", " \n\t\r\n", "{}"}) {
    vexa::test::TempFolder dir;
    const auto path = dir.path() / "VexaTovrenServer.config";
    testing::WriteFile(path, contents);
    testing::LogCapture capture;
    const auto config = ProxyConfigurationManager::Load(path.string());
    ExpectDefaults(*config, "'" + contents + "'");
    EXPECT_EQ(testing::ReadFile(path), kCompletedEmptyFile) << "'" << contents << "'";
    EXPECT_EQ(capture.Count("configuration"), 0u);
  }
}

// Unknown keys and nested values survive the rewrite in their order. Missing keys are appended at
// the end, and nested objects and arrays are indented one tab deeper with one element per line.
TEST(ProxyConfigurationManager, KeepsValuesUnknownKeysAndKeyOrderOnRewrite) {
  vexa::test::TempFolder dir;
  const auto path = dir.path() / "VexaTovrenServer.config";
  testing::WriteFile(path,
                     R"({"zeta": {"b": 1, "a": [1, "x"]}, "port": 9600, "logLevel": 0, "alpha": "text", )"
                     R"("messageRetries": 4, "same": {"k": 1}, "other": {"k": 2}})");
  const auto config = ProxyConfigurationManager::Load(path.string());
  EXPECT_EQ(config->GetPort(), 9600);
  EXPECT_EQ(config->GetLogLevel(), 0);
  EXPECT_EQ(config->GetMessageRetries(), 4);
  EXPECT_EQ(config->GetGluePort(), 5835);
  EXPECT_EQ(testing::ReadFile(path),
            "{\n"
            "\t\"zeta\": {\n\t\t\"b\": 1,\n\t\t\"a\": [\n\t\t\t1,\n\t\t\t\"x\"\n\t\t]\n\t},\n"
            "\t\"port\": 9600,\n"
            "\t\"logLevel\": 0,\n"
            "\t\"alpha\": \"text\",\n"
            "\t\"messageRetries\": 4,\n"
            "\t\"same\": {\n\t\t\"k\": 1\n\t},\n"
            "\t\"other\": {\n\t\t\"k\": 2\n\t},\n"
            "\t\"logProtoMessages\": false\n"
            "}\n");

  // A second launch reads its own output unchanged.
  const std::string first = testing::ReadFile(path);
  // Only the effect on the file counts here: the rewrite is stable, so loading the output again
  // changes nothing.
  ProxyConfigurationManager::Load(path.string());
  EXPECT_EQ(testing::ReadFile(path), first);
}

TEST(ProxyConfigurationManager, FallsBackToDefaultsAndLeavesABadFileAlone) {
  struct Case {
    const char* name;
    std::string contents;
    bool parse_error;  // else the runtime-error text
  };
  // `parse_error` marks text that is not strict JSON: duplicate keys at any depth, comments,
  // trailing commas, a second value, invalid UTF-8. Valid JSON whose top level is not an object is
  // instead reported with the read-error text.
  const Case cases[] = {
      {"missing closing brace", R"({"port": 9600)", true},
      {"duplicate key", R"({"port": 9600, "port": 9601})", true},
      {"nested duplicate key", R"({"port": 9600, "inner": {"k": 1, "k": 1}})", true},
      {"line comment", "{\n// the port\n\"port\": 9600\n}", true},
      {"block comment", "{ /* the port */ \"port\": 9600 }", true},
      {"trailing comma", R"({"port": 9600,})", true},
      {"two values", R"({"port": 9600} {})", true},
      {"invalid UTF-8", "{\"port\": 9600, \"x\": \"\xc3\x28\"}", true},
      {"array", R"([{"port": 9600}])", false},
      {"null", "null", false},
      {"number", "9600", false},
      {"text", R"("port")", false},
      {"boolean", "true", false},
  };
  for (const auto& c : cases) {
    vexa::test::TempFolder dir;
    const auto path = dir.path() / "VexaTovrenServer.config";
    testing::WriteFile(path, c.contents);
    testing::LogCapture capture;
    const auto config = ProxyConfigurationManager::Load(path.string());
    ExpectDefaults(*config, c.name);
    // A file that was not understood is never rewritten, not even partly.
    EXPECT_EQ(testing::ReadFile(path), c.contents) << c.name;
    const std::string expected = c.parse_error ? ParseError(path.string()) : ReadError(path.string());
    EXPECT_EQ(capture.Count(expected), 1u) << c.name;
    // Exactly one line about the configuration file, with no extra warnings after the error.
    EXPECT_EQ(capture.Count("configuration file"), 1u) << c.name;
  }
}

TEST(ProxyConfigurationManager, FallsBackToDefaultsWhenTheFileCannotBeRead) {
  vexa::test::TempFolder dir;
  {
    // A missing file gets its own message, from the emptiness check, and Load does not create it
    // (checked below).
    const auto missing = (dir.path() / "missing.config").string();
    testing::LogCapture capture;
    ExpectDefaults(*ProxyConfigurationManager::Load(missing), "missing");
    EXPECT_EQ(capture.Count("Unable to read the configuration file to determine if it's empty = " + missing +
                            ". Will use default values for all configuration options. Exception message = "
                            "Unable to open and read the provided file.."),
              1u);
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
}

using vexa::test::DropRootRights;

// For checks in a child process that file modes must stop: root first drops
// to an unprivileged user, since file modes do not stop root.
bool ReadOnlyLoadKeepsDefaults(const std::filesystem::path& path, const std::string& contents) {
  // Returns false if the drop to the ordinary user failed. The stderr line is what EXPECT_EXIT
  // matches; only port and logLevel stand in for all the defaults.
  if (!DropRootRights()) {
    return false;
  }
  const auto config = ProxyConfigurationManager::Load(path.string());
  const bool defaults = config->GetPort() == 9506 && config->GetLogLevel() == 2;
  const bool unchanged = testing::ReadFile(path) == contents;
  std::fprintf(stderr, "defaults=%d unchanged=%d\n", defaults, unchanged);
  return defaults && unchanged;
}

TEST(ProxyConfigurationManager, FallsBackToDefaultsWhenTheFileCannotBeWrittenBack) {
  // Skipped, with the reason, when no ordinary user can be switched to.
  if (const auto refusal = vexa::test::OrdinaryUserRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  for (const std::string contents : {R"({"port": 9600})", ""}) {
    // Set up before the child drops its rights: it logs through the open file.
    testing::LogCapture capture;
    vexa::test::TempFolder dir;
    const auto path = dir.path() / "read-only.config";
    testing::WriteFile(path, contents);
    using std::filesystem::perms;
    // The folder becomes 0755 and the file 0444, so the dropped user can neither open the file for
    // writing nor create a new file beside it.
    std::filesystem::permissions(dir.path(), perms::owner_all | perms::group_read | perms::group_exec |
                                                 perms::others_read | perms::others_exec);
    std::filesystem::permissions(path, perms::owner_read | perms::group_read | perms::others_read);
    // Even a file that parses leaves the defaults: the write-back failed.
    EXPECT_EXIT(std::_Exit(ReadOnlyLoadKeepsDefaults(path, contents) ? 0 : 1), ::testing::ExitedWithCode(0),
                "defaults=1 unchanged=1")
        << "'" << contents << "'";
    // An empty file is rewritten in its place, whose failure reads as before.
    const std::string expected =
        contents.empty() ? ReadError(path.string()) : WriteError(path.string(), "Permission denied");
    // The child logged into the same capture, so its single line is counted here in the parent.
    EXPECT_EQ(capture.Count(expected), 1u) << "'" << contents << "'";
  }
}

// A writable file in a folder that takes no new file is not written over in
// its place either: that could leave it cut short.
TEST(ProxyConfigurationManager, AWritableFileInAFolderThatTakesNoNewFileIsLeftAsItWas) {
  if (const auto refusal = vexa::test::OrdinaryUserRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  testing::LogCapture capture;
  vexa::test::TempFolder dir;
  const auto path = dir.path() / "VexaTovrenServer.config";
  const std::string contents = R"({"port": 9600})";
  testing::WriteFile(path, contents);
  using std::filesystem::perms;
  const perms read_and_search = perms::owner_read | perms::owner_exec | perms::group_read | perms::group_exec |
                                perms::others_read | perms::others_exec;
  // Unlike the case above, the file itself is writable by everyone. Only the folder refuses new
  // entries, so a write-back through a new file must fail rather than fall back to overwriting in
  // place.
  std::filesystem::permissions(dir.path(), read_and_search);
  std::filesystem::permissions(path, perms::owner_read | perms::owner_write | perms::group_read |
                                         perms::group_write | perms::others_read | perms::others_write);
  EXPECT_EXIT(std::_Exit(ReadOnlyLoadKeepsDefaults(path, contents) ? 0 : 1), ::testing::ExitedWithCode(0),
              "defaults=1 unchanged=1");
  EXPECT_EQ(capture.Count(WriteError(path.string(), "Permission denied")), 1u);
  // Only the original file remains, so no partial new file was left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

// Loads with a file size limit below the completed file, as when the disk fills
// up during the write-back, in a child process so that the limit stays there.
bool LoadUnderSizeLimitKeepsTheFile(const std::filesystem::path& path, const std::string& contents,
                                    rlim_t limit) {
  // Without this, a write beyond RLIMIT_FSIZE raises SIGXFSZ and kills the child before Load can
  // report the failure.
  std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
  rlimit unlimited{};
  // The current hard limit is kept so that the soft limit can be raised back to it after Load.
  if (getrlimit(RLIMIT_FSIZE, &unlimited) != 0) {
    return false;
  }
  const rlimit size_limit{limit, unlimited.rlim_max};
  if (setrlimit(RLIMIT_FSIZE, &size_limit) != 0) {
    return false;
  }
  // The file itself was written before the limit was set; only the write-back runs under it.
  const auto config = ProxyConfigurationManager::Load(path.string());
  // Lifted again for the report below: the death test's capture of it is a file too.
  if (setrlimit(RLIMIT_FSIZE, &unlimited) != 0) {
    return false;
  }
  // Port 9600 was in the file, so 9506 means the defaults were used after the failed write.
  const bool defaults = config->GetPort() == 9506;
  const bool unchanged = testing::ReadFile(path) == contents;
  std::fprintf(stderr, "defaults=%d unchanged=%d\n", defaults, unchanged);
  return defaults && unchanged;
}

TEST(ProxyConfigurationManager, AFailedWriteBackLeavesTheFileAsItWas) {
  vexa::test::TempFolder dir;
  const auto path = dir.path() / "VexaTovrenServer.config";
  // 226 bytes, well over the 64-byte limit below. The completed form is larger still, so the
  // write-back must fail partway.
  const std::string contents = R"({"port": 9600, "note": ")" + std::string(200, 'n') + R"("})";
  testing::WriteFile(path, contents);
  // Checks that the file kept its full contents. An in-place overwrite cut short at the limit
  // would have truncated it.
  EXPECT_EXIT(std::_Exit(LoadUnderSizeLimitKeepsTheFile(path, contents, 64) ? 0 : 1), ::testing::ExitedWithCode(0),
              "defaults=1 unchanged=1");
  // Nothing is left beside it either.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

// The rewrite keeps mode 0640. A new file would otherwise get the process's default mode.
TEST(ProxyConfigurationManager, TheWriteBackKeepsTheFileMode) {
  vexa::test::TempFolder dir;
  const auto path = dir.path() / "VexaTovrenServer.config";
  testing::WriteFile(path, R"({"port": 9600})");
  using std::filesystem::perms;
  const perms mode = perms::owner_read | perms::owner_write | perms::group_read;
  std::filesystem::permissions(path, mode);
  const auto config = ProxyConfigurationManager::Load(path.string());
  EXPECT_EQ(config->GetPort(), 9600);
  EXPECT_EQ(testing::ReadFile(path), "{\n\t\"port\": 9600,\n\t\"logLevel\": 2,\n\t\"logProtoMessages\": false\n}\n");
  EXPECT_EQ(std::filesystem::status(path).permissions(), mode);
}

// A configuration kept elsewhere, with the user's other settings, and linked
// into place stays linked: the write-back completes the linked file, however
// the link names it, and leaves nothing beside either.
TEST(ProxyConfigurationManager, TheWriteBackThroughASymbolicLinkWritesTheLinkedFileAndKeepsTheLink) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    bool absolute;
    bool through_another_link;
  };
  // Three ways to reach the same target: an absolute link, a relative one, and a chain of two
  // links.
  for (const auto& test : {Case{"absolute", true, false}, Case{"relative", false, false},
                           Case{"through another link", false, true}}) {
    SCOPED_TRACE(test.name);
    vexa::test::TempFolder dir;
    const fs::path settings = dir.path() / "settings";
    const fs::path config = dir.path() / "config";
    fs::create_directories(settings);
    fs::create_directories(config);
    const fs::path target = settings / "proxy.json";
    testing::WriteFile(target, R"({"port": 9600})");
    // A relative target is resolved from the link's own folder: config/../settings/proxy.json.
    const fs::path target_name = test.absolute ? target : fs::path("../settings/proxy.json");
    const fs::path link = config / "VexaTovrenServer.config";
    fs::path linked = target_name;
    if (test.through_another_link) {
      fs::create_symlink(target_name, config / "middle.config");
      // The outer link names the middle one relative to the config folder.
      linked = "middle.config";
    }
    fs::create_symlink(linked, link);

    const auto loaded = ProxyConfigurationManager::Load(link.string());
    EXPECT_EQ(loaded->GetPort(), 9600);
    ASSERT_TRUE(fs::is_symlink(link)) << "the link was replaced by a file";
    // The link's text is unchanged, so the write went to the target rather than replacing the
    // link.
    EXPECT_EQ(fs::read_symlink(link), linked);
    EXPECT_EQ(testing::ReadFile(target), "{\n\t\"port\": 9600,\n\t\"logLevel\": 2,\n\t\"logProtoMessages\": false\n}\n");
    // Only the target remains in settings: no new file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(settings), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(config), fs::directory_iterator()),
              test.through_another_link ? 2 : 1);
  }
}

TEST(ProxyConfigurationManager, UsesTheDefaultForWrongTypesAndOutOfRangeValuesAndKeepsThemInTheFile) {
  struct Case {
    const char* key;
    const char* json;
    int expected;
    bool warned;
  };
  // Integer options take integers only, so "9600" as text, 9600.0 and null are refused. Ports must
  // lie within 1..65535 and logLevel within 0..6. logProtoMessages takes only true or false. The
  // unbounded options take any 32-bit int: -2147483648 passes, while 2147483648 and -2147483649
  // fall back.
  const Case cases[] = {
      {"port", R"("9600")", 9506, true},
      {"port", "9600.5", 9506, true},
      {"port", "9600.0", 9506, true},
      {"port", "null", 9506, true},
      {"port", "4294967296", 9506, true},
      {"port", "0", 9506, true},
      {"port", "-1", 9506, true},
      {"port", "65536", 9506, true},
      {"port", "65535", 65535, false},
      {"port", "1", 1, false},
      {"gluePort", "70000", 5835, true},
      {"bindPort", "0", 6110, true},
      {"logLevel", "7", 2, true},
      {"logLevel", "-1", 2, true},
      {"logLevel", "6", 6, false},
      {"logLevel", "true", 2, true},
      {"logProtoMessages", "1", 0, true},
      {"logProtoMessages", R"("true")", 0, true},
      {"logProtoMessages", "true", 1, false},
      {"messageTimeoutMillis", "-5", -5, false},
      {"messageTimeoutMillis", "-2147483648", -2147483648, false},
      {"messageTimeoutMillis", "2147483648", 30000, true},
      {"messageTimeoutMillis", "-2147483649", 30000, true},
      {"messageTimeoutMillis", "[1000]", 30000, true},
      {"messageRetries", "-1", -1, false},
      {"maxSimultaneousMessages", "0", 0, false},
      {"maxQueuedRequests", "-3", -3, false},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.key) + " = " + c.json;
    vexa::test::TempFolder dir;
    const auto path = dir.path() / "VexaTovrenServer.config";
    testing::WriteFile(path, std::string("{\"") + c.key + "\": " + c.json + "}");
    testing::LogCapture capture;
    const auto config = ProxyConfigurationManager::Load(path.string());
    // .at throws on an unknown key, so a misspelt key in a case fails loudly instead of being
    // skipped.
    EXPECT_EQ(IntGetters().at(c.key)(*config), c.expected) << label;
    // A refused value logs one warning containing "] The value "; an accepted one logs none.
    EXPECT_EQ(capture.Count("] The value "), c.warned ? 1u : 0u) << label;
    const std::string written = testing::ReadFile(path);
    // The refused value's key is still written back, so the user's entry is not dropped.
    EXPECT_NE(written.find(std::string("\"") + c.key + "\":"), std::string::npos) << label;
  }
}

// Loads `contents` from a fresh folder and returns the allowed origins read from it.
std::vector<std::string> AllowedOriginsOf(const std::string& contents) {
  vexa::test::TempFolder dir;
  const auto path = dir.path() / "VexaTovrenServer.config";
  testing::WriteFile(path, contents);
  return ProxyConfigurationManager::Load(path.string())->GetAllowedOrigins();
}

TEST(ProxyConfigurationManager, ReadsTheAllowedOrigins) {
  using Origins = std::vector<std::string>;
  EXPECT_EQ(AllowedOriginsOf("{}"), Origins{});
  EXPECT_EQ(AllowedOriginsOf(R"({"allowedOrigins": []})"), Origins{});
  EXPECT_EQ(AllowedOriginsOf(R"({"allowedOrigins": ["https://app.example.com", "http://a.test:81"]})"),
            (Origins{"https://app.example.com", "http://a.test:81"}));
  // Anything but an array of texts allows nothing beyond localhost.
  EXPECT_EQ(AllowedOriginsOf(R"({"allowedOrigins": "https://app.example.com"})"), Origins{});
  // One non-text element empties the whole list: the valid entries are not kept either.
  EXPECT_EQ(AllowedOriginsOf(R"({"allowedOrigins": ["https://app.example.com", 7]})"), Origins{});
  // A top-level array is not an object, so the defaults apply, and the default list is empty.
  EXPECT_EQ(AllowedOriginsOf("[1]"), Origins{});
}

TEST(ProxyConfigurationManager, RefusesAnEmptyOrBlankPath) {
  for (const char* path : {"", " \t"}) {
    try {
      // The constructor checks the path before any file access, rejecting an empty or
      // whitespace-only one with std::invalid_argument.
      ProxyConfigurationManager config(path);
      FAIL() << "accepted '" << path << "'";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Configuration file path cannot be empty.");
    }
  }
}

}  // namespace
}  // namespace vexa::proxy
