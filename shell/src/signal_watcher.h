#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

#include "main_loop.h"

namespace vexa::shell {

// Takes SIGTERM, SIGINT and SIGHUP on a thread of its own, tells the program
// which one came (so that it logs it in its own log) and quits the main loop,
// so that the program stops in order. BlockTerminationSignals must run before
// any thread starts, so that every thread inherits the mask and only the
// watcher's sigwait takes the signals.
class SignalWatcher {
 public:
  using Notice = std::function<void(int signal)>;

  static void BlockTerminationSignals();

  // `notice` runs on the watcher's thread, before the quit.
  SignalWatcher(MainLoop& main_loop, Notice notice);
  ~SignalWatcher();

  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  static sigset_t TerminationSignals();
  void Watch();

  MainLoop& main_loop_;
  Notice notice_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vexa::shell
