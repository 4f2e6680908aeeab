#include "proxy_harness.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "deadline.h"
#include "free_port.h"
#include "hex_text.h"
#include "python_ws_client.h"
#include "raw_web_socket_client.h"
#include "test_support.h"

namespace vexa::proxy::testing {

namespace fs = std::filesystem;

ProxyHarness::ProxyHarness(const std::string& extra_config, int log_level, fs::path program)
    : extra_config_(extra_config), log_level_(log_level), program_(std::move(program)) {
  // The folders are made before WriteConfiguration, since its ofstream cannot create missing
  // directories.
  fs::create_directories(ConfigFile().parent_path());
  fs::create_directories(ProcessFolder());
  WriteConfiguration();
}

void ProxyHarness::WriteConfiguration() {
  web_socket_port_ = test::FreeTcpPort();
  bind_port_ = test::FreeTcpPort();
  glue_port_ = test::FreeTcpPort();
  // With no extra_config and ports 5000, 5001 and 5002 this writes {"port": 5000, "bindPort":
  // 5001, "gluePort": 5002, "logLevel": 0}; a non-empty extra_config follows a comma.
  std::ofstream(ConfigFile()) << "{\"port\": " << web_socket_port_ << ", \"bindPort\": " << bind_port_
                              << ", \"gluePort\": " << glue_port_ << ", \"logLevel\": " << log_level_
                              << (extra_config_.empty() ? "" : ", ") << extra_config_ << "}";
}

ProxyHarness::~ProxyHarness() {
  // Ends the child process first, before home_ and the other members are destroyed.
  process_.reset();
}

fs::path ProxyHarness::ConfigFile() const { return home_.path() / "config" / "VexaTovren" / "VexaTovrenServer.config"; }

void ProxyHarness::LimitOpenFiles(rlim_t soft, rlim_t hard) {
  limits_ = {vexa::test::ResourceLimit{RLIMIT_NOFILE, soft, hard}};
}

void ProxyHarness::SetEnvironment(const std::string& name, const std::string& value) { environment_[name] = value; }

fs::path ProxyHarness::ProcessFolder() const { return home_.path() / "processes"; }

void ProxyHarness::CountAsService(pid_t pid) const {
  const std::string name = std::to_string(pid);
  // The link is named by the pid and points at /proc/<pid>; registering the same pid twice throws,
  // as the link already exists.
  fs::create_directory_symlink(fs::path("/proc") / name, ProcessFolder() / name);
}

fs::path ProxyHarness::LogFile() const { return home_.path() / "state" / "VexaTovren" / "VexaTovrenServer.log"; }

std::string ProxyHarness::ReadLog() const { return ReadFile(LogFile()); }

void ProxyHarness::Start(bool wait_until_listening, bool with_stderr) {
  // A free port can still be taken by a test running in parallel before the
  // proxy binds it; the proxy then ends with a fatal error, and a start on
  // fresh ports is what the test meant.
  for (int attempt = 1;; ++attempt) {
    Launch(with_stderr);
    // Without the wait, the first launch is kept whether or not it listens.
    if (!wait_until_listening || AwaitListening()) {
      return;
    }
    if (attempt == kStartAttempts) {
      throw std::runtime_error("the proxy ended before it listened, " + std::to_string(attempt) + " times");
    }
    // The failed start's log would read as this start's.
    fs::remove(LogFile());
    WriteConfiguration();
  }
}

void ProxyHarness::Launch(bool with_stderr) {
  std::map<std::string, std::string> environment = environment_;
  // insert_or_assign makes these folders win over any same-named entry given to SetEnvironment.
  environment.insert_or_assign("HOME", home_.path().string());
  environment.insert_or_assign("XDG_CONFIG_HOME", (home_.path() / "config").string());
  environment.insert_or_assign("XDG_STATE_HOME", (home_.path() / "state").string());
  environment.insert_or_assign("XDG_CACHE_HOME", (home_.path() / "cache").string());
  environment.insert_or_assign("VEXA_TEST_PROC_ROOT", ProcessFolder().string());
  // The previous attempt's process, if any, is destroyed when this pointer is replaced.
  process_ = std::make_unique<vexa::test::ChildProcess>(std::vector<std::string>{program_.string()}, environment,
                                                        with_stderr, limits_);
}

bool ProxyHarness::AwaitListening() {
  const vexa::test::Deadline deadline(kListenWait);
  while (!deadline.Passed()) {
    try {
      // The probe only opens a TCP connection and closes it on leaving scope; its constructor
      // throws runtime_error while nothing listens.
      RawWebSocketClient probe(web_socket_port_);
      return true;
    } catch (const std::runtime_error&) {
      // The 20 ms wait both paces the probes and notices a program that has ended, which Start
      // answers with a relaunch.
      if (process_->Wait(std::chrono::milliseconds(20))) {
        return false;
      }
    }
  }
  // Running out of time throws instead of returning false, so Start does not retry a program that
  // runs but never listens.
  throw std::runtime_error("the proxy did not start listening");
}

FakeService::FakeService(const ProxyHarness& proxy, bool answer, bool ignore_kill)
    : process_([&] {
        // The service publishes to the proxy's gluePort and subscribes to its bindPort.
        std::vector<std::string> argv{VEXA_FAKE_SERVICE, "--publish-port", std::to_string(proxy.GluePort()),
                                      "--subscribe-port", std::to_string(proxy.BindPort())};
        if (answer) {
          argv.emplace_back("--answer");
        }
        if (ignore_kill) {
          argv.emplace_back("--ignore-kill");
        }
        return argv;
      }()) {
  // A missing line also differs from "ready", so a silent or dead service throws too.
  if (process_.ReadLine() != "ready") {
    throw std::runtime_error("the fake service did not start");
  }
  proxy.CountAsService(process_.Pid());
}

std::optional<std::pair<std::string, std::string>> FakeService::NextReceived(std::chrono::milliseconds wait) {
  const auto line = process_.ReadUntil("received ", wait);
  if (!line) {
    return std::nullopt;
  }
  // Skips the nine characters of "received "; a line "received K 0a01" gives K and the two bytes
  // 0x0a 0x01.
  std::istringstream fields(line->substr(9));
  std::string kind;
  std::string hex;
  fields >> kind >> hex;
  return std::make_pair(kind, FromHex(hex));
}

void FakeService::Publish(const std::string& bytes) { process_.WriteLine("publish " + ToHex(bytes)); }

void FakeService::Hold() {
  process_.WriteLine("hold");
  // Returning only after the service confirms means no request sent afterwards slips through
  // unheld.
  if (!process_.ReadUntil("holding")) {
    throw std::runtime_error("the fake service did not say that it holds the requests");
  }
}

void FakeService::Release() { process_.WriteLine("release"); }
// Only the size crosses the pipe; the service builds the large event itself.
void FakeService::PublishLargeEvent(std::size_t bytes) { process_.WriteLine("publish-event " + std::to_string(bytes)); }

}  // namespace vexa::proxy::testing
