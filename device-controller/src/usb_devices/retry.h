#pragma once

#include <chrono>
#include <string>

#include "common/clock.h"

namespace device {

// Runs `attempt` until it answers 0, at most `attempts` times, sleeping
// `delay` after every failed attempt (the last included). Answers the first
// success or the last failure's code.
template <typename Attempt>
int RetryWithDelay(int attempts, std::chrono::milliseconds delay, Attempt attempt) {
  int rc = 0;
  for (int i = 0; i < attempts; ++i) {
    rc = attempt();
    if (rc == 0) return rc;
    clock::SleepFor(delay);
  }
  return rc;
}

// Reads a version up to `attempts` times: a function that is still starting
// answers 0.0.0, which is asked again like a failure. `version` keeps the last
// text read; the result is the last attempt's code.
template <typename Read>
int RetryVersionRead(int attempts, std::chrono::milliseconds delay, std::string* version, Read read) {
  int rc = 0;
  for (int i = 0; i < attempts; ++i) {
    rc = read(version);
    if (rc == 0 && *version != "0.0.0") return rc;
    clock::SleepFor(delay);
  }
  return rc;
}

}  // namespace device
