// The real VexaTovrenService program without the proxy, in a home of its
// own: where its log cannot be kept, what its start clears and what it says
// of its folders, beside other services of the user, and with configuration
// folders that it must not trust.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "access_list.h"
#include "child_process.h"
#include "deadline.h"
#include "free_port.h"
#include "ordinary_user.h"
#include "stand_in_accounts.h"
#include "temp_folder.h"

namespace vexa::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Ample for a start that fails at once, on a busy machine.
constexpr std::chrono::seconds kWait{60};

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), {}};
}

// What runs the service: its command line, wrapped.
using Wrap = std::function<std::vector<std::string>(std::vector<std::string>)>;

constexpr char kUnshare[] = "/usr/bin/unshare";

// `argv` in a network of its own, whose loopback is down: the ports it binds
// are its own, so a service without a test configuration (or with one it
// refuses) takes the default ones there, whatever tests running meanwhile
// hold or let go on the machine's network, and reaches no peer.
std::vector<std::string> InOwnNetwork(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {kUnshare, "--net", "--"});
  return argv;
}

// `argv` as an ordinary user, in a network of its own.
std::vector<std::string> AsOrdinaryUserInOwnNetwork(std::vector<std::string> argv) {
  return InOwnNetwork(vexa::test::AsOrdinaryUser(std::move(argv)));
}

// Why the service cannot have a network of its own here, for a skip; empty
// when it can.
std::string OwnNetworkRefusal() {
  if (::geteuid() != 0) return "only root can give the service a network of its own";
  if (vexa::test::RunToEnd(InOwnNetwork({"/bin/true"}), {}, kWait).status != 0) {
    return "the machine refuses a network namespace";
  }
  return {};
}

// The service's XDG folders, by their names in the scratch home.
struct Folders {
  std::string state = "state";
  std::string config = "config";
  std::string cache = "cache";
};

class ServiceProgram : public ::testing::Test {
 protected:
  fs::path StateFolder(const Folders& folders = {}) const { return home_.path() / folders.state; }
  fs::path LogFolder(const Folders& folders = {}) const { return StateFolder(folders) / "VexaTovren"; }
  fs::path LogFile(const Folders& folders = {}) const { return LogFolder(folders) / "VexaTovrenService.log"; }

  std::map<std::string, std::string> Environment(const Folders& folders = {}) const {
    return {
        {"HOME", home_.path().string()},
        {"XDG_CONFIG_HOME", (home_.path() / folders.config).string()},
        {"XDG_STATE_HOME", StateFolder(folders).string()},
        {"XDG_CACHE_HOME", (home_.path() / folders.cache).string()},
    };
  }
  std::string Log(const Folders& folders = {}) const { return ReadFile(LogFile(folders)); }

  // Runs the service until it ends by itself, as `argv` wraps it.
  vexa::test::Finished Run(const Wrap& wrap) const {
    return vexa::test::RunToEnd(wrap({program_.string()}), Environment(), kWait);
  }
  // Runs the service as an ordinary user, in a network of its own, with
  // `folders`, through its start and ends it: the log of the run.
  std::string StartAndStopAsOrdinaryUser(const Folders& folders = {}) const {
    return Stop(*Start(folders, &AsOrdinaryUserInOwnNetwork), folders);
  }
  // Starts the service, to run until the test ends it.
  std::unique_ptr<vexa::test::ChildProcess> Start(const Folders& folders = {}, const Wrap& wrap = {}) const {
    std::vector<std::string> argv{program_.string()};
    return std::make_unique<vexa::test::ChildProcess>(wrap ? wrap(argv) : argv, Environment(folders));
  }
  // Waits until `service` has begun its start, and ends it with a signal,
  // which it takes once its start is through: the log of the whole run.
  std::string Stop(vexa::test::ChildProcess& service, const Folders& folders = {}) const {
    EXPECT_TRUE(vexa::test::WaitUntil([&] { return Log(folders).find("Service started.") != std::string::npos; },
                                      kWait))
        << "the service never began its start\n" << Log(folders);
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(kWait), 0) << "the service did not end well at SIGTERM";
    return Log(folders);
  }
  // Runs the service through its start and ends it: the log of the run.
  std::string StartAndStop(const Wrap& wrap = {}) const { return Stop(*Start({}, wrap)); }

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
  std::vector<Case> cases = {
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
  if (::geteuid() == 0) {
    // Only root makes one, so no other user left it; it is not removed.
    const struct {
      mode_t kind;
      dev_t number;
      const char* said;
    } devices[] = {{S_IFCHR, makedev(1, 3), "a character device"}, {S_IFBLK, makedev(7, 0), "a block device"}};
    for (const auto& device : devices) {
      cases.push_back({device.said,
                       [this, device] {
                         fs::create_directories(LogFolder());
                         ASSERT_EQ(::mknod(LogFile().c_str(), device.kind | 0600, device.number), 0)
                             << std::strerror(errno);
                       },
                       "Fatal error: Unable to open the log file " + LogFile().string() + ": it is " + device.said +
                           ", not a regular file"});
    }
  }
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

// What earlier runs left in a configuration folder (an interrupted settings
// save) and in a cache folder (downloads).
std::vector<fs::path> SettingsLeftovers(const std::string& config) {
  return {fs::path(config) / "VexaTovren/VexaTovrenService.settings.json.a1B2c3"};
}
std::vector<fs::path> DownloadLeftovers(const std::string& cache) {
  return {fs::path(cache) / "VexaTovren/downloads/AB-1.000000",
          fs::path(cache) / "VexaTovren/downloads/AB-1-unzipped/camera/video.BIN"};
}

// Each folder that a start clears has a lock of its own beside it. A second
// service of the user, started while one runs, leaves the running one's
// leftovers in every folder the two share, whatever their other folders
// (each second service here has a state folder of its own), and says so in
// one line per folder; it still clears a folder that is its own alone. Nor
// does it clear anything at its stop. Once none runs, as when the running one
// was killed, a start with yet another state folder clears what was left.
TEST_F(ServiceProgram, OnlyTheHolderOfAFoldersLockClearsWhatEarlierRunsLeftThere) {
  const std::string publisher = "tcp://127.0.0.1:" + std::to_string(vexa::test::FreeTcpPort());
  // Nothing to connect to: the service's links matter here only as the
  // first's publisher, which tells that its start is done, and which every
  // later service fails to bind once its clean-up is done.
  const std::string test_config = "{\"mq_connect_address\": \"tcp://127.0.0.1:" +
                                  std::to_string(vexa::test::FreeTcpPort()) + "\", \"mq_bind_address\": \"" +
                                  publisher + "\", \"server\": \"http://127.0.0.1:1\"}";
  for (const char* config : {"config", "config-b"}) {
    home_.Write(fs::path(config) / "VexaTovren/VexaTovrenService.test.json", test_config);
  }
  const std::string start_done = "Failed to start mq client.";
  const auto refused = [this](const std::string& lock, const char* where) {
    return "Another VexaTovrenService of this user is running: it holds the lock file " +
           (home_.path() / lock).string() + ". What earlier runs left " + where + " is not cleared.";
  };
  const std::string settings_refused = refused("config/VexaTovren/VexaTovrenService.settings.lock",
                                               "beside the settings file");
  const std::string downloads_refused = refused("cache/VexaTovren/VexaTovrenService.downloads.lock",
                                                "in the download folder");
  const auto plant = [this](const std::vector<fs::path>& files) {
    for (const auto& file : files) home_.Write(file, "in use");
  };
  const auto expect_kept = [this](const std::vector<fs::path>& files, bool kept) {
    for (const auto& file : files) EXPECT_EQ(fs::exists(home_.path() / file), kept) << file;
  };

  auto first = Start();
  ASSERT_TRUE(Published(publisher)) << "the first service never published\n" << Log();
  plant(SettingsLeftovers("config"));
  plant(DownloadLeftovers("cache"));
  const Folders beside_the_first[] = {
      {.state = "state-2"},
      {.state = "state-3", .cache = "cache-b"},
      {.state = "state-4", .config = "config-b"},
  };
  for (const Folders& folders : beside_the_first) {
    SCOPED_TRACE("a service with the folders " + folders.state + ", " + folders.config + ", " + folders.cache);
    const bool shares_config = folders.config == "config";
    const bool shares_cache = folders.cache == "cache";
    if (!shares_config) plant(SettingsLeftovers(folders.config));
    if (!shares_cache) plant(DownloadLeftovers(folders.cache));
    {
      auto second = Start(folders);
      ASSERT_TRUE(vexa::test::WaitUntil([&] { return Log(folders).find(start_done) != std::string::npos; }, kWait))
          << "the service's start never got through its clean-up\n" << Log(folders);
      // A signal ends the service once its start is through.
      second->Signal(SIGTERM);
      EXPECT_EQ(second->Wait(kWait), 0) << "the service did not end well at SIGTERM";
    }
    const std::string log = Log(folders);
    EXPECT_EQ(log.find(settings_refused) != std::string::npos, shares_config) << log;
    EXPECT_EQ(log.find(downloads_refused) != std::string::npos, shares_cache) << log;
    expect_kept(SettingsLeftovers("config"), true);
    expect_kept(DownloadLeftovers("cache"), true);
    expect_kept(SettingsLeftovers(folders.config), shares_config);
    expect_kept(DownloadLeftovers(folders.cache), shares_cache);
  }

  first->Signal(SIGKILL);
  ASSERT_EQ(first->Wait(kWait), 128 + SIGKILL) << "the first service did not end at SIGKILL";
  const Folders last{.state = "state-5"};
  auto last_service = Start(last);
  ASSERT_TRUE(Published(publisher)) << "the last service never published\n" << Log(last);
  expect_kept(SettingsLeftovers("config"), false);
  expect_kept(DownloadLeftovers("cache"), false);
  EXPECT_TRUE(fs::is_directory(home_.path() / "cache/VexaTovren/downloads"));
  EXPECT_EQ(Log(last).find("Another VexaTovrenService"), std::string::npos) << Log(last);
}

// Writes a test configuration into the configuration folder `config` that
// gives the service a publisher of its own, on a free port, and nothing to
// connect to; the publisher's address.
std::string Configure(const vexa::test::TempFolder& home, const std::string& config) {
  const std::string publisher = "tcp://127.0.0.1:" + std::to_string(vexa::test::FreeTcpPort());
  home.Write(fs::path(config) / "VexaTovren/VexaTovrenService.test.json",
             "{\"mq_connect_address\": \"tcp://127.0.0.1:" + std::to_string(vexa::test::FreeTcpPort()) +
                 "\", \"mq_bind_address\": \"" + publisher + "\", \"server\": \"http://127.0.0.1:1\"}");
  return publisher;
}

// Whichever order services of the user start and stop in, and however they
// end, a start clears a folder only when no running service uses it. A runs;
// B starts beside it, sharing one folder, and has its files there (a download
// or a settings save in progress); A stops; C starts with that folder too,
// while B runs. B's files stay. Once B is killed and C stopped, none runs,
// and a start clears them.
TEST_F(ServiceProgram, AFolderThatARunningServiceUsesIsNotClearedWhicheverServiceStartedFirst) {
  struct Case {
    const char* what;
    Folders b;  // B's folders: one of them shared with A, and with C
    std::vector<fs::path> b_files;
    const char* lock;
    const char* where;
  };
  const Case cases[] = {
      {"the download folder", {.state = "state-b", .config = "config-b"}, DownloadLeftovers("cache"),
       "cache/VexaTovren/VexaTovrenService.downloads.lock", "in the download folder"},
      {"the settings folder", {.state = "state-b", .cache = "cache-b"}, SettingsLeftovers("config"),
       "config/VexaTovren/VexaTovrenService.settings.lock", "beside the settings file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    home_.Clear();
    const std::string beside_a_running_one = "Another VexaTovrenService of this user is running: it holds the lock "
                                             "file " + (home_.path() / c.lock).string() + ". What earlier runs left " +
                                             c.where + " is not cleared.";
    // Each with a publisher of its own, which tells that its start is done.
    bool all_started = true;
    const auto start = [this, &all_started](const Folders& folders) {
      const std::string publisher = Configure(home_, folders.config);
      auto service = Start(folders);
      const bool published = Published(publisher);
      EXPECT_TRUE(published) << "the service with the folder " << folders.state << " never published\n"
                             << Log(folders);
      all_started = all_started && published;
      return service;
    };
    const auto stop = [](vexa::test::ChildProcess& service, int signal) {
      service.Signal(signal);
      EXPECT_EQ(service.Wait(kWait), signal == SIGTERM ? 0 : 128 + signal) << "the service did not end at " << signal;
    };
    const auto b_files_there = [&] {
      return std::count_if(c.b_files.begin(), c.b_files.end(),
                           [this](const fs::path& file) { return fs::exists(home_.path() / file); });
    };
    auto a = start({});
    auto b = start(c.b);
    ASSERT_TRUE(all_started);
    EXPECT_NE(Log(c.b).find(beside_a_running_one), std::string::npos) << Log(c.b);
    for (const auto& file : c.b_files) home_.Write(file, "B's, in use");
    stop(*a, SIGTERM);
    const Folders c_folders{.state = "state-c"};
    auto c_service = start(c_folders);
    ASSERT_TRUE(all_started);
    EXPECT_EQ(b_files_there(), std::ssize(c.b_files)) << "a start cleared the files of a running service";
    EXPECT_NE(Log(c_folders).find(beside_a_running_one), std::string::npos) << Log(c_folders);

    stop(*b, SIGKILL);
    stop(*c_service, SIGTERM);
    const Folders last{.state = "state-d"};
    auto last_service = start(last);
    ASSERT_TRUE(all_started);
    EXPECT_EQ(b_files_there(), 0) << "with none running, a start left what earlier runs left";
    EXPECT_EQ(Log(last).find("Another VexaTovrenService"), std::string::npos) << Log(last);
  }
}

// The start says how many entries it removed from the download folder, and
// which it could not remove and why. Run as an ordinary user, whom file modes
// stop.
TEST_F(ServiceProgram, TheStartSaysWhatItClearedFromTheDownloadFolderAndWhatItCouldNot) {
  if (const auto refusal = vexa::test::OrdinaryUserRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  const std::string publisher = Configure(home_, "config");
  const fs::path folder = home_.path() / "cache/VexaTovren/downloads";
  for (const auto& file : DownloadLeftovers("cache")) home_.Write(file, "left");
  home_.Write(folder / "stuck/image.BIN", "left");
  vexa::test::GiveToOrdinaryUser(home_.path());
  // A folder whose content the user may not change: root's, when the test
  // is root, and read-only either way.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((folder / "stuck").c_str(), 0, 0), 0) << std::strerror(errno);
  }
  fs::permissions(folder / "stuck", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);

  auto service = Start({}, &vexa::test::AsOrdinaryUser);
  ASSERT_TRUE(Published(publisher)) << "the service never published\n" << Log();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(kWait), 0) << "the service did not end well at SIGTERM";
  const std::string log = Log();
  EXPECT_NE(log.find("Removed 2 entries that earlier runs left in the download folder " + folder.string() + "."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Cannot remove " + (folder / "stuck/image.BIN").string() +
                     ", left by an earlier run in the download folder: Permission denied."),
            std::string::npos)
      << log;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"stuck"});
}

// How often `text` holds `part`.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The lines of `text` that hold `part`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(part) != std::string::npos) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// What of the configuration another user could have written is not read:
// their configuration folder, as in a configuration home that others may
// write to, their test configuration left in the user's folder while it was
// open, or a test configuration of the user's that all may write to. Its
// test configuration would move the service's link to addresses of a
// protocol that ZeroMQ does not support, where the link could not start; the
// service says why in one line, once, and starts its link where it would
// without a test configuration, in a network of its own.
TEST_F(ServiceProgram, AConfigurationThatAnotherUserCouldHaveWrittenIsNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  if (const auto refusal = OwnNetworkRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  if (const auto refusal = vexa::test::OrdinaryUserRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  const fs::path config = home_.path() / "config" / "VexaTovren";
  const fs::path test_config = config / "VexaTovrenService.test.json";
  const struct Case {
    const char* what;
    std::vector<fs::path> roots;  // given to root, readable by every user: only the service's check keeps them out
    fs::perms test_config_mode;
    std::string refused;
  } cases[] = {
      {"another user's folder", {config, test_config}, fs::perms::owner_read | fs::perms::owner_write,
       "The configuration folder " + config.string() + " is not used: it belongs to another user. The test "
       "configuration's built-in defaults are used, and the settings are neither read nor saved."},
      {"another user's test configuration in the user's folder", {test_config},
       fs::perms::owner_read | fs::perms::owner_write,
       "The test configuration " + test_config.string() + " is not used: it is another user's file. Its built-in "
       "defaults are used."},
      {"the user's own test configuration that all may write to", {}, fs::perms::all,
       "The test configuration " + test_config.string() + " is not used: it is a file that other users can write "
       "to. Its built-in defaults are used."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    home_.Clear();
    home_.Write(test_config.lexically_relative(home_.path()),
                R"({"mq_bind_address": "carrier-pigeon://theirs", "mq_connect_address": "carrier-pigeon://theirs"})");
    fs::create_directories(StateFolder());
    vexa::test::GiveToOrdinaryUser(home_.path());
    fs::permissions(config, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    for (const fs::path& path : c.roots) ASSERT_EQ(::chown(path.c_str(), 0, 0), 0) << path;
    fs::permissions(test_config, c.test_config_mode | fs::perms::group_read | fs::perms::others_read);
    const std::string log = StartAndStopAsOrdinaryUser();
    EXPECT_EQ(log.find("Failed to start mq client."), std::string::npos)
        << "a test configuration that another user could write moved the link\n" << log;
    EXPECT_EQ(Count(log, c.refused), 1u) << "not said once\n" << log;
    // Nothing else said of the configuration: not that it is used, nor a
    // refusal of what is the user's.
    EXPECT_EQ(LinesWith(log, config.string()).size(), 1u) << log;
  }
}

// Each file below `folder` with its content.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    files[entry.path().lexically_relative(folder).string()] =
        entry.is_regular_file() ? ReadFile(entry.path()) : "(folder)";
  }
  return files;
}

// Exchanges two names of a folder, over and over, as another user who races
// the service would, until it goes.
class NameSwapper {
 public:
  NameSwapper(const fs::path& folder, std::string first, std::string second)
      : folder_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        thread_([this, first = std::move(first), second = std::move(second)] {
          while (!stop_) {
            if (::renameat2(folder_, first.c_str(), folder_, second.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
          }
        }) {}
  ~NameSwapper() {
    stop_ = true;
    thread_.join();
    ::close(folder_);
  }
  NameSwapper(const NameSwapper&) = delete;
  NameSwapper& operator=(const NameSwapper&) = delete;

  long Swaps() const { return swaps_; }

 private:
  int folder_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

// A user whose XDG folder is one that another user made first, open to all
// and not sticky, as a shared scratch folder may be: that user can swap the
// user's folder there for a link to one of theirs that leads on to the
// user's documents, at any moment. So the service keeps nothing there: each
// start says so in one line, and nothing of the user's outside the service's
// folders goes or is written, however often the names are swapped while the
// service starts. Root is the other user.
TEST_F(ServiceProgram, AHomeInAFolderThatOthersCanChangeIsNotUsedWhateverTheySwapThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can be another user here";
  if (const auto refusal = OwnNetworkRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  if (const auto refusal = vexa::test::OrdinaryUserRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  const fs::path shared = home_.path() / "shared";
  const fs::path docs = home_.path() / "docs";
  const struct Case {
    const char* variable;
    const char* swapped_in;  // what the other user's link leads to, below the home
    std::string line;        // what each start says of the folder
    // For the download folder, whose clearing works by path in several
    // steps, enough for the swaps to meet each of them; the other folders
    // are refused before anything is done there.
    int starts;
  } cases[] = {
      {"XDG_CACHE_HOME", "theirs",
       "Download folder " + (shared / "VexaTovren/downloads").string() + " is not private to this user (" +
           (shared / "VexaTovren").string() + ": other users can write to " + shared.string() +
           "): nothing is downloaded, and what earlier runs left there is not cleared.",
       20},
      {"XDG_STATE_HOME", "theirs",
       "Fatal error: Unable to prepare the log folder " + (shared / "VexaTovren").string() +
           ": other users can write to " + shared.string(),
       4},
      {"XDG_CONFIG_HOME", "docs",
       "The configuration folder " + (shared / "VexaTovren").string() + " is not used: other users can write to " +
           shared.string() + ". The test configuration's built-in defaults are used, and the settings are neither "
           "read nor saved.",
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    home_.Clear();
    fs::permissions(home_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    const bool state = std::string(c.variable) == "XDG_STATE_HOME";
    // The user's: documents, a folder the service made there before, and
    // the other homes.
    for (int i = 0; i < 20; ++i) home_.Write(docs / ("letter-" + std::to_string(i) + ".txt"), "dear " + std::to_string(i));
    home_.Write(docs / "VexaTovrenService.settings.json.a1B2c3", "a document of that name");
    home_.Write(shared / "VexaTovren/downloads/AB-1.000000", "left");
    home_.Write(shared / "VexaTovren/VexaTovrenService.test.json", "{}");
    fs::create_directories(StateFolder());
    fs::create_directories(home_.path() / "cache");
    vexa::test::GiveToOrdinaryUser(home_.path());
    ASSERT_EQ(::chown(home_.path().c_str(), 0, 0), 0);
    // The other user's: the shared folder, and a folder whose names lead to
    // the user's documents.
    ASSERT_EQ(::chown(shared.c_str(), 0, 0), 0);
    fs::permissions(shared, fs::perms::all);
    fs::create_directories(home_.path() / "theirs");
    fs::create_directory_symlink(docs, home_.path() / "theirs/downloads");
    fs::create_symlink(docs / "letter-0.txt", home_.path() / "theirs/VexaTovrenService.log");
    fs::create_directory_symlink(home_.path() / c.swapped_in, shared / "swap");
    const auto before = Snapshot(docs);

    std::map<std::string, std::string> environment = Environment();
    environment[c.variable] = shared.string();
    std::vector<std::string> said;
    {
      const NameSwapper swapper(shared, "VexaTovren", "swap");
      for (int start = 1; start <= c.starts; ++start) {
        if (state) {
          // With the log refused, the service says why on standard error and ends.
          vexa::test::ChildProcess service(AsOrdinaryUserInOwnNetwork({program_.string()}), environment, true);
          const auto line = service.ReadLine(kWait);
          said.push_back(line.value_or("(nothing)"));
          if (line != c.line) service.Signal(SIGTERM);
          EXPECT_EQ(service.Wait(kWait), 1) << "the service did not end at once";
          continue;
        }
        // In a network of its own, whose default ports nobody else takes.
        vexa::test::ChildProcess service(AsOrdinaryUserInOwnNetwork({program_.string()}), environment);
        ASSERT_TRUE(vexa::test::WaitUntil(
            [&] { return Count(Log(), "Service started.") == static_cast<std::size_t>(start); }, kWait))
            << "start " << start << " never began\n" << Log();
        // A signal ends the service once its start is through.
        service.Signal(SIGTERM);
        EXPECT_EQ(service.Wait(kWait), 0) << "the service did not end well at SIGTERM";
      }
      ASSERT_GT(swapper.Swaps(), 0) << "the names were never swapped";
    }
    EXPECT_EQ(Snapshot(docs), before) << "the user's documents changed";
    if (state) {
      for (const auto& line : said) EXPECT_EQ(line, c.line);
    } else {
      // That one line, and no other about the folder.
      EXPECT_EQ(LinesWith(Log(), shared.string()).size(), static_cast<std::size_t>(c.starts)) << Log();
      EXPECT_EQ(Count(Log(), c.line), static_cast<std::size_t>(c.starts)) << Log();
    }
  }
}

// Another user's link or file left in the log file's place, while the
// user's state folder was open to others, is not written to, nor a second
// name of a file of the user's: it is removed, and the log starts a new file
// of the user's, which says so. The document of the user's that the link or
// the name led to stays as it was, and nothing of the other user's file
// comes into the log.
TEST_F(ServiceProgram, WhatAnotherUserLeftInTheLogFilesPlaceIsReplacedByANewLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can be another user here";
  if (const auto refusal = OwnNetworkRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  if (const auto refusal = vexa::test::OrdinaryUserRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  const fs::path document = home_.path() / "docs/.bashrc";
  const struct Case {
    const char* what;
    std::function<void()> plant;  // as root, after the home is the user's
    const char* was;
  } cases[] = {
      {"another user's link to a document of the user's", [&] { fs::create_symlink(document, LogFile()); },
       "a symbolic link"},
      {"another user's file that all may write to",
       [&] {
         home_.Write(LogFile().lexically_relative(home_.path()), "their words\n");
         fs::permissions(LogFile(), fs::perms::all);
       },
       "another user's file"},
      // As another user may make where the kernel's guard of hard links is off.
      {"a second name of a document of the user's",
       [&] { ASSERT_EQ(::link(document.c_str(), LogFile().c_str()), 0) << std::strerror(errno); },
       "a file with another name too"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    home_.Clear();
    home_.Write(document.lexically_relative(home_.path()), "the user's own\n");
    fs::create_directories(LogFolder());
    vexa::test::GiveToOrdinaryUser(home_.path());
    c.plant();
    StartAndStopAsOrdinaryUser();
    EXPECT_EQ(ReadFile(document), "the user's own\n") << "the log went into the user's document";
    struct stat log_file {};
    ASSERT_EQ(::lstat(LogFile().c_str(), &log_file), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISREG(log_file.st_mode));
    EXPECT_EQ(log_file.st_uid, vexa::test::kOrdinaryUser);
    const std::string log = Log();
    EXPECT_EQ(Count(log, "The log file " + LogFile().string() + " was " + c.was +
                             "; it is replaced by a new file of this user's."),
              1u)
        << log;
    EXPECT_EQ(log.find("their words"), std::string::npos) << log;
  }
}

// Another user's lock file, left beside the user's files while the folder
// was open to others, is no lock of a service of the user's, however that
// user holds it: held alone it would keep the start waiting, held shared it
// would keep every start from clearing. The start replaces it at once, says
// so, and clears what earlier runs left there.
TEST_F(ServiceProgram, AnotherUsersLockFileNeverHoldsUpAStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can be another user here";
  if (const auto refusal = OwnNetworkRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  if (const auto refusal = vexa::test::OrdinaryUserRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  constexpr char kFlock[] = "/usr/bin/flock";
  const struct Case {
    const char* what;
    fs::path lock;
    const char* held;  // flock(1)'s mode for root's process
    std::vector<fs::path> leftovers;
  } cases[] = {
      {"the downloads' lock, held alone", "cache/VexaTovren/VexaTovrenService.downloads.lock", "--exclusive",
       DownloadLeftovers("cache")},
      {"the settings' lock, held shared", "config/VexaTovren/VexaTovrenService.settings.lock", "--shared",
       SettingsLeftovers("config")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    home_.Clear();
    for (const auto& file : c.leftovers) home_.Write(file, "left");
    fs::create_directories(home_.path() / c.lock.parent_path());
    vexa::test::GiveToOrdinaryUser(home_.path());
    const fs::path lock = home_.path() / c.lock;
    home_.Write(c.lock, "");
    fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    vexa::test::ChildProcess holder({kFlock, c.held, "--no-fork", lock.string(), "/bin/sh", "-c", "echo held; exec cat"});
    ASSERT_EQ(holder.ReadLine(kWait), "held") << "flock(1) never took the lock";
    StartAndStopAsOrdinaryUser();
    for (const auto& file : c.leftovers) EXPECT_FALSE(fs::exists(home_.path() / file)) << file;
    const std::string log = Log();
    EXPECT_EQ(Count(log, "The lock file " + lock.string() +
                             " was another user's file; it is replaced by a new file of this user's."),
              1u)
        << log;
    EXPECT_EQ(log.find("Cannot take the lock file"), std::string::npos) << log;
    EXPECT_EQ(log.find("Another VexaTovrenService"), std::string::npos) << log;
  }
}

// The configuration folder is never narrowed, whatever other role it plays:
// what another user put there while it was open would stay, and pass for
// the user's. As the cache folder too, open to its group's writes, it keeps
// nothing of the service's, and the start says why of each role, true of
// all of them; as the log folder too, through a link, closed to others'
// writes, it keeps the log as it is, and the start says so.
TEST_F(ServiceProgram, TheConfigurationFolderIsNeverNarrowedWhateverOtherRoleItPlays) {
  if (const auto refusal = OwnNetworkRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  if (const auto refusal = vexa::test::OrdinaryUserRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  const fs::path both = home_.path() / "both" / "VexaTovren";
  const struct Case {
    const char* what;
    Folders folders;
    fs::perms mode;
    bool used;
    std::vector<std::string> lines;
  } cases[] = {
      {"the cache folder too, open to its group's writes",
       {.config = "both", .cache = "both"},
       fs::perms::owner_all | fs::perms::group_all,
       false,
       {"The configuration folder " + both.string() + " is not used: other users can write to it. The test "
        "configuration's built-in defaults are used, and the settings are neither read nor saved.",
        "The cache folder " + both.string() + " is also the configuration folder " + both.string() +
            ", which is never narrowed to owner-only: the cache folder is used as it is, and only while no other "
            "user can write to it.",
        "Download folder " + (both / "downloads").string() + " is not private to this user (" + both.string() +
            ": other users can write to it): nothing is downloaded, and what earlier runs left there is not "
            "cleared."}},
      {"the log folder too, through a link, closed to others' writes",
       {.state = "state-link", .config = "both"},
       fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
           fs::perms::others_exec,
       true,
       {"The log folder " + (home_.path() / "state-link/VexaTovren").string() + " is also the configuration folder " +
        both.string() + ", which is never narrowed to owner-only: the log folder is used as it is, and only while "
        "no other user can write to it."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    home_.Clear();
    fs::create_directories(both);
    fs::create_directory_symlink(home_.path() / "both", home_.path() / "state-link");
    vexa::test::GiveToOrdinaryUser(home_.path());
    // A group that is not the user's own, whatever the machine's accounts:
    // its members are other users.
    ASSERT_EQ(::chown(both.c_str(), vexa::test::kOrdinaryUser, 0), 0) << std::strerror(errno);
    fs::permissions(both, c.mode);
    std::vector<std::string> before;
    for (const auto& entry : fs::directory_iterator(both)) before.push_back(entry.path().filename().string());
    const std::string log = StartAndStopAsOrdinaryUser(c.folders);
    EXPECT_EQ(fs::status(both).permissions(), c.mode) << "the configuration folder was narrowed";
    for (const auto& line : c.lines) EXPECT_EQ(Count(log, line), 1u) << line << "\n" << log;
    // What is said of the folder is all that is said of it.
    EXPECT_EQ(LinesWith(log, both.string()).size(), c.lines.size()) << log;
    if (!c.used) {
      std::vector<std::string> after;
      for (const auto& entry : fs::directory_iterator(both)) after.push_back(entry.path().filename().string());
      EXPECT_EQ(after, before) << "the service kept something in a folder that others can write to";
    } else {
      EXPECT_TRUE(fs::is_regular_file(both / "VexaTovrenService.log"));
    }
  }
}

// A first start, in a home where only the log folder is there, open to every
// user's reading: the start closes it to its owner, and says nothing false
// of the folders it makes (the configuration folder is not refused when it
// is not there yet; the download folder was read).
TEST_F(ServiceProgram, AFirstStartClosesTheLogFolderAndSaysNothingFalse) {
  if (const auto refusal = OwnNetworkRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  fs::create_directories(LogFolder());
  fs::permissions(LogFolder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  const std::string log = StartAndStop(&InOwnNetwork);
  EXPECT_EQ(fs::status(LogFolder()).permissions(), fs::perms::owner_all);
  EXPECT_NE(log.find("Service stopped."), std::string::npos) << log;
  EXPECT_EQ(log.find("The configuration folder"), std::string::npos) << log;
  EXPECT_EQ(log.find("Cannot read the download folder"), std::string::npos) << log;
  EXPECT_EQ(log.find("Cannot read the configuration folder"), std::string::npos) << log;
}

// A folder that the start clears, which can be opened but not read (here
// every folder read fails, as on a failing disk), is said so, with why: what
// is left there is unknown, not none.
TEST_F(ServiceProgram, AFolderThatTheStartClearsButCannotReadIsSaidSo) {
  Configure(home_, "config");
  const std::string log = StartAndStop([](std::vector<std::string> argv) {
    argv.insert(argv.begin(), VEXA_FAILING_FOLDER_READS);
    return argv;
  });
  EXPECT_NE(log.find("Cannot read the download folder " + (home_.path() / "cache/VexaTovren/downloads").string() +
                     ": Input/output error. What earlier runs left there is not all cleared."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Cannot read the configuration folder " + (home_.path() / "config/VexaTovren").string() +
                     ": Input/output error. What interrupted settings saves left there is not all cleared."),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Removed"), std::string::npos) << log;
}

// The start counts only the entries that it removed from the download
// folder: not those that another process removed once the start had listed
// them (here the test, while it holds the service still right after its
// first removal).
TEST_F(ServiceProgram, TheStartCountsOnlyTheEntriesItRemoved) {
  // Far more than the service removes before the test holds it, on a busy
  // machine too, and more than one reading of the folder lists.
  constexpr int kEntries = 10000;
  Configure(home_, "config");
  const fs::path folder = home_.path() / "cache/VexaTovren/downloads";
  fs::create_directories(folder);
  for (int i = 0; i < kEntries; ++i) {
    const int fd = ::open((folder / ("AB-" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
  }
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0) << std::strerror(errno);
  ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_DELETE), 0) << std::strerror(errno);
  auto service = Start();
  pollfd removal{.fd = watch, .events = POLLIN, .revents = 0};
  const int removed_one = ::poll(&removal, 1, static_cast<int>(std::chrono::milliseconds(kWait).count()));
  ::close(watch);
  ASSERT_EQ(removed_one, 1) << "the service removed nothing from the download folder\n" << Log();
  service->Signal(SIGSTOP);
  int removed_by_the_test = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::error_code ec;
    if (fs::remove(entry.path(), ec)) ++removed_by_the_test;
  }
  service->Signal(SIGCONT);
  const std::string log = Stop(*service);
  const int removed_by_the_service = kEntries - removed_by_the_test;
  EXPECT_NE(log.find("Removed " + std::to_string(removed_by_the_service) +
                     (removed_by_the_service == 1 ? " entry" : " entries") +
                     " that earlier runs left in the download folder " + folder.string() + "."),
            std::string::npos)
      << removed_by_the_test << " removed by the test\n" << log;
  EXPECT_TRUE(fs::is_empty(folder));
}

// A configuration folder of the user's own that its group may write to is
// refused at every start, and left as it is: narrowed, it would be trusted
// with what another user put there while it was open. Its test
// configuration (a log level that writes debug lines) is not used. The
// service runs as root here, and the folder's group is not root's primary
// group (0), so never root's private group.
TEST_F(ServiceProgram, AConfigurationFolderOpenToItsGroupStaysRefused) {
  if (const auto refusal = OwnNetworkRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  const fs::path config = home_.path() / "config/VexaTovren";
  home_.Write("config/VexaTovren/VexaTovrenService.test.json", R"({"log_level": 1})");
  const fs::perms open_to_its_group =
      fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec;
  ASSERT_EQ(::chown(config.c_str(), 0, vexa::test::kOrdinaryUser), 0) << std::strerror(errno);
  fs::permissions(config, open_to_its_group);
  const std::string refused = "The configuration folder " + config.string() +
                              " is not used: other users can write to it. The test configuration's built-in "
                              "defaults are used, and the settings are neither read nor saved.";
  for (const char* start : {"the first start", "a later start"}) {
    SCOPED_TRACE(start);
    fs::remove(LogFile());
    const std::string log = StartAndStop(&InOwnNetwork);
    EXPECT_NE(log.find(refused), std::string::npos) << log;
    EXPECT_EQ(log.find(" debug - "), std::string::npos) << log;
    EXPECT_EQ(fs::status(config).permissions(), open_to_its_group);
  }
}

// How many openings of the watched file `watch` has told of so far.
int Openings(int watch) {
  int openings = 0;
  alignas(inotify_event) char events[4096];
  ssize_t size;
  while ((size = ::read(watch, events, sizeof events)) > 0) {
    for (ssize_t at = 0; at < size;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if ((event->mask & IN_OPEN) != 0) ++openings;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return openings;
}

// Many systems give each user a group of their own and a umask of 002, so
// the user's programs make ~/.local, ~/.config, ~/.cache and what the user
// puts there writable by that group. With no other member in it, no other
// user can write there: the service starts, reads the user's test
// configuration (a log level that writes debug lines), logs and stops well.
// With another member, listed in the group's entry or having it as their
// primary group, or with a user whom the accounts do not know, the start
// ends at once with the line that says why. An access list entry that lets
// another user write the test configuration keeps it unused, with the line
// that says so, however private the group. A start reads the group entries
// once for the one group it asks about, however many folders and files of
// that group it judges. The accounts are the test's own.
TEST_F(ServiceProgram, AUserWhosePrivateGroupMayWriteToTheirFoldersRunsTheService) {
  if (const auto refusal = OwnNetworkRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  if (const auto refusal = vexa::test::OrdinaryUserRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  if (const auto refusal = vexa::test::StandInAccounts::Refusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  const std::string users = "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/sh\n";
  const std::string groups = "root:x:0:\nnogroup:x:65534:\n";
  const struct Case {
    const char* what;
    std::string passwd;
    std::string group;
    const char* test_config_entries;  // an access list of the test configuration's, as setfacl -m takes it
    bool runs;
  } cases[] = {
      {"a group of the user's alone", users, groups, nullptr, true},
      {"a group of the user's alone, and another user named in the test configuration's access list", users,
       groups, "u:4242:rw", true},
      {"a group that lists another member", users + "other:x:4242:4242::/nonexistent:/bin/sh\n",
       "root:x:0:\nnogroup:x:65534:other\nother:x:4242:\n", nullptr, false},
      {"a group that is another user's primary group", users + "other:x:4242:65534::/nonexistent:/bin/sh\n",
       groups, nullptr, false},
      {"a group of no other member, of a user whom the passwd entries do not know",
       "root:x:0:0:root:/root:/bin/sh\n", groups, nullptr, false},
  };
  const Folders folders{.state = "home/.local/state", .config = "home/.config", .cache = "home/.cache"};
  const fs::path home = home_.path() / "home";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    home_.Clear();
    home_.Write("home/.config/VexaTovren/VexaTovrenService.test.json", R"({"log_level": 1})");
    fs::create_directories(home / ".local/state");
    fs::create_directories(home / ".cache");
    vexa::test::GiveToOrdinaryUser(home_.path());
    // As the user's programs make them under umask 002 (the home folder was
    // made by the system's tools).
    const fs::perms open_to_the_group = fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                        fs::perms::others_exec;
    fs::permissions(home, open_to_the_group & ~fs::perms::group_write);
    for (const char* made : {".local", ".local/state", ".config", ".config/VexaTovren", ".cache"}) {
      fs::permissions(home / made, open_to_the_group);
    }
    const fs::path test_config = home / ".config/VexaTovren/VexaTovrenService.test.json";
    fs::permissions(test_config, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::group_write | fs::perms::others_read);
    if (c.test_config_entries != nullptr) {
      const std::string refusal = vexa::test::SetAccessList(test_config, c.test_config_entries);
      if (refusal.find("Operation not supported") != std::string::npos) GTEST_SKIP() << refusal;
      ASSERT_EQ(refusal, "");
    }
    const vexa::test::StandInAccounts accounts(c.passwd, c.group);
    const auto as_the_user = [&accounts](std::vector<std::string> argv) {
      return InOwnNetwork(accounts.Wrap(vexa::test::AsOrdinaryUser(std::move(argv))));
    };
    if (c.runs) {
      // Each read of the group entries opens the group file and closes it
      // again, so that no two openings in a row are one inotify event. The
      // programs that run the service as the user read it too: as many
      // times as they do for a program that reads none.
      const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      ASSERT_GE(watch, 0) << std::strerror(errno);
      ASSERT_GE(::inotify_add_watch(watch, accounts.GroupFile().c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0)
          << std::strerror(errno);
      EXPECT_EQ(vexa::test::RunToEnd(as_the_user({"/bin/true"}), {}, kWait).status, 0);
      const int by_the_wrapping = Openings(watch);
      const std::string log = Stop(*Start(folders, as_the_user), folders);
      EXPECT_EQ(Openings(watch) - by_the_wrapping, 1)
          << "the start did not read the accounts once for the one group it asks about";
      ::close(watch);
      EXPECT_NE(log.find("Service stopped."), std::string::npos) << log;
      EXPECT_EQ(log.find("is not private"), std::string::npos) << log;
      if (c.test_config_entries == nullptr) {
        EXPECT_NE(log.find(" debug - "), std::string::npos) << "the test configuration was not read\n" << log;
        EXPECT_EQ(log.find("is not used"), std::string::npos) << log;
      } else {
        EXPECT_EQ(log.find(" debug - "), std::string::npos) << "the test configuration was read\n" << log;
        EXPECT_EQ(Count(log, "The test configuration " + test_config.string() +
                                 " is not used: it is a file that other users can write to. Its built-in defaults "
                                 "are used."),
                  1u)
            << log;
      }
    } else {
      const auto finished = vexa::test::RunToEnd(as_the_user({program_.string()}), Environment(folders), kWait);
      EXPECT_EQ(finished.status, 1) << finished.output;
      EXPECT_EQ(finished.output, "Fatal error: Unable to prepare the log folder " +
                                     (home / ".local/state/VexaTovren").string() + ": other users can write to " +
                                     (home / ".local").string() + "\n");
    }
  }
}

// The configuration is read through the folder that was judged, never again
// by its path. With the configuration folder a link that another user
// (root) swaps all the while between a folder of the user's own and one of
// theirs, no start of the user's service uses their test configuration,
// which would show: a log level that writes trace and debug lines, and link
// addresses of a protocol that ZeroMQ does not support.
TEST_F(ServiceProgram, ALinkSwappedInTheConfigurationFoldersPlaceNeverLeadsElsewhere) {
  if (const auto refusal = OwnNetworkRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  if (const auto refusal = vexa::test::OrdinaryUserRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  // Enough for a service that reads by path to be led to the other folder
  // in a few of them, on a busy machine too.
  constexpr int kStarts = 20;
  const fs::path own = home_.path() / "own";
  const fs::path others = home_.path() / "others";
  const fs::path config_home = home_.path() / "config";
  home_.Write("own/VexaTovrenService.test.json", R"({"log_level": 2})");
  fs::create_directories(StateFolder());
  fs::create_directories(config_home);
  fs::create_directory_symlink(own, config_home / "VexaTovren");
  vexa::test::GiveToOrdinaryUser(home_.path());
  home_.Write("others/VexaTovrenService.test.json",
              R"({"log_level": 0, "mq_connect_address": "carrier-pigeon://others",
                  "mq_bind_address": "carrier-pigeon://others"})");
  fs::permissions(others, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(others / "VexaTovrenService.test.json",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  fs::create_directory_symlink(others, config_home / "spare");
  const int config_fd = ::open(config_home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(config_fd, 0) << std::strerror(errno);
  {
    const std::jthread swapper([config_fd](std::stop_token stop) {
      while (!stop.stop_requested()) ::renameat2(config_fd, "VexaTovren", config_fd, "spare", RENAME_EXCHANGE);
    });
    for (int start = 1; start <= kStarts; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      fs::remove(LogFile());
      const std::string log = StartAndStopAsOrdinaryUser();
      EXPECT_NE(log.find("Service stopped."), std::string::npos) << log;
      for (const char* theirs : {" trace - ", " debug - ", "Protocol not supported"}) {
        EXPECT_EQ(log.find(theirs), std::string::npos) << log;
      }
    }
  }
  ::close(config_fd);
}

// Only a configuration folder that the service reached through folders that
// no other user can change plays another of its folders' roles. Another
// user's link in the configuration folder's place, in a configuration home
// of theirs, that leads to the user's log folder does not make the log
// folder the configuration folder: the configuration folder is refused, and
// the log folder is closed to its owner as at every start, so that the other
// user cannot read the log, with no line that says otherwise. Nor does their
// link in the cache folder's place, leading to the user's configuration
// folder, make the cache folder the configuration folder. Root is one other
// user here; a user id that is neither root's nor the user's is another.
TEST_F(ServiceProgram, AnotherUsersLinkToAFolderOfTheUsersGivesItNoOtherRole) {
  if (const auto refusal = OwnNetworkRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  if (const auto refusal = vexa::test::OrdinaryUserRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  constexpr uid_t kThirdUser = vexa::test::kOrdinaryUser - 1;
  const fs::path theirs = home_.path() / "theirs";
  const fs::path config = home_.path() / "config/VexaTovren";
  const fs::perms open_to_reading = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec;
  const std::string defaults =
      ". The test configuration's built-in defaults are used, and the settings are neither read nor saved.";
  const struct Case {
    const char* what;
    Folders folders;
    uid_t owner;         // of the folder of theirs, and of the link in it
    fs::perms mode;      // of the folder of theirs
    fs::path target;     // of the link
    std::string line;    // what the start says of the folder of theirs, once
  } cases[] = {
      {"the configuration home another user's, their link leading to the log folder",
       {.config = "theirs"}, kThirdUser, open_to_reading, LogFolder(),
       "The configuration folder " + (theirs / "VexaTovren").string() + " is not used: " + theirs.string() +
           " belongs to another user" + defaults},
      {"the configuration home root's and open to all, root's link leading to the log folder",
       {.config = "theirs"}, 0, fs::perms::all, LogFolder(),
       "The configuration folder " + (theirs / "VexaTovren").string() + " is not used: other users can write to " +
           theirs.string() + defaults},
      {"the cache home another user's, their link leading to the configuration folder",
       {.cache = "theirs"}, kThirdUser, open_to_reading, config,
       "Download folder " + (theirs / "VexaTovren/downloads").string() + " is not private to this user (" +
           (theirs / "VexaTovren").string() + ": " + theirs.string() +
           " belongs to another user): nothing is downloaded, and what earlier runs left there is not cleared."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    home_.Clear();
    // The user's: a log of an earlier run, in a folder open to reading, and
    // a configuration folder.
    home_.Write(LogFile().lexically_relative(home_.path()), "an earlier run\n");
    fs::permissions(LogFolder(), open_to_reading);
    fs::create_directories(config);
    fs::permissions(config, open_to_reading);
    vexa::test::GiveToOrdinaryUser(home_.path());
    // Theirs.
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), c.owner, c.owner), 0) << std::strerror(errno);
    fs::permissions(theirs, c.mode);
    fs::create_directory_symlink(c.target, theirs / "VexaTovren");
    ASSERT_EQ(::lchown((theirs / "VexaTovren").c_str(), c.owner, c.owner), 0) << std::strerror(errno);

    const std::string log = StartAndStopAsOrdinaryUser(c.folders);
    EXPECT_NE(log.find("Service stopped."), std::string::npos) << log;
    EXPECT_EQ(Count(log, c.line), 1u) << c.line << "\n" << log;
    EXPECT_EQ(LinesWith(log, theirs.string()).size(), 1u) << log;
    EXPECT_EQ(log.find("is also the configuration folder"), std::string::npos) << log;
    EXPECT_EQ(fs::status(LogFolder()).permissions(), fs::perms::owner_all) << "the log folder was left open";
    EXPECT_EQ(fs::status(config).permissions(), open_to_reading) << "the configuration folder was narrowed";
  }
}

// A configuration folder left root's and closed, as a run under sudo with
// the user's HOME leaves it, is not used; but the user cannot search it, so
// what holds it is told by the folder it is in, which the download folder
// does not hold: downloads go on, and the start clears what earlier runs
// left in the download folder.
TEST_F(ServiceProgram, AConfigurationFolderLeftRootsAndClosedStopsNoDownloads) {
  if (const auto refusal = OwnNetworkRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  if (const auto refusal = vexa::test::OrdinaryUserRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  const fs::path config = home_.path() / "config/VexaTovren";
  const fs::path downloads = home_.path() / "cache/VexaTovren/downloads";
  home_.Write("cache/VexaTovren/downloads/AB-1.000000", "left");
  fs::create_directories(config);
  vexa::test::GiveToOrdinaryUser(home_.path());
  ASSERT_EQ(::chown(config.c_str(), 0, 0), 0) << std::strerror(errno);
  fs::permissions(config, fs::perms::owner_all);

  const std::string log = StartAndStopAsOrdinaryUser();
  EXPECT_NE(log.find("The configuration folder " + config.string() + " is not used: it belongs to another user."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Removed 1 entry that earlier runs left in the download folder " + downloads.string() + "."),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Download folder"), std::string::npos) << log;
}

// The start empties the download folder of what earlier runs left. When the
// user's links, XDG folders or mounts make it the configuration folder or
// the log folder too, or links or XDG folders put one of those in it, that
// would take the user's settings, the test configuration or the log: the
// start then uses no download folder and says so in one line, and
// everything of the user's stays as it was. The configuration is read all
// the same (a log level that writes debug lines).
TEST_F(ServiceProgram, ADownloadFolderThatIsOrHoldsTheConfigurationOrTheLogFolderIsNeverCleared) {
  if (const auto refusal = OwnNetworkRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  if (const auto refusal = vexa::test::OrdinaryUserRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  const fs::path downloads = home_.path() / "cache/VexaTovren/downloads";
  const fs::path in_downloads = downloads / "VexaTovren";
  // The log folder standing in the download folder's place, by a mount in a
  // mount namespace of the service's own.
  const Wrap log_folder_mounted = [this, downloads](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                               "/usr/bin/mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"", "mounted",
                               LogFolder().string(), downloads.string()});
    return argv;
  };
  const struct Case {
    const char* what;
    Folders folders;
    std::function<void()> prepare;  // before the test configuration and the user's files are written
    fs::path config;                // where the configuration folder's files are
    Wrap wrap;
    std::string held;  // what the start says of the download folder
  } cases[] = {
      {"the user's link makes the configuration folder the download folder", {},
       [&] {
         fs::create_directories(downloads);
         fs::create_directories(home_.path() / "config");
         fs::create_directory_symlink(downloads, home_.path() / "config/VexaTovren");
       },
       downloads, {}, "is also the configuration folder " + (home_.path() / "config/VexaTovren").string()},
      {"the configuration home is the download folder", {.config = "cache/VexaTovren/downloads"}, [] {},
       in_downloads, {}, "holds the configuration folder " + in_downloads.string()},
      {"the state home is the download folder", {.state = "cache/VexaTovren/downloads"}, [] {},
       home_.path() / "config/VexaTovren", {}, "holds the log folder " + in_downloads.string()},
      {"a mount makes the log folder the download folder", {},
       [&] { fs::create_directories(downloads); }, home_.path() / "config/VexaTovren", log_folder_mounted,
       "is also the log folder " + LogFolder().string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    home_.Clear();
    c.prepare();
    home_.Write((c.config / "VexaTovrenService.test.json").lexically_relative(home_.path()), R"({"log_level": 1})");
    home_.Write((c.config / "VexaTovrenService.settings.json").lexically_relative(home_.path()),
                R"({"Name": "Own room"})");
    home_.Write(LogFile(c.folders).lexically_relative(home_.path()), "an earlier run\n");
    // What an earlier run left: in the download folder, as the service's
    // folders lie at this start.
    home_.Write((c.wrap ? LogFolder() : downloads).lexically_relative(home_.path()) / "AB-1.000000", "left");
    vexa::test::GiveToOrdinaryUser(home_.path());
    std::map<std::string, std::string> before = Snapshot(home_.path());
    before.erase(LogFile(c.folders).lexically_relative(home_.path()).string());
    const fs::perms config_mode = fs::status(c.config).permissions();
    const auto as_the_user = [&c](std::vector<std::string> argv) {
      argv = vexa::test::AsOrdinaryUser(std::move(argv));
      return InOwnNetwork(c.wrap ? c.wrap(std::move(argv)) : std::move(argv));
    };

    const std::string log = Stop(*Start(c.folders, as_the_user), c.folders);
    EXPECT_NE(log.find("Service stopped."), std::string::npos) << log;
    const std::string line = "Download folder " + downloads.string() + " " + c.held +
                             ": nothing is downloaded, and what is there is not cleared.";
    EXPECT_EQ(Count(log, line), 1u) << line << "\n" << log;
    EXPECT_EQ(LinesWith(log, "Download folder").size(), 1u) << log;
    EXPECT_EQ(log.find("never narrowed"), std::string::npos) << log;
    EXPECT_EQ(log.find("Removed"), std::string::npos) << log;
    EXPECT_TRUE(log.starts_with("an earlier run\n")) << "the log was removed\n" << log;
    EXPECT_NE(log.find(" debug - "), std::string::npos) << "the test configuration was not read\n" << log;
    // Never narrowed, not even as a download folder that is refused.
    EXPECT_EQ(fs::status(c.config).permissions(), config_mode) << "the configuration folder was narrowed";
    const std::map<std::string, std::string> after = Snapshot(home_.path());
    for (const auto& [file, content] : before) {
      const auto kept = after.find(file);
      EXPECT_TRUE(kept != after.end() && kept->second == content) << file << " was removed or changed";
    }
  }
}

}  // namespace
}  // namespace vexa::service
