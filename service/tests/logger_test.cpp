/*
 * Checks the service logger end to end: line layout and level filtering from the test
 * configuration, and routing of device callbacks, formatted calls and protobuf diagnostics into
 * the file. It also covers falling back to standard error when no logger exists, keeping lines
 * whole under concurrent writers, and size-based rotation. Tests on the global logger destroy it
 * before reading the file, and the others scope a local Logger so it is gone first.
 */
#include "logging/service_logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include <google/protobuf/stubs/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/logger.h"
#include "test_env.h"

namespace vexa::service {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFile;
using testing::TempHome;

// Sends standard output to /dev/null while it lives, for tests that write
// megabytes of log.
class SilencedStdout {
 public:
  // Standard output is duplicated first so the destructor can restore it, and pending output is
  // flushed to it before the swap.
  SilencedStdout() : saved_(dup(STDOUT_FILENO)) {
    fflush(stdout);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~SilencedStdout() {
    // Flushing before restoring sends what was buffered while silenced to /dev/null.
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

TEST(Logger, LinesFollowThePatternAndTheTestConfigurationLevel) {
  TempHome home;
  // Level 3 is given here as a string and in the next test as a number. Warning and error pass,
  // and kLogOff or a negative level is never written.
  home.WriteTestConfig(R"({"log_level": "3"})");
  const auto path = (home.root() / "service.log").string();
  {
    Logger logger;
    logger.Initialize(path, "pattern");
    logger.LogMessage(kLogDebug, "debug line");
    logger.LogMessage(kLogInfo, "info line");
    // LogMessage writes text as given, so the placeholder stays literal, unlike with Log.
    logger.LogMessage(kLogWarning, "warning line {0}");
    logger.LogMessage(kLogError, "error line");
    logger.LogMessage(kLogOff, "off line");
    logger.LogMessage(-1, "negative line");
    EXPECT_FALSE(logger.Enabled(kLogInfo));
    EXPECT_TRUE(logger.Enabled(kLogWarning));
  }
  const std::string text = ReadFile(path);
  EXPECT_THAT(text, Not(HasSubstr("debug line")));
  EXPECT_THAT(text, Not(HasSubstr("info line")));
  EXPECT_THAT(text, Not(HasSubstr("off line")));
  EXPECT_THAT(text, Not(HasSubstr("negative line")));
  std::istringstream lines(text);
  std::vector<std::string> seen;
  for (std::string l; std::getline(lines, l);) {
    // "12/13/26 07:58:19:042 warning - text": the stamp has a fixed width.
    EXPECT_THAT(l, ::testing::MatchesRegex("[0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{3} "
                                           "[a-z]+ - .*"));
    // The stamp is 21 characters plus a space, so the level starts at 22. The min keeps a short
    // line from throwing.
    const std::string rest = l.substr(std::min<std::size_t>(l.size(), 22));
    const std::size_t dash = rest.find(" - ");
    ASSERT_NE(dash, std::string::npos) << l;
    seen.push_back(rest.substr(0, dash) + ":" + rest.substr(dash + 3));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"warning:warning line {0}", "error:error line"}));
}

TEST(Logger, DeviceCallbackAndFormattedLinesReachTheFile) {
  TempHome home;
  home.WriteTestConfig(R"({"log_level": 3})");
  const auto path = (home.root() / "service.log").string();
  Logger::Get()->Initialize(path, kVexaLoggerName);
  // Device messages pass through LogMessage and its level filter, so Info is dropped and Error
  // kept.
  device::utils::Logger::SetCallback(&LogMessage);
  device::utils::Logger::Info("device info");
  device::utils::Logger::Error("device error");
  device::utils::Logger::Reset();
  Log(kLogDebug, "{0} suppressed", "formatted");
  // Placeholders are positional: {1} takes the second argument.
  Log(kLogError, "{1} then {0}", "second", "first");
  Logger::Destroy();
  const std::string text = ReadFile(path);
  EXPECT_THAT(text, Not(HasSubstr("device info")));
  EXPECT_THAT(text, HasSubstr("error - device error"));
  EXPECT_THAT(text, Not(HasSubstr("suppressed")));
  EXPECT_THAT(text, HasSubstr("error - first then second"));
}

TEST(Logger, ProtobufDiagnosticsReachTheFile) {
  TempHome home;
  const auto path = (home.root() / "service.log").string();
  Logger::Get()->Initialize(path, kVexaLoggerName);
  // With no test configuration, the default level still lets warnings reach the file.
  GOOGLE_LOG(WARNING) << "diagnostic from the library";
  Logger::Destroy();
  EXPECT_THAT(ReadFile(path), HasSubstr("diagnostic from the library"));
}

TEST(Logger, WithoutInitializeOrAfterDestroyLinesGoToStandardError) {
  // Clears any logger an earlier test left, so the calls below take the standard-error path.
  Logger::Destroy();
  ::testing::internal::CaptureStderr();
  LogMessage("before the logger exists", kLogError);
  // Without a logger, info is printed too, in the same "level - text" form.
  Log(kLogInfo, "formatted {0}", 42);
  LogMessage("never written", kLogOff);
  const std::string captured = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(captured, HasSubstr("error - before the logger exists"));
  EXPECT_THAT(captured, HasSubstr("info - formatted 42"));
  EXPECT_THAT(captured, Not(HasSubstr("never written")));
  Logger::Destroy();
}

TEST(Logger, ConcurrentWritersLoseNoLine) {
  TempHome home;
  const auto path = (home.root() / "service.log").string();
  {
    SilencedStdout quiet;
    Logger logger;
    logger.Initialize(path, "threads");
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&logger, t] {
        for (int i = 0; i < 200; ++i) {
          // 4 threads x 200 lines gives the 800 counted below, and each line must match whole.
          logger.LogMessage(kLogInfo, "thread " + std::to_string(t) + " line " + std::to_string(i));
        }
      });
    }
    for (auto& w : writers) {
      w.join();
    }
  }
  std::istringstream lines(ReadFile(path));
  int count = 0;
  for (std::string l; std::getline(lines, l);) {
    EXPECT_THAT(l, ::testing::MatchesRegex(".* info - thread [0-3] line [0-9]+"));
    ++count;
  }
  EXPECT_EQ(count, 800);
}

TEST(Logger, RotationKeepsAtMostFiveFiles) {
  TempHome home;
  const auto folder = home.root() / "logs";
  std::filesystem::create_directories(folder);
  {
    SilencedStdout quiet;
    Logger logger;
    logger.Initialize((folder / "service.log").string(), "rotation");
    // Two of these lines do not fit one file, so every line after the first
    // starts a new file.
    const std::string big(4 * 1024 * 1024, 'x');
    for (int i = 0; i < 8; ++i) {
      logger.LogMessage(kLogInfo, big);
    }
  }
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    files.push_back(entry.path().filename().string());
    EXPECT_LE(entry.file_size(), kLogFileMaxSize);
  }
  std::sort(files.begin(), files.end());
  // Eight lines fill eight files, but only service.log and four numbered ones remain. service.log
  // sorts last because the digits come before 'l'.
  EXPECT_EQ(files, (std::vector<std::string>{"service.1.log", "service.2.log", "service.3.log", "service.4.log",
                                             "service.log"}));
}

}  // namespace
}  // namespace vexa::service
