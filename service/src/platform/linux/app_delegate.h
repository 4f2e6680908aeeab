#pragma once

#include <memory>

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

  void ApplicationDidFinishLaunching();
  void ApplicationWillTerminate();

 private:
  MainLoop& loop_;
  std::unique_ptr<CoreService> core_service_;
};

}  // namespace vexa::service::platform
