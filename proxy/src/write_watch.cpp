/*
 * Decides when a stalled write drops its client, using a deadline from the later of the write's
 * start and the last program take, plus a comparison of kernel acknowledgements between checks.
 */
#include "write_watch.h"

#include <algorithm>

namespace vexa::proxy {

void WriteWatch::WriteBegan(Clock::time_point now) {
  write_began_ = now;
  acknowledged_.reset();
}

bool WriteWatch::Check(Clock::time_point now, std::uint64_t acknowledged) {
  // The first check after WriteBegan has no earlier count, so kernel_took is false and it drops if
  // the deadline has passed.
  const bool kernel_took = acknowledged_ && *acknowledged_ != acknowledged;
  acknowledged_ = acknowledged;
  return TimedOut(now) && !kernel_took;
}

WriteWatch::Clock::duration WriteWatch::UntilNextCheck(Clock::time_point now) const {
  const Clock::duration interval = timeout_ / kChecksPerTimeout;
  const Clock::time_point deadline = Deadline();
  return deadline > now ? std::min(interval, deadline - now) : interval;
}

WriteWatch::Clock::time_point WriteWatch::Deadline() const { return std::max(write_began_, last_taken_) + timeout_; }

}  // namespace vexa::proxy
