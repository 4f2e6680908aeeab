#pragma once

#include <atomic>
#include <thread>

#include "child_process.h"

namespace vexa::proxy::testing {

// Reads a child's standard output away for as long as it lives, for a load
// that makes the proxy log more than a pipe holds (every refused request,
// every client that comes and goes): a pipe that nobody empties fills up and
// stops the proxy in the middle of a log line. Meanwhile nothing else may
// read the child's output.
class OutputDrain {
 public:
  explicit OutputDrain(vexa::test::ChildProcess& process);
  ~OutputDrain();
  OutputDrain(const OutputDrain&) = delete;
  OutputDrain& operator=(const OutputDrain&) = delete;

 private:
  vexa::test::ChildProcess& process_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vexa::proxy::testing
