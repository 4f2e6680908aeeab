// The run command as a terminal, a service manager, `timeout` or `kill PID`
// stops it: a signal to the script's process alone, or to its whole process
// group, stops both programs it started, each with the script's SIGTERM and
// its own clean stop, and the script ends with the proxy's status. When one
// of the programs ends by itself, the script says so, stops the other, and
// ends with the status of the one that ended.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "deadline.h"
#include "private_namespaces.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The proxy's default port, which the run command's proxy listens on.
constexpr int kProxyPort = 9506;
// Starts and stops of sanitizer builds on a busy machine.
constexpr auto kWait = 60s;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A network namespace starts with its loopback interface down, and with it
// every 127.0.0.1 address; empty once it is up, else why not.
std::string BringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string failure;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    failure = std::strerror(errno);
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) failure = std::strerror(errno);
  }
  ::close(fd);
  return failure;
}

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = Loopback(port);
  const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return connected;
}

// Whether a new listener could take `port`.
bool Free(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  const sockaddr_in address = Loopback(port);
  const bool bound = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                     ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return bound;
}

std::string NetworkOf(const std::string& process) {
  std::error_code error;
  return fs::read_symlink(fs::path("/proc") / process / "ns" / "net", error).string();
}

// The running processes of this test's network besides the test itself: the
// script and what it started, and what they left behind.
std::vector<pid_t> OthersInThisNetwork() {
  const std::string ours = NetworkOf("self");
  std::vector<pid_t> others;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid != ::getpid() && NetworkOf(name) == ours) others.push_back(pid);
  }
  return others;
}

std::string Describe(const std::vector<pid_t>& processes) {
  std::string text;
  for (const pid_t pid : processes) {
    std::string command = ReadFile(fs::path("/proc") / std::to_string(pid) / "cmdline");
    for (char& c : command) c = c == '\0' ? ' ' : c;
    text += std::to_string(pid) + ": " + command + "\n";
  }
  return text;
}

// How a stop reaches the script: `kill PID`, or to its process group as a
// terminal's Ctrl-C or hang-up does.
enum class Reach { kScriptAlone, kWholeGroup };

// The lines of `log` that tell of a signal taken, from "Received" on.
std::vector<std::string> Signals(const std::string& log) {
  std::vector<std::string> found;
  for (std::size_t at = log.find("Received signal"); at != std::string::npos; at = log.find("Received signal", at + 1)) {
    found.push_back(log.substr(at, log.find('\n', at) - at));
  }
  return found;
}

// The pid of the running program named `program` among this test's network's
// processes; -1 when none is.
pid_t PidOf(const std::string& program) {
  for (const pid_t pid : OthersInThisNetwork()) {
    const std::string command = ReadFile(fs::path("/proc") / std::to_string(pid) / "cmdline");
    const fs::path argv0 = command.substr(0, command.find('\0'));
    if (argv0.filename() == program) return pid;
  }
  return -1;
}

// The lines the script itself writes, from "run: " on.
std::vector<std::string> ScriptLines(const std::string& output) {
  std::vector<std::string> found;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (const std::size_t at = line.find("run: "); at != std::string::npos) found.push_back(line.substr(at));
  }
  return found;
}

class RunScriptFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The proxy and the service listen on their default addresses, which only
    // a network of the test's own keeps from every other test and program.
    inside_ = vexa::test::PrivateNamespaces(CLONE_NEWNET, {}).RunTestInside();
    if (!inside_) return;
    if (const std::string failure = BringLoopbackUp(); !failure.empty()) {
      GTEST_SKIP() << "the test's network keeps its loopback interface down: " << failure;
    }
    // What the script leaves running comes to the test, to be found and ended.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << std::strerror(errno);
    // The script as it is, beside a common part that builds nothing and finds
    // the programs of this build.
    fs::create_directories(scripts_);
    fs::copy_file(VEXA_RUN_SCRIPT, scripts_ / "run");
    WriteCommonPart(fs::path(VEXA_PROGRAMS_DIR).parent_path());
  }

  void TearDown() override {
    if (!inside_) return;
    for (const pid_t pid : OthersInThisNetwork()) ::kill(pid, SIGKILL);
    // Reaps what the kills left to this process as their subreaper.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // The part the script sources: the programs in `build_dir`/bin, and `more`
  // after the rest.
  void WriteCommonPart(const fs::path& build_dir, const std::string& more = "") const {
    std::ofstream(scripts_ / "common.sh") << "set -euo pipefail\n"
                                          << "BUILD_DIR='" << build_dir.string() << "'\n"
                                          << "vexa_build() { :; }\n"
                                          << more;
  }

  std::map<std::string, std::string> Environment() const {
    return {{"HOME", home_.path().string()},
            {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
            {"XDG_STATE_HOME", (home_.path() / "state").string()},
            {"XDG_CACHE_HOME", (home_.path() / "cache").string()}};
  }
  std::string Log(const std::string& program) const {
    return ReadFile(home_.path() / "state" / "VexaTovren" / (program + ".log"));
  }
  bool ServiceStarted() const { return Log("VexaTovrenService").find("Service started.") != std::string::npos; }
  // Until the proxy listens on its port and the service has started.
  void AwaitBothRunning() const {
    ASSERT_TRUE(vexa::test::WaitUntil([] { return Listening(kProxyPort); }, kWait))
        << "the proxy never listened on its port\n" << Log("VexaTovrenServer");
    ASSERT_TRUE(vexa::test::WaitUntil([this] { return ServiceStarted(); }, kWait))
        << "the service never started\n" << Log("VexaTovrenService");
  }
  static void ExpectNothingLeft() {
    const std::vector<pid_t> left = OthersInThisNetwork();
    EXPECT_TRUE(left.empty()) << "still running after the script ended:\n" << Describe(left);
  }

  bool inside_ = false;
  vexa::test::TempFolder home_;
  fs::path scripts_ = home_.path() / "scripts";
};

class RunScript : public RunScriptFixture, public ::testing::WithParamInterface<std::tuple<int, Reach>> {};

TEST_P(RunScript, ASignalStopsBothProgramsAndLeavesNothingRunning) {
  if (!inside_) return;
  const auto [signal, reach] = GetParam();
  // A group of its own, led by the script, as a terminal gives a command.
  vexa::test::ChildProcess script({"/usr/bin/setsid", "/bin/bash", (scripts_ / "run").string()}, Environment());
  ASSERT_NO_FATAL_FAILURE(AwaitBothRunning());

  if (reach == Reach::kScriptAlone) {
    script.Signal(signal);
  } else {
    ASSERT_EQ(::kill(-script.Pid(), signal), 0) << std::strerror(errno);
  }
  EXPECT_EQ(script.Wait(kWait), 0) << "the script did not end with the proxy's status of a clean stop";

  ExpectNothingLeft();
  EXPECT_TRUE(Free(kProxyPort)) << "the proxy's port is still taken";
  // Each program took one signal, the script's SIGTERM: not the one sent to
  // the group, which would have stopped both at once.
  const std::string proxy = Log("VexaTovrenServer");
  EXPECT_EQ(Signals(proxy), std::vector<std::string>{"Received signal 15. Terminating."}) << proxy;
  const std::string service = Log("VexaTovrenService");
  EXPECT_EQ(Signals(service), std::vector<std::string>{"Received signal 15. Stopping."}) << service;
  EXPECT_NE(service.find("Service stopped."), std::string::npos) << service;
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<int, Reach>>& info) {
  const int signal = std::get<0>(info.param);
  const Reach reach = std::get<1>(info.param);
  return std::string(sigabbrev_np(signal)) + (reach == Reach::kScriptAlone ? "ToTheScriptAlone" : "ToItsWholeGroup");
}

INSTANTIATE_TEST_SUITE_P(Signals, RunScript,
                         ::testing::Combine(::testing::Values(SIGTERM, SIGHUP, SIGINT),
                                            ::testing::Values(Reach::kScriptAlone, Reach::kWholeGroup)),
                         CaseName);

class RunScriptEnds : public RunScriptFixture {
 protected:
  // What the script wrote, once it has ended.
  static std::string OutputAfterTheEnd(vexa::test::ChildProcess& script) {
    return script.ReadToEnd(kWait).value_or("(the script's output did not end: something still holds it)");
  }
  // After one program ended by itself and the script with it: the script's
  // one line, `line`, and the other program, `other`, stopped by the one
  // SIGTERM it took, which its log tells as `took`.
  void ExpectToldAndOtherStopped(vexa::test::ChildProcess& script, const std::string& line, const std::string& other,
                                 const std::string& took) {
    const std::string output = OutputAfterTheEnd(script);
    EXPECT_EQ(ScriptLines(output), std::vector<std::string>{line}) << output;
    const std::string log = Log(other);
    EXPECT_EQ(Signals(log), std::vector<std::string>{took}) << log;
    ExpectNothingLeft();
  }
};

TEST_F(RunScriptEnds, TheServiceKilledStopsTheProxyAndTheScriptEndsWithTheServicesStatus) {
  if (!inside_) return;
  vexa::test::ChildProcess script({"/bin/bash", (scripts_ / "run").string()}, Environment(), /*with_stderr=*/true);
  ASSERT_NO_FATAL_FAILURE(AwaitBothRunning());
  const pid_t service = PidOf("VexaTovrenService");
  ASSERT_GT(service, 0) << "no running service in\n" << Describe(OthersInThisNetwork());

  ASSERT_EQ(::kill(service, SIGKILL), 0) << std::strerror(errno);
  EXPECT_EQ(script.Wait(kWait), 128 + SIGKILL) << "the script did not end with the service's status";

  ExpectToldAndOtherStopped(script, "run: VexaTovrenService ended (status 137: SIGKILL); stopping VexaTovrenServer.",
                            "VexaTovrenServer", "Received signal 15. Terminating.");
  EXPECT_TRUE(Free(kProxyPort)) << "the proxy's port is still taken";
}

TEST_F(RunScriptEnds, TheProxyEndingByItselfStopsTheServiceAndTheScriptEndsWithTheProxysStatus) {
  if (!inside_) return;
  // The real service beside a proxy that ends with status 3 once the service
  // has started.
  const fs::path programs = home_.path() / "programs";
  fs::create_directories(programs / "bin");
  fs::create_symlink(fs::path(VEXA_PROGRAMS_DIR) / "VexaTovrenService", programs / "bin" / "VexaTovrenService");
  fs::create_symlink(VEXA_STAND_IN_PROXY, programs / "bin" / "VexaTovrenServer");
  WriteCommonPart(programs);

  vexa::test::ChildProcess script({"/bin/bash", (scripts_ / "run").string()}, Environment(), /*with_stderr=*/true);
  EXPECT_EQ(script.Wait(kWait), 3) << "the script did not end with the proxy's status\n" << Log("VexaTovrenService");

  ExpectToldAndOtherStopped(script, "run: VexaTovrenServer ended (status 3); stopping VexaTovrenService.",
                            "VexaTovrenService", "Received signal 15. Stopping.");
  const std::string service = Log("VexaTovrenService");
  EXPECT_NE(service.find("Service stopped."), std::string::npos) << service;
}

// A signal that reaches the script after it has started the proxy but before
// it knows the proxy's pid. A DEBUG trap in the common part sends it there:
// a program outside the script, the proxy included, could not be sure to
// come between the two.
TEST_F(RunScriptEnds, ASignalAsTheProxyStartsStopsBoth) {
  if (!inside_) return;
  WriteCommonPart(fs::path(VEXA_PROGRAMS_DIR).parent_path(),
                  "trap 'if [[ $BASH_COMMAND == \"pid[proxy]=\\$!\" ]]; then kill -TERM $$; fi' DEBUG\n");

  vexa::test::ChildProcess script({"/bin/bash", (scripts_ / "run").string()}, Environment(), /*with_stderr=*/true);
  // The proxy stops with its clean stop, or by the signal when it comes
  // before the proxy has set its handling up.
  const std::optional<int> status = script.Wait(kWait);
  ASSERT_TRUE(status.has_value()) << "the script did not end at the signal that came as it started the proxy\n"
                                  << Describe(OthersInThisNetwork());
  EXPECT_TRUE(*status == 0 || *status == 128 + SIGTERM) << "the script ended with " << *status;

  const std::string output = OutputAfterTheEnd(script);
  EXPECT_TRUE(ScriptLines(output).empty()) << "a program ended unasked:\n" << output;
  ExpectNothingLeft();
  EXPECT_TRUE(Free(kProxyPort)) << "the proxy's port is still taken";
}

}  // namespace
