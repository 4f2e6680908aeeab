/*
 * Turns SIGTERM, SIGINT and SIGHUP into a quit of the main loop, taken by sigwait on the watcher's
 * own thread while BlockTerminationSignals keeps them blocked. The destructor sets closing_ before
 * sending SIGTERM to that thread, so that wake-up ends Watch instead of quitting the loop again.
 */
#include "platform/linux/signal_watcher.h"

#include <pthread.h>

#include "logging/service_logger.h"

namespace vexa::service::platform {

sigset_t SignalWatcher::TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
  return set;
}

void SignalWatcher::BlockTerminationSignals() {
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(MainLoop& loop) : loop_(loop), thread_(&SignalWatcher::Watch, this) {}

SignalWatcher::~SignalWatcher() {
  closing_ = true;
  // Blocked everywhere, so it reaches the watcher's sigwait and ends it.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void SignalWatcher::Watch() {
  const sigset_t set = TerminationSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0 || closing_) return;
    Log(kLogInfo, "Received signal {0}. Stopping.", signal);
    loop_.Quit();
  }
}

}  // namespace vexa::service::platform
