#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vexa::test {

// A limit of a resource (RLIMIT_NOFILE, ...) that a program starts with.
struct ResourceLimit {
  int resource;
  rlim_t soft;
  rlim_t hard;
};

// A program started by a test, with its standard input and output connected
// to the test and its standard error passed through, or read with the output
// when `with_stderr`. Killed and reaped when destroyed.
//
// It dies with the test program too, however that ends (a crash, or ctest's
// SIGKILL at a time-out): the kernel kills it when the thread that started
// it ends, so start it from a thread that outlives it. The kernel forgets
// that order when the program changes its user or group.
class ChildProcess {
 public:
  // `argv[0]` is the program's path; `environment` entries replace or add to
  // the test's own environment; `limits` are set in the child before it runs
  // the program (a limit it may not set fails the start).
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& environment = {}, bool with_stderr = false,
               const std::vector<ResourceLimit>& limits = {});
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // A line the program has ended before reading is lost, as the test will
  // find from what it waits for next; one it does not take within seconds
  // while it runs throws.
  void WriteLine(const std::string& line);
  // The next line of standard output, or nothing when the wait runs out or
  // the output ends.
  std::optional<std::string> ReadLine(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Lines until one starts with `prefix`; that line, or nothing.
  std::optional<std::string> ReadUntil(const std::string& prefix,
                                       std::chrono::milliseconds wait = std::chrono::seconds(10));
  // The rest of standard output once the program closes it, or nothing when
  // the wait runs out first.
  std::optional<std::string> ReadToEnd(std::chrono::milliseconds wait);
  void Signal(int signal);
  // The exit status (or 128 + signal) once the process ends within `wait`.
  std::optional<int> Wait(std::chrono::milliseconds wait);

 private:
  static constexpr std::chrono::seconds kWriteWait{10};

  // Appends what the program wrote to `pending_`; false at the end of its
  // output or when nothing came within `wait`.
  bool ReadMore(std::chrono::milliseconds wait);

  std::string command_;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string pending_;
  // How much of `pending_` holds no line end: a long line is searched once
  // as its bytes come, not again from its start at every read.
  std::size_t pending_searched_ = 0;
  bool output_ended_ = false;
  std::optional<int> exit_status_;
};

// Orders the kernel to SIGKILL the calling process when the thread that
// started it ends; false when that fails, or when `parent` has ended already
// (the process then has another parent, and would never be told). Only
// system calls: a child forked from a test program with threads may call it
// before its exec. The order holds across the exec and into namespaces the
// process makes for itself; the kernel forgets it when the process changes
// its user or group.
bool DieWithParent(pid_t parent);

// The exit status (or 128 + signal) of a child process of this one, once it
// has ended within `wait` and been reaped; nothing when the wait runs out or
// the process is not one to wait for.
std::optional<int> AwaitExit(pid_t child, std::chrono::milliseconds wait);

// What a program that ran to its end left.
struct Finished {
  std::string output;  // standard output and error
  int status;          // as ChildProcess::Wait
};

// Runs the program until it ends, as a ChildProcess; throws, naming it, when
// it has not ended within `wait`.
Finished RunToEnd(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                  std::chrono::milliseconds wait);

}  // namespace vexa::test
