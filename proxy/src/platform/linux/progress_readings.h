#pragma once

#include <chrono>

#include "platform/linux/socket_progress.h"

namespace vexa::proxy::platform {

// A connection's progress, read again and again, each reading judged against
// the one before for what the peer's program did in between. What the peer's
// kernel acknowledges or advertises while its receive buffer has room says
// nothing of the program: the kernel takes what is sent to a program that
// stopped as well. What shows the program is a connection that stalled and
// moves again: the peer's kernel advertised no room, or bytes waited for it
// and it acknowledged none of them from one reading to the next. Its buffer
// is then full, whatever window it still advertises (one smaller than a
// segment, or one whose room the buffered bytes' overhead used up first),
// and it acknowledges more only once the program has read.
class ProgressReadings {
 public:
  // The longest a kernel with room delays its acknowledgement of what
  // arrives (Linux's largest delayed acknowledgement): bytes unacknowledged
  // from one reading to one this soon after it need not have stalled.
  static constexpr std::chrono::milliseconds kLongestAcknowledgementDelay{200};

  // What a reading shows of the peer's program since the reading before.
  struct Signs {
    // It took some of what was sent to it.
    bool program_took = false;
    // It took something, or bytes it sent arrived.
    bool program_acted = false;
    // The connection was stalled at the reading before, so that whatever the
    // program took since shows in this one.
    bool taking_shown = false;
  };

  explicit ProgressReadings(const SocketProgress& first);

  Signs Next(const SocketProgress& reading);

 private:
  SocketProgress last_;
  // The connection was stalled at the last reading.
  bool stalled_;
};

}  // namespace vexa::proxy::platform
