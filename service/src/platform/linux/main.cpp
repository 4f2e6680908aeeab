// VexaTovrenService: the device service.

#include <curl/curl.h>
#include <google/protobuf/stubs/common.h>

#include <csignal>

#include "logging/service_logger.h"
#include "main_loop.h"
#include "platform/linux/app_delegate.h"
#include "signal_watcher.h"

int main() {
  using namespace vexa::service::platform;
  using vexa::shell::MainLoop;
  using vexa::shell::SignalWatcher;
  // Before any thread: libcurl's global set-up is not thread-safe, and the
  // termination signals must stay blocked in every thread but the watcher.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  SignalWatcher::BlockTerminationSignals();
  // A peer that goes away mid-write must not end the service.
  std::signal(SIGPIPE, SIG_IGN);

  MainLoop loop;
  bool launched = true;
  {
    AppDelegate delegate(loop);
    const SignalWatcher watcher(loop, [](int signal) {
      vexa::service::Log(vexa::service::kLogInfo, "Received signal {0}. Stopping.", signal);
    });
    loop.Post([&delegate, &launched, &loop] {
      launched = delegate.ApplicationDidFinishLaunching();
      if (!launched) loop.Quit();
    });
    loop.Run();
    delegate.ApplicationWillTerminate();
  }
  curl_global_cleanup();
  google::protobuf::ShutdownProtobufLibrary();
  return launched ? 0 : 1;
}
