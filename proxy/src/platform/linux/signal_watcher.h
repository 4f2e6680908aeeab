#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

#include "main_loop.h"

namespace vexa::proxy::platform {

// Turns SIGTERM, SIGINT and SIGHUP into a quit of the main loop, so that the
// proxy stops in order. BlockTerminationSignals must run before any thread
// starts, so that every thread inherits the mask and only the watcher's
// sigwait takes the signals.
class SignalWatcher {
 public:
  static void BlockTerminationSignals();

  explicit SignalWatcher(MainLoop& main_loop);
  ~SignalWatcher();

  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  static sigset_t TerminationSignals();
  void Watch();

  MainLoop& main_loop_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vexa::proxy::platform
