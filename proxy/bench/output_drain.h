#pragma once

#include <atomic>
#include <thread>

#include "child_process.h"

namespace vexa::proxy::bench {

// Reads a child's standard output away for as long as it lives. The proxy
// logs every refused request there; a pipe that nobody empties fills up and
// stops the proxy in the middle of a log line.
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

}  // namespace vexa::proxy::bench
