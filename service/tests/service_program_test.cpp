// The real VexaTovrenService program without the proxy, in a home of its
// own: where its log cannot be kept, and beside another service of the user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "child_process.h"
#include "deadline.h"
#include "free_port.h"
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

  std::map<std::string, std::string> Environment() const {
    return {
        {"HOME", home_.path().string()},
        {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
        {"XDG_STATE_HOME", StateFolder().string()},
        {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
    };
  }
  std::string Log() const {
    std::ifstream file(LogFile());
    return {std::istreambuf_iterator<char>(file), {}};
  }

  // Runs the service until it ends by itself, as `argv` wraps it.
  vexa::test::Finished Run(const std::function<std::vector<std::string>(std::vector<std::string>)>& wrap) const {
    return vexa::test::RunToEnd(wrap({program_.string()}), Environment(), kWait);
  }
  // Starts the service, to run until the test ends it.
  std::unique_ptr<vexa::test::ChildProcess> Start() const {
    return std::make_unique<vexa::test::ChildProcess>(std::vector<std::string>{program_.string()}, Environment());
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

// Whether a message came from the publisher at `address` within the wait:
// the service publishes only once its start-time clean-up is done, a pong at
// once and then every ten seconds.
bool Published(const std::string& address) {
  zmq::context_t context;
  zmq::socket_t subscriber(context, zmq::socket_type::sub);
  subscriber.set(zmq::sockopt::linger, 0);
  subscriber.set(zmq::sockopt::subscribe, "");
  subscriber.set(zmq::sockopt::rcvtimeo, 200);
  subscriber.connect(address);
  const vexa::test::Deadline deadline(kWait);
  zmq::message_t message;
  while (!deadline.Passed()) {
    if (subscriber.recv(message)) return true;
  }
  return false;
}

// A second service of the user, started while one runs, finds the user's
// lock taken: it says so in one line and clears nothing, since the downloads
// and a settings save in progress may be the running one's; nor does it at
// its stop. Once none runs, as when the running one was killed, the next
// start clears what was left.
TEST_F(ServiceProgram, OnlyTheUsersOneRunningServiceClearsWhatEarlierRunsLeft) {
  const std::string publisher = "tcp://127.0.0.1:" + std::to_string(vexa::test::FreeTcpPort());
  // Nothing to connect to: the service's links matter here only as the
  // first's publisher, which tells that its start is done.
  home_.Write("config/VexaTovren/VexaTovrenService.test.json",
              "{\"mq_connect_address\": \"tcp://127.0.0.1:" + std::to_string(vexa::test::FreeTcpPort()) +
                  "\", \"mq_bind_address\": \"" + publisher + "\", \"server\": \"http://127.0.0.1:1\"}");
  const std::vector<fs::path> leftovers = {
      home_.path() / "config/VexaTovren/VexaTovrenService.settings.json.a1B2c3",
      home_.path() / "cache/VexaTovren/downloads/AB-1.000000",
      home_.path() / "cache/VexaTovren/downloads/AB-1-unzipped/camera/video.BIN",
  };
  const std::string refused = "Another VexaTovrenService of this user is running: it holds the lock file " +
                              (LogFolder() / "VexaTovrenService.lock").string() +
                              ". What earlier runs left is not cleared.";

  auto first = Start();
  ASSERT_TRUE(Published(publisher)) << "the first service never published\n" << Log();
  for (const auto& file : leftovers) home_.Write(file.lexically_relative(home_.path()), "in use");
  {
    auto second = Start();
    ASSERT_TRUE(vexa::test::WaitUntil([&] { return Log().find(refused) != std::string::npos; }, kWait))
        << "the second service never told of the first\n" << Log();
    // A signal ends the service once its start is through.
    second->Signal(SIGTERM);
    EXPECT_EQ(second->Wait(kWait), 0) << "the second service did not end well at SIGTERM";
  }
  for (const auto& file : leftovers) EXPECT_TRUE(fs::exists(file)) << file << " is gone";

  first->Signal(SIGKILL);
  ASSERT_EQ(first->Wait(kWait), 128 + SIGKILL) << "the first service did not end at SIGKILL";
  auto third = Start();
  ASSERT_TRUE(Published(publisher)) << "the third service never published\n" << Log();
  for (const auto& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file << " is left";
  EXPECT_TRUE(fs::is_directory(home_.path() / "cache/VexaTovren/downloads"));

  const std::string log = Log();
  EXPECT_EQ(log.find(refused), log.rfind(refused)) << "more than one service was refused\n" << log;
}

}  // namespace
}  // namespace vexa::service
