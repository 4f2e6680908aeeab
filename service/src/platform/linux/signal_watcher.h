#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

#include "platform/linux/main_loop.h"

namespace vexa::service::platform {

// Takes SIGTERM, SIGINT and SIGHUP on a thread of its own and quits the main
// loop, so that the service stops in order. The signals must be blocked
// (BlockTerminationSignals) before any thread starts, so that every thread
// inherits the mask and only this thread's sigwait receives them.
class SignalWatcher {
 public:
  static void BlockTerminationSignals();

  explicit SignalWatcher(MainLoop& loop);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  static sigset_t TerminationSignals();
  void Watch();

  MainLoop& loop_;
  std::atomic<bool> closing_{false};
  std::thread thread_;
};

}  // namespace vexa::service::platform
