/*
 * Turns a WebSocketServer's four callbacks into Event records, kept in arrival order under one
 * mutex, and lets test threads block until an event of a given kind arrives. Record appends to
 * events_ and to the parallel taken_ flags, then wakes every waiter. WaitFor claims the first
 * unclaimed match, so two waits for "message" return two different messages.
 */
#include "event_recorder.h"

namespace vexa::proxy::testing {

WebSocketServer::Callback EventRecorder::MakeCallback() {
  return WebSocketServer::Callback(
      [this](const std::string& id, const std::shared_ptr<const std::string>& message) {
        Record({"message", id, *message, 0});
      },
      [this](const std::string& id, const WebSocketServer::ConnectMetadata& metadata) {
        // A connect stores the peer address in data and its port in code; a message, which has no
        // number, keeps code 0.
        Record({"connect", id, metadata.address, metadata.port});
      },
      [this](const std::string& id, const WebSocketServer::DisconnectMetadata& metadata) {
        Record({"disconnect", id, metadata.message, metadata.code});
      },
      [this](int code, const std::string& message, const std::string& id) {
        Record({"error", id, message, code});
      });
}

void EventRecorder::Record(Event event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    taken_.push_back(false);
  }
  // The notify comes after the lock is released, so a woken waiter can take the mutex at once.
  changed_.notify_all();
}

std::optional<EventRecorder::Event> EventRecorder::WaitFor(const std::string& kind,
                                                           std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  std::optional<Event> found;
  // The predicate is checked before any waiting, so an event recorded earlier is found at once; if
  // time runs out with no match, found stays empty.
  changed_.wait_for(lock, wait, [&] {
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (!taken_[i] && events_[i].kind == kind) {
        taken_[i] = true;
        found = events_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<EventRecorder::Event> EventRecorder::Events() {
  std::lock_guard lock(mutex_);
  return events_;
}

}  // namespace vexa::proxy::testing
