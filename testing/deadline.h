#pragma once

#include <chrono>
#include <functional>

namespace vexa::test {

// The end of a test's bounded wait. A wait made of several steps (lines,
// frames, attempts) gives each step the time left, so that the whole wait
// ends when its bound does, however many steps arrive before.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds wait);

  bool Passed() const;
  // Zero once passed.
  std::chrono::milliseconds Left() const;

 private:
  std::chrono::steady_clock::time_point end_;
};

// Checks `condition` every few milliseconds until it holds or `wait` has
// passed, for what nobody announces (a line in a log file, a process that
// has ended); whether it held.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds wait);

}  // namespace vexa::test
