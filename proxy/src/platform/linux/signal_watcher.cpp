/*
 * Waits on its own thread in sigwait for the termination signals and quits the main loop for each
 * one. The destructor sets stopping_ and sends SIGTERM to that thread, so that sigwait returns and
 * the thread can be joined.
 */
#include "signal_watcher.h"

#include <pthread.h>

#include "logger.h"

namespace vexa::proxy::platform {

sigset_t SignalWatcher::TerminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  return signals;
}

void SignalWatcher::BlockTerminationSignals() {
  const sigset_t signals = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

SignalWatcher::SignalWatcher(MainLoop& main_loop)
    : main_loop_(main_loop), thread_(&SignalWatcher::Watch, this) {}

SignalWatcher::~SignalWatcher() {
  stopping_ = true;
  // The signal is blocked everywhere, so this wakes the watcher's sigwait.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void SignalWatcher::Watch() {
  const sigset_t signals = TerminationSignals();
  for (;;) {
    int signal = 0;
    // stopping_ is checked after sigwait, so the destructor's own SIGTERM ends the thread without
    // a quit.
    if (sigwait(&signals, &signal) != 0 || stopping_) {
      return;
    }
    Logger::GetInstance().Info("[SignalWatcher::Watch] Received signal {0}. Terminating.", signal);
    main_loop_.Quit();
  }
}

}  // namespace vexa::proxy::platform
