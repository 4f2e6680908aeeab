#pragma once

#include <memory>
#include <string>

#include "main_loop.h"

namespace vexa::service {
class CoreService;
}

namespace vexa::service::platform {

using shell::MainLoop;

// The application shell of the service: builds the logger and the service
// when launching ends and stops them when the application terminates. An
// accepted kill request reaches the main loop through the terminate signal.
class AppDelegate {
 public:
  explicit AppDelegate(MainLoop& loop);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Opens the log and starts the service; false, with one line on standard
  // error, when the log cannot be opened and the service cannot run.
  bool ApplicationDidFinishLaunching();
  void ApplicationWillTerminate();

 private:
  // Sets up the process-wide logger; empty, or what prevented it.
  static std::string OpenLog();

  MainLoop& loop_;
  std::unique_ptr<CoreService> core_service_;
};

}  // namespace vexa::service::platform
