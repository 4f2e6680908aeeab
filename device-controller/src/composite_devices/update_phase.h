#pragma once

#include <algorithm>

namespace device {

// The bookkeeping of one part of a running update: its share of the whole,
// its time budget, and how far it has come.
struct UpdatePhase {
  double progress = 0.0;      // its part of the overall progress, percent
  double weight = 0.0;        // its share of the whole update, percent
  double budget = 0.0;        // its estimated time, seconds
  double seconds_left = 0.0;  // estimated seconds it still needs
  int percent = 0;            // the furthest it has come of its own work, 0..100

  // Sizes the phase for a new update: `tasks` tasks of `share` percent and
  // `seconds_per_task` seconds each.
  void Plan(int tasks, double share, int seconds_per_task) {
    weight = tasks * share;
    budget = static_cast<double>(tasks) * seconds_per_task;
    seconds_left = budget;
  }

  void Reset() {
    progress = 0.0;
    seconds_left = 0.0;
    percent = 0;
  }

  // The phase reports `reported` percent of its own work. A client never
  // sees an update step back: a report below what the phase already reached
  // (a second attempt that counts its passes anew, a device that reports
  // less than before) keeps the phase where it was, and one above 100 counts
  // as 100. Returns the percent the phase stands at.
  int Advance(int reported) {
    percent = std::min(std::max(reported, percent), 100);
    progress = weight * percent / 100.0;
    seconds_left = (1.0 - percent / 100.0) * budget;
    return percent;
  }
};

}  // namespace device
