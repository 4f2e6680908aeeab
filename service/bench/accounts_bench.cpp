// What the machine's accounts cost a start of the real service: its start as
// an ordinary user whose folders its private group may write to (as a umask
// of 002 makes them), so that every folder and file it judges asks whether
// that group is private, with a few accounts and with many. Not a test: it
// prints figures. Only root can give the service accounts of its own.
//
// vexa_accounts_bench [--accounts N] [--repetitions R] [--program PATH]
//
// For a few accounts and for N (default 200000) more, each with a group of
// its own, runs the service R times (default 5), each sent a SIGTERM as soon
// as its log says that it has started, which it takes once its start is
// through. Prints the medians of the time from the launch until that line,
// from the launch until the end (the whole start, and the stop), and from
// the SIGTERM until the end, and how much longer the whole run took with N.
// PATH: another build of the service to time, such as an earlier one's.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "ordinary_user.h"
#include "stand_in_accounts.h"
#include "temp_folder.h"
#include "test_env.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using vexa::service::testing::ReadFile;

constexpr char kUnshare[] = "/usr/bin/unshare";
// The first id of the accounts added; far above the few of the machine's.
constexpr unsigned kFirstAddedId = 100000;
// Ample for any start or stop on a busy machine; a run past it is not timed.
constexpr std::chrono::seconds kWait{60};
constexpr std::chrono::milliseconds kPoll{1};

struct Options {
  int accounts = 200000;
  int repetitions = 5;
  std::string program = VEXA_SERVICE_BINARY;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--accounts") {
      options.accounts = std::stoi(argv[i + 1]);
    } else if (name == "--repetitions") {
      options.repetitions = std::stoi(argv[i + 1]);
    } else if (name == "--program") {
      options.program = argv[i + 1];
    } else {
      throw std::invalid_argument("unknown option " + name);
    }
  }
  return options;
}

// The passwd and group files: root, the ordinary user in a group of its own,
// and `more` users, each in a group of their own.
std::pair<std::string, std::string> Accounts(int more) {
  std::string passwd = "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/sh\n";
  std::string group = "root:x:0:\nnogroup:x:65534:\n";
  for (int i = 0; i < more; ++i) {
    const std::string id = std::to_string(kFirstAddedId + static_cast<unsigned>(i));
    passwd += "user" + id + ":x:" + id + ":" + id + "::/nonexistent:/usr/sbin/nologin\n";
    group += "user" + id + ":x:" + id + ":\n";
  }
  return {passwd, group};
}

// A home whose folders and test configuration the user's group may write to.
class Home {
 public:
  Home() {
    folder_.Write("home/.config/VexaTovren/VexaTovrenService.test.json", R"({"log_level": 2})");
    fs::create_directories(Path() / ".local/state");
    fs::create_directories(Path() / ".cache");
    vexa::test::GiveToOrdinaryUser(folder_.path());
    fs::permissions(Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    for (const char* made : {".local", ".local/state", ".config", ".config/VexaTovren", ".cache"}) {
      fs::permissions(Path() / made, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                         fs::perms::others_exec);
    }
  }

  fs::path Path() const { return folder_.path() / "home"; }
  fs::path Log() const { return Path() / ".local/state/VexaTovren/VexaTovrenService.log"; }
  std::map<std::string, std::string> Environment() const {
    return {{"HOME", Path().string()},
            {"XDG_CONFIG_HOME", (Path() / ".config").string()},
            {"XDG_STATE_HOME", (Path() / ".local/state").string()},
            {"XDG_CACHE_HOME", (Path() / ".cache").string()}};
  }

 private:
  vexa::test::TempFolder folder_;
};

// Waits until `done` holds; the time waited, or nothing past kWait.
template <typename Done>
std::optional<Seconds> Await(Clock::time_point since, Done done) {
  while (!done()) {
    if (Clock::now() - since > kWait) return std::nullopt;
    std::this_thread::sleep_for(kPoll);
  }
  return Clock::now() - since;
}

struct Run {
  double started;  // launch until "Service started."
  double whole;    // launch until the end
  double stop;     // SIGTERM until the end
};

// One run in a new home: a SIGTERM as soon as the log says that the service
// has started, which it takes once its start is through.
std::optional<Run> TimeOneRun(const vexa::test::StandInAccounts& accounts, const fs::path& program) {
  const Home home;
  std::vector<std::string> argv = accounts.Wrap(vexa::test::AsOrdinaryUser({program.string()}));
  argv.insert(argv.begin(), {kUnshare, "--net", "--"});
  const Clock::time_point launched = Clock::now();
  // Its standard error too, so that its lines there do not mix with the figures.
  vexa::test::ChildProcess service(argv, home.Environment(), /*with_stderr=*/true);
  const auto started =
      Await(launched, [&] { return ReadFile(home.Log()).find("Service started.") != std::string::npos; });
  if (!started) return std::nullopt;
  const Clock::time_point signalled = Clock::now();
  service.Signal(SIGTERM);
  if (service.Wait(kWait) != 0) return std::nullopt;
  const Clock::time_point ended = Clock::now();
  return Run{started->count(), Seconds(ended - launched).count(), Seconds(ended - signalled).count()};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = ParseOptions(argc, argv);
    if (const auto refusal = vexa::test::StandInAccounts::Refusal(); !refusal.empty()) {
      std::fprintf(stderr, "cannot run: %s\n", refusal.c_str());
      return 1;
    }
    const vexa::test::TempFolder spare;
    const fs::path program = vexa::test::RunnableByOrdinaryUser(options.program, spare);
    std::printf("%-10s %14s %14s %14s\n", "accounts", "started (s)", "whole run (s)", "SIGTERM (s)");
    double few_whole = 0;
    for (const int more : {0, options.accounts}) {
      const auto [passwd, group] = Accounts(more);
      const vexa::test::StandInAccounts accounts(passwd, group);
      std::vector<double> starts, wholes, stops;
      for (int i = 0; i < options.repetitions; ++i) {
        const std::optional<Run> run = TimeOneRun(accounts, program);
        if (!run) {
          std::fprintf(stderr, "a run with %d more accounts did not start or stop within %lld s\n", more,
                       static_cast<long long>(kWait.count()));
          return 1;
        }
        starts.push_back(run->started);
        wholes.push_back(run->whole);
        stops.push_back(run->stop);
      }
      const double whole = Median(wholes);
      std::printf("%-10d %14.3f %14.3f %14.3f\n", more + 2, Median(starts), whole, Median(stops));
      if (more == 0) {
        few_whole = whole;
      } else {
        std::printf("The run with %d accounts more took %.3f s longer (medians of %d).\n", more, whole - few_whole,
                    options.repetitions);
      }
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
