#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "main_loop.h"
#include "proxy_server.h"
#include "service_process_probe.h"

namespace vexa::proxy::platform {

using shell::MainLoop;

// The proxy application: loads the configuration, creates and starts the hub
// at launch, stops it at termination, and runs the kill sequence that ends
// the proxy after a client's Kill went to the device service.
class AppDelegate {
 public:
  // Checks of the kill sequence: at once, then every interval, the last one
  // ending the proxy in any case. A check that cannot tell whether the
  // service runs leaves the proxy running until a later one.
  static constexpr int kKillChecks = 16;

  AppDelegate(std::string config_file_path, MainLoop& main_loop, const ServiceProcessProbe& probe,
              std::chrono::milliseconds kill_check_interval = std::chrono::seconds(1));

  const std::string& ConfigFilePath() const { return config_file_path_; }

  // Main thread. Throws what ProxyServer::Start throws.
  void ApplicationDidFinishLaunching();
  // Main thread, after the main loop ended. Throws what ProxyServer::Stop throws.
  void ApplicationWillTerminate();

  // The hub's kill callback (proxy thread): schedules the checks, waits for
  // none. One series of checks runs: a callback while it runs adds none.
  void OnKillMessage();

 private:
  // `told_cannot_tell`: whether the kill series has logged that the probe
  // cannot tell.
  void CheckServiceKilled(int check, bool& told_cannot_tell);

  std::string config_file_path_;
  MainLoop& main_loop_;
  const ServiceProcessProbe& probe_;
  std::chrono::milliseconds kill_check_interval_;
  std::mutex server_mutex_;
  std::shared_ptr<ProxyServer> server_;
  // The kill series was scheduled.
  std::atomic<bool> checking_{false};
};

}  // namespace vexa::proxy::platform
