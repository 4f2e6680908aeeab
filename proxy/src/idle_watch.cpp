/*
 * Counts readings in a row that show no sign of the client's program. The count becomes a ping at
 * kReadingsPerHalfTimeout and a drop at twice that.
 */
#include "idle_watch.h"

namespace vexa::proxy {

IdleWatch::Verdict IdleWatch::Reading(bool program_acted, bool taking_shown) {
  quiet_readings_ = program_acted ? 0 : quiet_readings_ + 1;
  shown_quiet_readings_ = program_acted || !taking_shown ? 0 : shown_quiet_readings_ + 1;
  // Example: with 4 readings per half time-out, the 4th quiet reading pings and the 8th drops. At
  // the drop, QuietAfterPing gives 4 intervals, half the idle time-out.
  if (quiet_readings_ >= 2 * kReadingsPerHalfTimeout) {
    return Verdict::kDrop;
  }
  return quiet_readings_ == kReadingsPerHalfTimeout ? Verdict::kPing : Verdict::kNothing;
}

std::chrono::milliseconds IdleWatch::QuietAfterPing() const {
  return interval_ * (quiet_readings_ - kReadingsPerHalfTimeout);
}

bool IdleWatch::TakingShownAfterPing() const {
  return shown_quiet_readings_ >= quiet_readings_ - kReadingsPerHalfTimeout;
}

}  // namespace vexa::proxy
