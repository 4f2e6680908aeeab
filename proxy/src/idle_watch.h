#pragma once

#include <chrono>

namespace vexa::proxy {

// What a client's quiet calls for, decided reading by reading. A session
// reads its connection's counts at an even pace, several times per half idle
// time-out, and tells each reading whether the client's program showed
// itself since the one before. The quiet is counted in readings from the
// last that saw a sign, so the client is pinged at the reading that
// completes half the idle time-out of quiet and dropped at the one that
// completes the whole, wherever between two readings it went quiet.
class IdleWatch {
 public:
  enum class Verdict { kNothing, kPing, kDrop };

  static constexpr int kReadingsPerHalfTimeout = 4;

  explicit IdleWatch(std::chrono::milliseconds idle_timeout)
      : interval_(idle_timeout / (2 * kReadingsPerHalfTimeout)) {}

  // From one reading to the next.
  std::chrono::milliseconds Interval() const { return interval_; }
  // The next reading: whether the client's program acted since the one
  // before it, and whether what it took would have shown.
  Verdict Reading(bool program_acted, bool taking_shown);
  // The quiet the readings counted after the ping: what a drop reports.
  std::chrono::milliseconds QuietAfterPing() const;
  // Whether each of the readings after the ping would have shown what the
  // program took: only then does a drop know that it took nothing.
  bool TakingShownAfterPing() const;

 private:
  const std::chrono::milliseconds interval_;
  // Readings in a row, up to the last, that saw no sign of the program.
  int quiet_readings_ = 0;
  // The last of those, in a row, that would have shown what it took.
  int shown_quiet_readings_ = 0;
};

}  // namespace vexa::proxy
