#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vexa::proxy {

class WebSocketSession;

// The clients' messages that their holders let go of, on any thread, for the
// server thread to give their room back. The server thread is woken for them
// only when it needs the room, as a client's message waits for it, or once
// many have gathered: a message let go of does not wake it each time, which
// would cost every message a hop to the server thread.
class ReleaseInbox {
 public:
  // Releases gathered before the server thread is woken for them anyway.
  static constexpr std::size_t kReleasesPerWake = 256;

  struct Release {
    std::weak_ptr<WebSocketSession> session;
    // What the message counted against the bounds.
    std::size_t bytes = 0;
  };

  // `wake` has the server thread call Take soon; it is called on any thread,
  // at most once until that Take.
  explicit ReleaseInbox(std::function<void()> wake) : wake_(std::move(wake)) {}

  // Any thread.
  void Add(Release release);

  // Server thread: the releases gathered so far.
  std::vector<Release> Take();
  // Server thread: a client's message waits for room. The server thread is
  // woken now when releases have gathered, or else by the next one.
  void WakeForRoom();

 private:
  // With the mutex held.
  void Wake();

  std::mutex mutex_;
  std::vector<Release> gathered_;
  bool room_wanted_ = false;
  bool woken_ = false;
  std::function<void()> wake_;
};

}  // namespace vexa::proxy
