/*
 * Gathers released room under one mutex; Wake calls the wake function at most once until Take
 * clears woken_, however many Adds arrive meanwhile.
 */
#include "release_inbox.h"

#include <utility>

namespace vexa::proxy {

void ReleaseInbox::Add(Release release) {
  std::lock_guard lock(mutex_);
  gathered_.push_back(std::move(release));
  if (room_wanted_ || gathered_.size() >= kReleasesPerWake) {
    Wake();
  }
}

std::vector<ReleaseInbox::Release> ReleaseInbox::Take() {
  std::lock_guard lock(mutex_);
  woken_ = false;
  room_wanted_ = false;
  return std::exchange(gathered_, {});
}

void ReleaseInbox::WakeForRoom() {
  std::lock_guard lock(mutex_);
  // With nothing gathered there is no room to take yet, so the flag makes the next Add wake the
  // server thread instead.
  if (gathered_.empty()) {
    room_wanted_ = true;
  } else {
    Wake();
  }
}

void ReleaseInbox::Wake() {
  if (!woken_) {
    woken_ = true;
    wake_();
  }
}

}  // namespace vexa::proxy
