/*
 * Watch loops on sigwait for the three termination signals on its own thread, passes each signal
 * to the notice and quits the main loop. The destructor sets stopping_, then sends SIGTERM to that
 * thread so that sigwait returns and the loop ends before the join.
 */
#include "signal_watcher.h"

#include <pthread.h>

namespace vexa::shell {

sigset_t SignalWatcher::TerminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, signal);
  return signals;
}

void SignalWatcher::BlockTerminationSignals() {
  const sigset_t signals = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

SignalWatcher::SignalWatcher(MainLoop& main_loop, Notice notice)
    : main_loop_(main_loop), notice_(std::move(notice)), thread_(&SignalWatcher::Watch, this) {}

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
    // stopping_ is checked after sigwait, so the destructor's own SIGTERM ends the loop with no
    // notice and no quit.
    if (sigwait(&signals, &signal) != 0 || stopping_) return;
    if (notice_) notice_(signal);
    main_loop_.Quit();
  }
}

}  // namespace vexa::shell
