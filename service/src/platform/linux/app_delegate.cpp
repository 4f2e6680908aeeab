#include "platform/linux/app_delegate.h"

#include <spdlog/common.h>

#include <cstdio>

#include "core_service.h"
#include "logging/service_logger.h"
#include "platform/linux/platform_utils.h"

namespace vexa::service::platform {

AppDelegate::AppDelegate(MainLoop& loop) : loop_(loop) {}

AppDelegate::~AppDelegate() = default;

bool AppDelegate::ApplicationDidFinishLaunching() {
  if (const std::string failure = OpenLog(); !failure.empty()) {
    // Nothing else can report it: the log is what failed.
    std::fprintf(stderr, "Fatal error: %s\n", failure.c_str());
    return false;
  }
  core_service_ = std::make_unique<CoreService>();
  // Runs on the listener thread, which the stop joins: only hand it over.
  core_service_->SetTerminateSignal([this] { loop_.Post([this] { loop_.Quit(); }); });
  core_service_->Start();
  return true;
}

std::string AppDelegate::OpenLog() {
  std::string failure;
  std::string note;
  const std::string path = GetDefaultLogPath({}, &failure, &note);
  if (path.empty()) {
    return failure;
  }
  try {
    Logger::Get()->Initialize(path, kVexaLoggerName);
  } catch (const spdlog::spdlog_ex& error) {
    // spdlog's text names the file and the reason.
    return std::string("Unable to open the log file. ") + error.what();
  }
  if (!note.empty()) Log(kLogWarning, "{0}", note);
  return {};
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
