#include "platform/linux/progress_readings.h"

namespace vexa::proxy::platform {

// A single reading shows only a closed window; bytes that wait unacknowledged
// need the reading after it.
ProgressReadings::ProgressReadings(const SocketProgress& first)
    : last_(first), stalled_(first.peer_window_closed) {}

ProgressReadings::Signs ProgressReadings::Next(const SocketProgress& reading) {
  const bool acknowledged = reading.bytes_acknowledged != last_.bytes_acknowledged;
  Signs signs;
  signs.taking_shown = stalled_;
  // A window that opens again is room the program made, also when nothing
  // more was sent into it, as at the end of a burst.
  signs.program_took = stalled_ && (acknowledged || (last_.peer_window_closed && !reading.peer_window_closed));
  signs.program_acted = signs.program_took || reading.bytes_received != last_.bytes_received;
  // Bytes that were stalled and still wait stay stalled, however soon the
  // reading came.
  const bool waited_long = stalled_ || reading.at - last_.at >= kLongestAcknowledgementDelay;
  stalled_ = reading.peer_window_closed || (last_.bytes_waiting && !acknowledged && waited_long);
  last_ = reading;
  return signs;
}

}  // namespace vexa::proxy::platform
