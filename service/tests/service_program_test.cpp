// The real VexaTovrenService program alone, in a home of its own, where its
// log cannot be kept.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "ordinary_user.h"
#include "temp_folder.h"

namespace vexa::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Ample for a start that fails at once, on a busy machine.
constexpr std::chrono::seconds kWait{60};

class ServiceProgram : public ::testing::Test {
 protected:
  fs::path StateFolder() const { return home_.path() / "state"; }
  fs::path LogFolder() const { return StateFolder() / "VexaTovren"; }
  fs::path LogFile() const { return LogFolder() / "VexaTovrenService.log"; }

  // Runs the service until it ends by itself, as `argv` wraps it.
  vexa::test::Finished Run(const std::function<std::vector<std::string>(std::vector<std::string>)>& wrap) const {
    return vexa::test::RunToEnd(wrap({program_.string()}),
                                {
                                    {"HOME", home_.path().string()},
                                    {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                                    {"XDG_STATE_HOME", StateFolder().string()},
                                    {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
                                },
                                kWait);
  }

  vexa::test::TempFolder home_;
  vexa::test::TempFolder spare_;
  fs::path program_ = vexa::test::RunnableByOrdinaryUser(VEXA_SERVICE_BINARY, spare_);
};

// Each way the log cannot be kept ends the service at once with status 1 and
// one line on standard error naming the path and why, rather than an abort
// that a supervisor would restart into the same crash. Run as an ordinary
// user, whom file modes stop.
TEST_F(ServiceProgram, ALogThatCannotBeOpenedEndsTheServiceWithOneLine) {
  if (const auto refusal = vexa::test::OrdinaryUserRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string line;
  };
  const std::string open_failure = "Fatal error: Unable to open the log file. Failed opening file " +
                                   LogFile().string() + " for writing: ";
  const std::string folder_failure = "Fatal error: Unable to prepare the log folder " + LogFolder().string() + ": ";
  const Case cases[] = {
      {"a folder in the log file's place", [this] { fs::create_directories(LogFile()); },
       open_failure + "Is a directory"},
      {"a read-only log file",
       [this] {
         fs::create_directories(LogFolder());
         fs::permissions(LogFolder(), fs::perms::owner_all);
         home_.Write(LogFile().lexically_relative(home_.path()), "");
         fs::permissions(LogFile(), fs::perms::owner_read);
       },
       open_failure + "Permission denied"},
      {"a read-only state folder",
       [this] {
         fs::create_directories(StateFolder());
         fs::permissions(StateFolder(), fs::perms::owner_read | fs::perms::owner_exec);
       },
       folder_failure + "Permission denied"},
      {"a file in the log folder's place", [this] { home_.Write(LogFolder().lexically_relative(home_.path()), ""); },
       folder_failure + "it is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    home_.Clear();
    c.prepare();
    vexa::test::GiveToOrdinaryUser(home_.path());
    const auto finished = Run(&vexa::test::AsOrdinaryUser);
    EXPECT_EQ(finished.status, 1) << finished.output;
    EXPECT_EQ(finished.output, c.line + "\n");
  }
}

// A log folder that another user could read, or in which they could swap the
// file for a link to one of ours, is not used.
TEST_F(ServiceProgram, ALogFolderOfAnotherUserEndsTheServiceWithOneLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  fs::create_directories(LogFolder());
  fs::permissions(LogFolder(), fs::perms::all);
  vexa::test::GiveToOrdinaryUser(LogFolder());
  const auto finished = Run([](std::vector<std::string> argv) { return argv; });
  EXPECT_EQ(finished.status, 1) << finished.output;
  EXPECT_EQ(finished.output,
            "Fatal error: Unable to prepare the log folder " + LogFolder().string() + ": it belongs to another user\n");
  EXPECT_FALSE(fs::exists(LogFile()));
}

}  // namespace
}  // namespace vexa::service
