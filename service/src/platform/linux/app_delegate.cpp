#include "platform/linux/app_delegate.h"

#include "core_service.h"
#include "logging/service_logger.h"
#include "platform/linux/platform_utils.h"

namespace vexa::service::platform {

AppDelegate::AppDelegate(MainLoop& loop) : loop_(loop) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::ApplicationDidFinishLaunching() {
  Logger::Get()->Initialize(GetDefaultLogPath(), kVexaLoggerName);
  core_service_ = std::make_unique<CoreService>();
  // Runs on the listener thread, which the stop joins: only hand it over.
  core_service_->SetTerminateSignal([this] { loop_.Post([this] { loop_.Quit(); }); });
  core_service_->Start();
}

void AppDelegate::ApplicationWillTerminate() {
  // A signal can end the loop before launching has run.
  if (core_service_) core_service_->Stop();
  // Releasing the service still logs (its parts make sure on the way out that
  // they are stopped), so the logger goes last.
  core_service_.reset();
  Logger::Destroy();
}

}  // namespace vexa::service::platform
