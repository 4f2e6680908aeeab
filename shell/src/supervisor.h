#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vexa::shell {

// The run command's supervision of the programs it runs side by side: starts
// them in the order given, and stops them in the reverse order, each with a
// SIGTERM and a wait for its end, at SIGINT, SIGTERM or SIGHUP or once any of
// them has ended. Each program's end is learnt once, by waitpid, at a SIGCHLD
// read from a signalfd, so no signal that comes meanwhile can hide or repeat
// it. Every end that is not a clean stop the supervisor asked for is told on
// standard error with its status.
class Supervisor {
 public:
  // The programs by their paths, each named in its lines by its file name.
  explicit Supervisor(const std::vector<std::string>& paths);
  ~Supervisor();

  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Runs the programs until every one started has ended. The status is the
  // one of the end learnt first, a signal's as 128 + its number.
  int Run();

 private:
  struct Program {
    std::string path;
    std::string name;
    pid_t pid = -1;
    bool running = false;
    bool asked_to_stop = false;
  };

  void TakeSignals();
  // False, with the end told, when the program could not be started.
  bool Start(Program& program);
  void AwaitEvents();
  void CollectEnds();
  // Tells an end, unless it is a clean stop that was asked for, and stops
  // the next program.
  void TakeEnd(Program& program, int raw_status);
  // The running program to stop now, if any: none while one asked to stop
  // has not ended, so that each stop waits for the one before.
  Program* NextToStop();
  void StopNext();
  // What is left to do once something has gone wrong with the supervision
  // itself: stop the programs in order and wait for each without a signalfd.
  void StopAndWaitWithoutSignals();
  void Say(const std::string& text) const;
  bool AnyRunning() const;

  std::vector<Program> programs_;
  sigset_t taken_signals_;
  int signal_fd_ = -1;
  bool stopping_ = false;
  std::optional<int> status_;
};

}  // namespace vexa::shell
