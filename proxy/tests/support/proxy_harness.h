#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_folder.h"

namespace vexa::proxy::testing {

// The real VexaTovrenServer program, run with HOME and the XDG folders in a
// fresh temporary folder and a configuration of free ports, the log level
// and `extra_config` (more JSON members, e.g. "\"messageTimeoutMillis\": 300").
// Its kill sequence sees only the processes given to CountAsService, not
// those of other tests running meanwhile. `program` runs in its place, such
// as another build of it.
class ProxyHarness {
 public:
  explicit ProxyHarness(const std::string& extra_config = {}, int log_level = 0,
                        std::filesystem::path program = VEXA_PROXY_BINARY);
  ~ProxyHarness();

  // Starts the program and, unless told otherwise, waits until its WebSocket
  // port accepts connections; a program that ends before that is started
  // again on fresh ports. With `with_stderr` its standard error is read with
  // its output.
  void Start(bool wait_until_listening = true, bool with_stderr = false);

  // The program's limit of open files, set in it before it runs, from the
  // next Start on.
  void LimitOpenFiles(rlim_t soft, rlim_t hard);

  // An environment variable of the program, from the next Start on.
  void SetEnvironment(const std::string& name, const std::string& value);

  // Lets the kill sequence find the process, as a device service.
  void CountAsService(pid_t pid) const;

  vexa::test::ChildProcess& Process() { return *process_; }
  int WebSocketPort() const { return web_socket_port_; }
  // The port the proxy publishes on (its bindPort) and the one it listens to (gluePort).
  int BindPort() const { return bind_port_; }
  int GluePort() const { return glue_port_; }
  std::filesystem::path ConfigFile() const;
  // The folder of links to /proc entries that the kill sequence looks through.
  std::filesystem::path ProcessFolder() const;
  std::filesystem::path LogFile() const;
  std::string ReadLog() const;

 private:
  static constexpr int kStartAttempts = 5;
  static constexpr std::chrono::seconds kListenWait{20};

  // Picks fresh ports and writes them to the configuration file.
  void WriteConfiguration();
  void Launch(bool with_stderr);
  // True once the WebSocket port accepts a connection, false if the program ended first.
  bool AwaitListening();

  vexa::test::TempFolder home_;
  std::string extra_config_;
  int log_level_;
  std::filesystem::path program_;
  int web_socket_port_ = 0;
  int bind_port_ = 0;
  int glue_port_ = 0;
  std::vector<vexa::test::ResourceLimit> limits_;
  std::map<std::string, std::string> environment_;
  std::unique_ptr<vexa::test::ChildProcess> process_;
};

// The stand-in device service (build/tests/fake-service/VexaTovrenService),
// connected to a harness's ports.
class FakeService {
 public:
  FakeService(const ProxyHarness& proxy, bool answer, bool ignore_kill = false);

  vexa::test::ChildProcess& Process() { return process_; }
  // The next frame the service received from the proxy, as (kind, bytes).
  std::optional<std::pair<std::string, std::string>> NextReceived(
      std::chrono::milliseconds wait = std::chrono::seconds(10));
  void Publish(const std::string& bytes);
  // From now on the service answers nothing, as a busy one does; once this
  // returns, it holds every request that reaches it.
  void Hold();
  // The service answers every request it held, and every later one.
  void Release();
  // An event whose product id is `bytes` long, built by the service.
  void PublishLargeEvent(std::size_t bytes);

 private:
  vexa::test::ChildProcess process_;
};

}  // namespace vexa::proxy::testing
