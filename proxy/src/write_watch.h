#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vexa::proxy {

// When a client that a write waits for is dropped for taking none of what is
// sent to it. The time-out counts from the start of the write under way, or
// from the last reading that saw the client's program take something when
// that came later: a client stays as long as it reads, at any pace. Once the
// time-out passed, the client is dropped at the first check that finds that
// its kernel acknowledged nothing since the check before, its receive buffer
// full: a kernel that still takes has room in its buffer, where what the
// program takes need not show.
class WriteWatch {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kChecksPerTimeout = 4;

  explicit WriteWatch(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  std::chrono::milliseconds Timeout() const { return timeout_; }
  // A write began, the first or the one after a write that completed.
  void WriteBegan(Clock::time_point now);
  // A reading saw the client's program take some of what was sent to it.
  void ProgramTook(Clock::time_point now) { last_taken_ = now; }
  bool TimedOut(Clock::time_point now) const { return now >= Deadline(); }
  // A check while the write waits, with the bytes the client's kernel has
  // acknowledged so far: whether the client is dropped.
  bool Check(Clock::time_point now, std::uint64_t acknowledged);
  // From `now` to the next check: a quarter of the time-out, and no later
  // than the time-out.
  Clock::duration UntilNextCheck(Clock::time_point now) const;

 private:
  Clock::time_point Deadline() const;

  const std::chrono::milliseconds timeout_;
  Clock::time_point write_began_;
  Clock::time_point last_taken_;
  // What the client's kernel had acknowledged at the last check of this write.
  std::optional<std::uint64_t> acknowledged_;
};

}  // namespace vexa::proxy
