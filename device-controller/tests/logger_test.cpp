/*
 * Tests that the static Logger hands each line's text and level to an installed callback, ignores
 * a null callback, and prints to standard output when no callback is set. It also tests that
 * replacing the callback while threads log loses no line. TearDown calls Reset so no callback
 * carries into the next test.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace device::utils {
namespace {

class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override { Logger::Reset(); }
};

TEST_F(LoggerTest, InstalledFunctionReceivesTextAndLevel) {
  std::vector<std::pair<std::string, int>> lines;
  Logger::SetCallback([&](const std::string& text, int level) { lines.emplace_back(text, level); });
  Logger::Info("hello");
  Logger::Write("raw", 0);
  Logger::Error("broken");
  // Info arrives as level 2 and Error as level 4, and Write passes its level through unchanged.
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, int>>{{"hello", 2}, {"raw", 0}, {"broken", 4}}));
}

TEST_F(LoggerTest, EmptyFunctionKeepsTheInstalledOne) {
  int calls = 0;
  Logger::SetCallback([&](const std::string&, int) { ++calls; });
  Logger::SetCallback(nullptr);
  Logger::Debug("still delivered");
  EXPECT_EQ(calls, 1);
}

TEST_F(LoggerTest, WithoutFunctionLinesGoToStandardOutput) {
  testing::internal::CaptureStdout();
  Logger::Warning("before");
  Logger::SetCallback([](const std::string&, int) {});
  // While a callback is installed nothing reaches standard output, so only the lines before and
  // after it are captured.
  Logger::Warning("swallowed");
  Logger::Reset();
  Logger::Warning("after");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "before\nafter\n");
}

TEST_F(LoggerTest, SwappingTheFunctionWhileThreadsLogLosesNoLine) {
  std::atomic<int> delivered{0};
  const auto counting = [&](const std::string&, int) { ++delivered; };
  Logger::SetCallback(counting);
  std::atomic<bool> writing{true};
  std::vector<std::thread> writers;
  constexpr int kLinesPerWriter = 2000;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([] {
      for (int line = 0; line < kLinesPerWriter; ++line) {
        Logger::Debug("line");
      }
    });
  }
  std::thread swapper([&] {
    while (writing) {
      // Reinstalls the same callback until the writers finish. The count reaches 4 × 2000 = 8000
      // only if no line is dropped during a swap.
      Logger::SetCallback(counting);
    }
  });
  for (std::thread& writer : writers) {
    writer.join();
  }
  writing = false;
  swapper.join();
  EXPECT_EQ(delivered, 4 * kLinesPerWriter);
}

}  // namespace
}  // namespace device::utils
