/*
 * Checks the logger through a log capture. A warning fills placeholders {1} and {0} by position. A
 * second Initialize with another file writes no file. SetLevel drops lines below the level, and
 * kOff drops even a critical line.
 */
#include <gtest/gtest.h>


#include "logger.h"
#include "support/log_capture.h"
#include "temp_folder.h"
#include "support/test_support.h"

namespace vexa::proxy {
namespace {

TEST(Logger, WritesLinesInTheProxyPatternWithPositionalPlaceholders) {
  testing::LogCapture capture;
  Logger::GetInstance().Warn("[LoggerTest::Pattern] second {1}, first {0}", "a", 2);
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(testing::HasShape(lines[0], "99/99/99 99:99:99.999 warning - [LoggerTest::Pattern] second 2, first a"))
      << lines[0];
}

TEST(Logger, LevelFiltersLinesAndLaterInitializeChangesNothing) {
  testing::LogCapture capture;
  vexa::test::TempFolder dir;
  auto& logger = Logger::GetInstance();
  logger.Initialize(Logger::LogLevel::kTrace, "other", (dir.path() / "other.log").string());

  logger.SetLevel(Logger::LogLevel::kError);
  logger.Warn("[LoggerTest::Level] filtered");
  logger.Error("[LoggerTest::Level] kept");
  logger.SetLevel(Logger::LogLevel::kOff);
  logger.Critical("[LoggerTest::Level] silenced");
  // The logger is a singleton that outlives this test, so its level is set back to trace for
  // whatever logs after it.
  logger.SetLevel(Logger::LogLevel::kTrace);

  EXPECT_EQ(capture.Count("[LoggerTest::Level] filtered"), 0u);
  EXPECT_EQ(capture.Count("[LoggerTest::Level] kept"), 1u);
  EXPECT_EQ(capture.Count("[LoggerTest::Level] silenced"), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "other.log"));
}

}  // namespace
}  // namespace vexa::proxy
