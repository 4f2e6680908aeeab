#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vexa::proxy::testing {

// A program started by a test, with its standard input and output on pipes
// and its standard error passed through, or read with the output when
// `with_stderr`. Killed and reaped when destroyed.
class ChildProcess {
 public:
  // `environment` entries replace or add to the test's own environment.
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& environment = {}, bool with_stderr = false);
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  void WriteLine(const std::string& line);
  // The next line of standard output, or nothing when the wait runs out or
  // the output ends.
  std::optional<std::string> ReadLine(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Lines until one starts with `prefix`; that line, or nothing.
  std::optional<std::string> ReadUntil(const std::string& prefix,
                                       std::chrono::milliseconds wait = std::chrono::seconds(10));
  void Signal(int signal);
  // The exit status (or 128 + signal) once the process ends within `wait`.
  std::optional<int> Wait(std::chrono::milliseconds wait);

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string pending_;
  std::optional<int> exit_status_;
};

}  // namespace vexa::proxy::testing
