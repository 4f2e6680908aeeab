#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace device::testing {

// A place where a thread of the manager stops until the test opens it: the
// test learns that the thread got there, does what must happen meanwhile,
// then lets it go on.
//
// The thread holds the hold's state through Point(), so it may reach it after
// the test's scope has ended; a test that ends early (a failed assertion)
// opens it as it goes, so that no thread waits out the limit.
class Hold {
 public:
  Hold() = default;
  Hold(Hold const&) = delete;
  Hold& operator=(Hold const&) = delete;
  ~Hold() { Open(); }

  // What the held thread runs. It waits for Open, for at most a minute.
  std::function<void()> Point() const {
    return [state = state_] {
      std::unique_lock lock(state->mutex);
      state->reached = true;
      state->changed.notify_all();
      state->changed.wait_for(lock, std::chrono::seconds(60), [&] { return state->open; });
    };
  }

  // Whether a thread got there within a minute.
  bool AwaitReached() const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(60), [&] { return state_->reached; });
  }

  void Open() const {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool open = false;
  };
  std::shared_ptr<State> const state_ = std::make_shared<State>();
};

}  // namespace device::testing
