#include "app_delegate.h"

#include "logger.h"
#include "proxy_configuration_manager.h"

namespace vexa::proxy::platform {

AppDelegate::AppDelegate(std::string config_file_path, MainLoop& main_loop, const ServiceProcessProbe& probe,
                         std::chrono::milliseconds kill_check_interval)
    : config_file_path_(std::move(config_file_path)),
      main_loop_(main_loop),
      probe_(probe),
      kill_check_interval_(kill_check_interval) {}

void AppDelegate::ApplicationDidFinishLaunching() {
  auto config_manager = ProxyConfigurationManager::Load(config_file_path_);
  const auto level = static_cast<Logger::LogLevel>(config_manager->GetLogLevel());
  Logger::GetInstance().SetLevel(level);
  Logger::GetInstance().SetFlushLevel(level);

  std::shared_ptr<ProxyServer> server = ProxyServer::Create(config_manager);
  server->OnKillMessage([this] { OnKillMessage(); });
  {
    std::lock_guard lock(server_mutex_);
    server_ = server;
  }
  server->Start();
}

void AppDelegate::ApplicationWillTerminate() {
  Logger::GetInstance().Debug("[AppDelegate::applicationWillTerminate] Terminating service.");
  std::shared_ptr<ProxyServer> server;
  {
    std::lock_guard lock(server_mutex_);
    server = server_;
  }
  if (server) {
    server->Stop();
  }
}

void AppDelegate::OnKillMessage() {
  // The series ends the proxy at its last check, however many Kills came:
  // a second series would only add checks, each a look through /proc.
  if (checking_.exchange(true)) {
    Logger::GetInstance().Debug("[AppDelegate::OnKillMessage] Kill callback invoked while the checks run.");
    return;
  }
  Logger::GetInstance().Debug(
      "[AppDelegate::OnKillMessage] Kill callback invoked. Initiating self destruct sequence.");
  // Shared by the checks, which all run on the main thread.
  auto told_cannot_tell = std::make_shared<bool>(false);
  for (int check = 0; check < kKillChecks; ++check) {
    main_loop_.PostAfter(kill_check_interval_ * check,
                         [this, check, told_cannot_tell] { CheckServiceKilled(check, *told_cannot_tell); });
  }
}

void AppDelegate::CheckServiceKilled(int check, bool& told_cannot_tell) {
  Logger::GetInstance().Debug(
      "[AppDelegate::OnKillMessage] Checking if the Tovren service is killed. Time = {0}s", check);
  const ServiceProbeAnswer answer = probe_.IsTovrenServiceRunning();
  // Only a service known to be gone ends the proxy early: one that refused
  // the Kill may still be serving the clients.
  if (answer.state == ServiceProbeAnswer::State::kCannotTell && !told_cannot_tell) {
    told_cannot_tell = true;
    Logger::GetInstance().Warn(
        "[AppDelegate::OnKillMessage] Unable to tell whether the Tovren service is killed ({0}); it is not "
        "taken for gone.",
        answer.reason);
  }
  if (answer.state == ServiceProbeAnswer::State::kNotRunning || check >= kKillChecks - 1) {
    main_loop_.Quit();
  }
}

}  // namespace vexa::proxy::platform
