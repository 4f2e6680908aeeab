/*
 * Bounds a test's waits on the steady clock; WaitUntil polls its condition against one Deadline
 * made at its start.
 */
#include "deadline.h"

#include <algorithm>
#include <thread>

namespace vexa::test {

namespace {

constexpr std::chrono::milliseconds kPollInterval(10);

}  // namespace

Deadline::Deadline(std::chrono::milliseconds wait) : end_(std::chrono::steady_clock::now() + wait) {}

bool Deadline::Passed() const { return std::chrono::steady_clock::now() >= end_; }

std::chrono::milliseconds Deadline::Left() const {
  // Rounded up: 0.3 ms still left gives 1 ms, not a zero sleep.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds::zero());
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds wait) {
  const Deadline deadline(wait);
  for (;;) {
    if (condition()) {
      return true;
    }
    if (deadline.Passed()) {
      return false;
    }
    // A 25 ms wait sleeps 10, 10, then 5 ms, and the condition gets one last check after that.
    std::this_thread::sleep_for(std::min(kPollInterval, deadline.Left()));
  }
}

}  // namespace vexa::test
