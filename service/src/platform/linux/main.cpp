// VexaTovrenService: the device service.

#include <curl/curl.h>
#include <google/protobuf/stubs/common.h>

#include <csignal>

#include "platform/linux/app_delegate.h"
#include "platform/linux/main_loop.h"
#include "platform/linux/signal_watcher.h"

int main() {
  using namespace vexa::service::platform;
  // Before any thread: libcurl's global set-up is not thread-safe, and the
  // termination signals must stay blocked in every thread but the watcher.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  SignalWatcher::BlockTerminationSignals();
  // A peer that goes away mid-write must not end the service.
  std::signal(SIGPIPE, SIG_IGN);

  MainLoop loop;
  {
    AppDelegate delegate(loop);
    const SignalWatcher watcher(loop);
    loop.Post([&delegate] { delegate.ApplicationDidFinishLaunching(); });
    loop.Run();
    delegate.ApplicationWillTerminate();
  }
  curl_global_cleanup();
  google::protobuf::ShutdownProtobufLibrary();
  return 0;
}
