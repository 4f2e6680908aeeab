/*
 * Runs one thread that reads and discards the child's output lines until the destructor sets stop_
 * and joins it.
 */
#include "output_drain.h"

#include <chrono>

namespace vexa::proxy::testing {

OutputDrain::OutputDrain(vexa::test::ChildProcess& process) : process_(process) {
  thread_ = std::thread([this] {
    while (!stop_) {
      // The 100 ms wait bounds how long the destructor's join can wait after stop_ is set.
      process_.ReadLine(std::chrono::milliseconds(100));
    }
  });
}

OutputDrain::~OutputDrain() {
  stop_ = true;
  thread_.join();
}

}  // namespace vexa::proxy::testing
