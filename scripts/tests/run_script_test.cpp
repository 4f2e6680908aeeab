// The run command as a terminal, a service manager, `timeout` or `kill PID`
// stops it: a signal to the script's process alone, or to its whole process
// group, stops both programs it started, each with the supervisor's SIGTERM
// and its own clean stop, and the command ends with the proxy's status. When
// a program ends otherwise, the command says so with its status, stops the
// other, and ends with the status of the end it learnt first, once both have
// ended; of two ends learnt at once, the proxy's first. Ends and signals that
// come together are made to come together by holding the supervisor with
// SIGSTOP until all are there.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// How the command starts: as a shell starts it, or from a parent that left
// SIGCHLD ignored and the signals the supervisor takes blocked, which a
// program keeps through its exec.
enum class Start { kAsAShellDoes, kWithSignalsIgnoredAndBlocked };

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

  // The programs the script runs: links named as the build names them, to
  // `service` and `proxy` (none for an empty path, a program missing), beside
  // the supervisor of this build, in a folder of the test's own; `more` goes
  // to the common part.
  void UsePrograms(const fs::path& service, const fs::path& proxy, const std::string& more = "") const {
    const fs::path programs = home_.path() / "programs";
    fs::create_directories(programs / "bin");
    fs::create_symlink(VEXA_SUPERVISOR, programs / "bin" / fs::path(VEXA_SUPERVISOR).filename());
    if (!service.empty()) fs::create_symlink(service, programs / "bin" / "VexaTovrenService");
    if (!proxy.empty()) fs::create_symlink(proxy, programs / "bin" / "VexaTovrenServer");
    WriteCommonPart(programs, more);
  }

  std::vector<std::string> Command(Start start = Start::kAsAShellDoes) const {
    std::vector<std::string> command;
    if (start == Start::kWithSignalsIgnoredAndBlocked) {
      command = {"/usr/bin/env", "--ignore-signal=CHLD", "--block-signal=CHLD,INT,TERM,HUP"};
    }
    command.push_back("/bin/bash");
    command.push_back((scripts_ / "run").string());
    return command;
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
  UsePrograms(fs::path(VEXA_PROGRAMS_DIR) / "VexaTovrenService", VEXA_STAND_IN_PROXY);

  vexa::test::ChildProcess script({"/bin/bash", (scripts_ / "run").string()}, Environment(), /*with_stderr=*/true);
  EXPECT_EQ(script.Wait(kWait), 3) << "the script did not end with the proxy's status\n" << Log("VexaTovrenService");

  ExpectToldAndOtherStopped(script, "run: VexaTovrenServer ended (status 3); stopping VexaTovrenService.",
                            "VexaTovrenService", "Received signal 15. Stopping.");
  const std::string service = Log("VexaTovrenService");
  EXPECT_NE(service.find("Service stopped."), std::string::npos) << service;
}

// A signal that is there as the supervisor starts, before it starts either
// program: a DEBUG trap in the common part sends it to the script at its
// exec, held there by a mask the command started with, which the exec keeps.
TEST_F(RunScriptEnds, ASignalAsTheProgramsStartStopsBoth) {
  if (!inside_) return;
  WriteCommonPart(fs::path(VEXA_PROGRAMS_DIR).parent_path(),
                  "trap 'if [[ $BASH_COMMAND == exec\\ * ]]; then kill -TERM $$; fi' DEBUG\n");

  vexa::test::ChildProcess script({"/usr/bin/env", "--block-signal=TERM", "/bin/bash", (scripts_ / "run").string()},
                                  Environment(), /*with_stderr=*/true);
  // The proxy stops with its clean stop, or by the signal when it comes
  // before the proxy has set its handling up.
  const std::optional<int> status = script.Wait(kWait);
  ASSERT_TRUE(status.has_value()) << "the script did not end at the signal that came as it started the programs\n"
                                  << Describe(OthersInThisNetwork());
  EXPECT_TRUE(*status == 0 || *status == 128 + SIGTERM) << "the script ended with " << *status;

  const std::string output = OutputAfterTheEnd(script);
  EXPECT_TRUE(ScriptLines(output).empty()) << "a program ended unasked:\n" << output;
  ExpectNothingLeft();
  EXPECT_TRUE(Free(kProxyPort)) << "the proxy's port is still taken";
}

// The state letter of the process `pid`, from its stat; 'X' once it is gone.
char StateOf(pid_t pid) {
  const std::string stat = ReadFile(fs::path("/proc") / std::to_string(pid) / "stat");
  // The state follows the command's name, which may hold any character.
  const std::size_t name_end = stat.rfind(") ");
  return name_end == std::string::npos || name_end + 2 >= stat.size() ? 'X' : stat[name_end + 2];
}

// Whether the child process `pid` has ended: it waits for its parent to take
// its status, or is gone.
bool Ended(pid_t pid) {
  const char state = StateOf(pid);
  return state == 'Z' || state == 'X';
}

// Both programs are stand-ins that the test ends by themselves, or that stop
// in a second at the script's SIGTERM.
class RunScriptWithStandIns : public RunScriptEnds {
 protected:
  void SetUp() override {
    RunScriptEnds::SetUp();
    if (!inside_ || IsSkipped()) return;
    UsePrograms(VEXA_STAND_IN_PROGRAM, VEXA_STAND_IN_PROGRAM);
  }

  std::map<std::string, std::string> Environment() const {
    std::map<std::string, std::string> environment = RunScriptFixture::Environment();
    environment["VEXA_STAND_IN_FOLDER"] = home_.path().string();
    return environment;
  }
  // The pid of the stand-in `program` once it takes the script's SIGTERM as
  // its stop; -1 when it has not started within the wait.
  pid_t AwaitStarted(const std::string& program) const {
    const fs::path file = home_.path() / (program + ".pid");
    if (!vexa::test::WaitUntil([&] { return fs::exists(file); }, kWait)) return -1;
    return std::stoi(ReadFile(file));
  }
  // Makes the stand-in `program` end by itself as `how` says: with a status,
  // or by the signal of that name.
  void EndByItself(const std::string& program, const std::string& how) const {
    const fs::path file = home_.path() / (program + ".end");
    std::ofstream(file.string() + ".new") << how << "\n";
    fs::rename(file.string() + ".new", file);
  }
  // Stops the supervisor `pid` until SIGCONT, so that what comes meanwhile is
  // all there when it goes on; whether it stopped within the wait.
  static bool Hold(pid_t pid) {
    return ::kill(pid, SIGSTOP) == 0 && vexa::test::WaitUntil([pid] { return StateOf(pid) == 'T'; }, kWait);
  }
  static bool AwaitEnded(pid_t pid) {
    return vexa::test::WaitUntil([pid] { return Ended(pid); }, kWait);
  }
};

// The script's loop waits for each program, not for the proxy alone, whose
// end comes first here.
TEST_F(RunScriptWithStandIns, TheScriptEndsOnlyOnceTheServiceItStopsHasEnded) {
  if (!inside_) return;
  vexa::test::ChildProcess script({"/bin/bash", (scripts_ / "run").string()}, Environment(), /*with_stderr=*/true);
  ASSERT_GT(AwaitStarted("VexaTovrenService"), 0) << "the service never started";
  ASSERT_GT(AwaitStarted("VexaTovrenServer"), 0) << "the proxy never started";

  EndByItself("VexaTovrenServer", "3");
  EXPECT_EQ(script.Wait(kWait), 3) << "the script did not end with the proxy's status";
  EXPECT_TRUE(fs::exists(home_.path() / "VexaTovrenService.stopped"))
      << "the script ended while the service it had stopped was still stopping";

  const std::string output = OutputAfterTheEnd(script);
  EXPECT_EQ(ScriptLines(output),
            std::vector<std::string>{"run: VexaTovrenServer ended (status 3); stopping VexaTovrenService."})
      << output;
  ExpectNothingLeft();
}

// Both end while the supervisor is held, so that it learns both ends at
// once, however the three are scheduled: the proxy's is taken first.
TEST_F(RunScriptWithStandIns, BothEndingAtOnceAreEachToldWithItsStatus) {
  if (!inside_) return;
  vexa::test::ChildProcess script({"/bin/bash", (scripts_ / "run").string()}, Environment(), /*with_stderr=*/true);
  const pid_t service = AwaitStarted("VexaTovrenService");
  ASSERT_GT(service, 0) << "the service never started";
  const pid_t proxy = AwaitStarted("VexaTovrenServer");
  ASSERT_GT(proxy, 0) << "the proxy never started";

  ASSERT_TRUE(Hold(script.Pid())) << "the supervisor was never held";
  EndByItself("VexaTovrenService", "KILL");
  EndByItself("VexaTovrenServer", "3");
  ASSERT_TRUE(AwaitEnded(service)) << "the service never ended";
  ASSERT_TRUE(AwaitEnded(proxy)) << "the proxy never ended";
  ASSERT_EQ(::kill(script.Pid(), SIGCONT), 0) << std::strerror(errno);
  EXPECT_EQ(script.Wait(kWait), 3) << "the script did not end with the proxy's status\n"
                                   << Describe(OthersInThisNetwork());

  const std::string output = OutputAfterTheEnd(script);
  EXPECT_EQ(ScriptLines(output), (std::vector<std::string>{"run: VexaTovrenServer ended (status 3).",
                                                           "run: VexaTovrenService ended (status 137: SIGKILL)."}))
      << output;
  ExpectNothingLeft();
}

// A stop that the supervisor asked for but that does not end cleanly is told
// with its status, as any other end is.
TEST_F(RunScriptWithStandIns, TheProxyEndingBadlyAtTheStopItWasAskedForIsToldToo) {
  if (!inside_) return;
  std::ofstream(home_.path() / "VexaTovrenServer.stop") << "3\n";
  vexa::test::ChildProcess script({"/bin/bash", (scripts_ / "run").string()}, Environment(), /*with_stderr=*/true);
  ASSERT_GT(AwaitStarted("VexaTovrenService"), 0) << "the service never started";
  ASSERT_GT(AwaitStarted("VexaTovrenServer"), 0) << "the proxy never started";

  EndByItself("VexaTovrenService", "KILL");
  EXPECT_EQ(script.Wait(kWait), 128 + SIGKILL) << "the script did not end with the service's status, the first";

  const std::string output = OutputAfterTheEnd(script);
  EXPECT_EQ(ScriptLines(output),
            (std::vector<std::string>{"run: VexaTovrenService ended (status 137: SIGKILL); stopping VexaTovrenServer.",
                                      "run: VexaTovrenServer ended (status 3)."}))
      << output;
  ExpectNothingLeft();
}

// What comes while the supervisor is held: a signal to some programs, and one
// to the supervisor; it takes them all at once when it goes on.
struct HeldCase {
  std::string name;
  std::map<std::string, int> to_programs;
  int to_supervisor;  // 0 for none
  int status;
  std::vector<std::string> lines;
};

void PrintTo(const HeldCase& held, std::ostream* out) { *out << held.name; }

const HeldCase kHeldCases[] = {
    {"TheProxyKilledJustBeforeASignal",
     {{"VexaTovrenServer", SIGKILL}},
     SIGTERM,
     128 + SIGKILL,
     {"run: VexaTovrenServer ended (status 137: SIGKILL); stopping VexaTovrenService."}},
    {"TheServiceKilledJustBeforeASignal",
     {{"VexaTovrenService", SIGKILL}},
     SIGINT,
     128 + SIGKILL,
     {"run: VexaTovrenService ended (status 137: SIGKILL); stopping VexaTovrenServer."}},
    {"BothKilled",
     {{"VexaTovrenServer", SIGKILL}, {"VexaTovrenService", SIGKILL}},
     0,
     128 + SIGKILL,
     {"run: VexaTovrenServer ended (status 137: SIGKILL).", "run: VexaTovrenService ended (status 137: SIGKILL)."}},
    {"BothKilledAndASignal",
     {{"VexaTovrenServer", SIGKILL}, {"VexaTovrenService", SIGKILL}},
     SIGHUP,
     128 + SIGKILL,
     {"run: VexaTovrenServer ended (status 137: SIGKILL).", "run: VexaTovrenService ended (status 137: SIGKILL)."}},
    // As a service manager stops a whole control group: each program stops
    // cleanly at a SIGTERM that is not the supervisor's.
    {"ASignalToAllThree",
     {{"VexaTovrenServer", SIGTERM}, {"VexaTovrenService", SIGTERM}},
     SIGTERM,
     0,
     {"run: VexaTovrenServer ended (status 0).", "run: VexaTovrenService ended (status 0)."}},
};

class RunScriptHeld : public RunScriptWithStandIns,
                      public ::testing::WithParamInterface<std::tuple<HeldCase, Start>> {};

TEST_P(RunScriptHeld, EachEndIsToldOnceWithItsStatusAndTheOtherIsStopped) {
  if (!inside_) return;
  const auto& [held, start] = GetParam();
  vexa::test::ChildProcess script(Command(start), Environment(), /*with_stderr=*/true);
  std::map<std::string, pid_t> pids;
  for (const std::string program : {"VexaTovrenService", "VexaTovrenServer"}) {
    pids[program] = AwaitStarted(program);
    ASSERT_GT(pids[program], 0) << program << " never started";
  }

  ASSERT_TRUE(Hold(script.Pid())) << "the supervisor was never held";
  for (const auto& [program, signal] : held.to_programs) {
    ASSERT_EQ(::kill(pids[program], signal), 0) << std::strerror(errno);
  }
  if (held.to_supervisor != 0) {
    ASSERT_EQ(::kill(script.Pid(), held.to_supervisor), 0) << std::strerror(errno);
  }
  for (const auto& [program, signal] : held.to_programs) {
    ASSERT_TRUE(AwaitEnded(pids[program])) << program << " never ended";
  }
  ASSERT_EQ(::kill(script.Pid(), SIGCONT), 0) << std::strerror(errno);
  EXPECT_EQ(script.Wait(kWait), held.status) << Describe(OthersInThisNetwork());

  const std::string output = OutputAfterTheEnd(script);
  EXPECT_EQ(ScriptLines(output), held.lines) << output;
  for (const std::string program : {"VexaTovrenService", "VexaTovrenServer"}) {
    if (!held.to_programs.contains(program)) {
      EXPECT_TRUE(fs::exists(home_.path() / (program + ".stopped"))) << program << " was not stopped";
    }
  }
  ExpectNothingLeft();
}

std::string HeldCaseName(const ::testing::TestParamInfo<std::tuple<HeldCase, Start>>& info) {
  const bool plain = std::get<1>(info.param) == Start::kAsAShellDoes;
  return std::get<0>(info.param).name + (plain ? "" : "WithSignalsIgnoredAndBlockedAtTheStart");
}

INSTANTIATE_TEST_SUITE_P(Ends, RunScriptHeld,
                         ::testing::Combine(::testing::ValuesIn(kHeldCases),
                                            ::testing::Values(Start::kAsAShellDoes,
                                                              Start::kWithSignalsIgnoredAndBlocked)),
                         HeldCaseName);

// A signal that comes while a stop is under way: the supervisor neither ends
// before the stop has, nor stops the service before the proxy has ended.
struct WhileStoppingCase {
  std::string name;
  bool proxy_ends_first;  // with 3, else a SIGTERM to the supervisor begins
  std::string stopping;   // the program whose stop the signal comes in
  int signal;
  int status;
  std::vector<std::string> lines;
  std::vector<std::string> stops;
};

void PrintTo(const WhileStoppingCase& stopping, std::ostream* out) { *out << stopping.name; }

class RunScriptWhileStopping : public RunScriptWithStandIns, public ::testing::WithParamInterface<WhileStoppingCase> {};

TEST_P(RunScriptWhileStopping, ASignalNeitherEndsNorHurriesTheStop) {
  if (!inside_) return;
  const WhileStoppingCase& stopping = GetParam();
  vexa::test::ChildProcess script(Command(), Environment(), /*with_stderr=*/true);
  ASSERT_GT(AwaitStarted("VexaTovrenService"), 0) << "the service never started";
  ASSERT_GT(AwaitStarted("VexaTovrenServer"), 0) << "the proxy never started";

  if (stopping.proxy_ends_first) {
    EndByItself("VexaTovrenServer", "3");
  } else {
    script.Signal(SIGTERM);
  }
  ASSERT_TRUE(vexa::test::WaitUntil(
      [&] { return ReadFile(home_.path() / "stops").find(stopping.stopping + " stopping") != std::string::npos; },
      kWait))
      << stopping.stopping << " was never stopped";
  script.Signal(stopping.signal);
  EXPECT_EQ(script.Wait(kWait), stopping.status);
  // Each stop was over once the supervisor ended, the proxy's before the
  // service's began. Read before the output ends, which waits for the
  // programs too.
  std::vector<std::string> stops;
  std::istringstream lines(ReadFile(home_.path() / "stops"));
  for (std::string line; std::getline(lines, line);) stops.push_back(line);
  EXPECT_EQ(stops, stopping.stops);

  const std::string output = OutputAfterTheEnd(script);
  EXPECT_EQ(ScriptLines(output), stopping.lines) << output;
  ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Stops, RunScriptWhileStopping,
    ::testing::Values(
        WhileStoppingCase{"TheServicesStopAfterTheProxysEnd",
                          true,
                          "VexaTovrenService",
                          SIGTERM,
                          3,
                          {"run: VexaTovrenServer ended (status 3); stopping VexaTovrenService."},
                          {"VexaTovrenService stopping", "VexaTovrenService stopped"}},
        WhileStoppingCase{"TheProxysStopAfterASignal",
                          false,
                          "VexaTovrenServer",
                          SIGINT,
                          0,
                          {},
                          {"VexaTovrenServer stopping", "VexaTovrenServer stopped", "VexaTovrenService stopping",
                           "VexaTovrenService stopped"}},
        WhileStoppingCase{"TheServicesStopAfterASignal",
                          false,
                          "VexaTovrenService",
                          SIGHUP,
                          0,
                          {},
                          {"VexaTovrenServer stopping", "VexaTovrenServer stopped", "VexaTovrenService stopping",
                           "VexaTovrenService stopped"}}),
    [](const ::testing::TestParamInfo<WhileStoppingCase>& info) { return info.param.name; });

// Under nohup, which leaves SIGHUP ignored, the supervisor keeps it ignored,
// as the script did, so that a hang-up leaves both running: the kernel drops
// one sent to it at once, where one that the supervisor takes would wait for
// it while it is held. SIGTERM still stops both.
TEST_F(RunScriptWithStandIns, UnderNohupAHangUpStaysIgnored) {
  if (!inside_) return;
  std::vector<std::string> command = Command();
  command.insert(command.begin(), "/usr/bin/nohup");
  vexa::test::ChildProcess script(command, Environment(), /*with_stderr=*/true);
  ASSERT_GT(AwaitStarted("VexaTovrenService"), 0) << "the service never started";
  ASSERT_GT(AwaitStarted("VexaTovrenServer"), 0) << "the proxy never started";

  ASSERT_TRUE(Hold(script.Pid())) << "the supervisor was never held";
  ASSERT_EQ(::kill(script.Pid(), SIGHUP), 0) << std::strerror(errno);
  const std::string status = ReadFile(fs::path("/proc") / std::to_string(script.Pid()) / "status");
  ASSERT_EQ(::kill(script.Pid(), SIGCONT), 0) << std::strerror(errno);
  const std::size_t at = status.find("ShdPnd:");
  ASSERT_NE(at, std::string::npos) << status;
  const unsigned long long pending = std::stoull(status.substr(at + 7), nullptr, 16);
  EXPECT_EQ(pending & (1ULL << (SIGHUP - 1)), 0U) << "the supervisor takes SIGHUP under nohup\n" << status;

  script.Signal(SIGTERM);
  EXPECT_EQ(script.Wait(kWait), 0);
  const std::string output = OutputAfterTheEnd(script);
  EXPECT_TRUE(ScriptLines(output).empty()) << output;
  EXPECT_TRUE(fs::exists(home_.path() / "VexaTovrenService.stopped")) << "the service was not stopped";
  EXPECT_TRUE(fs::exists(home_.path() / "VexaTovrenServer.stopped")) << "the proxy was not stopped";
  ExpectNothingLeft();
}

// A program that cannot be started: the service, so that the proxy is not
// started without it, or the proxy, so that the service is stopped. The
// command ends with a shell's status for a program not found.
struct CannotStartCase {
  std::string missing;
  std::vector<std::string> lines;
};

void PrintTo(const CannotStartCase& start, std::ostream* out) { *out << start.missing << " missing"; }

class RunScriptCannotStart : public RunScriptWithStandIns, public ::testing::WithParamInterface<CannotStartCase> {};

TEST_P(RunScriptCannotStart, TheOtherDoesNotRunOnAlone) {
  if (!inside_) return;
  fs::remove(home_.path() / "programs" / "bin" / GetParam().missing);
  vexa::test::ChildProcess script(Command(), Environment(), /*with_stderr=*/true);
  EXPECT_EQ(script.Wait(kWait), 127) << Describe(OthersInThisNetwork());

  const std::string output = OutputAfterTheEnd(script);
  EXPECT_EQ(ScriptLines(output), GetParam().lines) << output;
  if (GetParam().missing == "VexaTovrenService") {
    EXPECT_FALSE(fs::exists(home_.path() / "VexaTovrenServer.pid")) << "the proxy was started";
  }
  ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Programs, RunScriptCannotStart,
    ::testing::Values(CannotStartCase{"VexaTovrenService", {"run: cannot start VexaTovrenService (No such file or directory)."}},
                      CannotStartCase{"VexaTovrenServer",
                                      {"run: cannot start VexaTovrenServer (No such file or directory); stopping "
                                       "VexaTovrenService."}}),
    [](const ::testing::TestParamInfo<CannotStartCase>& info) { return info.param.missing; });

// With its standard error a pipe that nobody reads any longer, as a `| tee`
// that a Ctrl-C ended leaves it, the supervisor's line does not end the
// supervision: the proxy is still stopped.
TEST_F(RunScriptWithStandIns, AStandardErrorThatNobodyReadsDoesNotEndTheSupervision) {
  if (!inside_) return;
  vexa::test::ChildProcess script({"/bin/bash", "-c", "exec /bin/bash \"$0\" 2> >(:)", (scripts_ / "run").string()},
                                  Environment());
  ASSERT_GT(AwaitStarted("VexaTovrenService"), 0) << "the service never started";
  ASSERT_GT(AwaitStarted("VexaTovrenServer"), 0) << "the proxy never started";

  EndByItself("VexaTovrenService", "KILL");
  EXPECT_EQ(script.Wait(kWait), 128 + SIGKILL) << Describe(OthersInThisNetwork());
  EXPECT_TRUE(fs::exists(home_.path() / "VexaTovrenServer.stopped")) << "the proxy was not stopped";
  ExpectNothingLeft();
}

// A signal during the build ends the script then and there: neither program
// starts.
TEST_F(RunScriptWithStandIns, ASignalDuringTheBuildStartsNeitherProgram) {
  if (!inside_) return;
  WriteCommonPart(home_.path() / "programs", "vexa_build() { kill -TERM $$; }\n");
  vexa::test::ChildProcess script(Command(), Environment(), /*with_stderr=*/true);
  EXPECT_EQ(script.Wait(kWait), 128 + SIGTERM);

  EXPECT_FALSE(fs::exists(home_.path() / "VexaTovrenService.pid")) << "the service was started";
  EXPECT_FALSE(fs::exists(home_.path() / "VexaTovrenServer.pid")) << "the proxy was started";
  ExpectNothingLeft();
}

}  // namespace
