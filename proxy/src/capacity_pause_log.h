#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vexa::proxy {

// The WebSocket server's lines about pausing at its client capacity, which
// a churn of clients that connect and leave at once must not turn into a
// pair of lines per client. A pause has its line, and its end has one, only
// when no pause was logged within the quiet interval before. Pauses within
// that interval are counted, and one line at its end says how often they
// came and whether accepting pauses still; the end of a pause that line
// tells of has its line too. Used on the server thread only.
class CapacityPauseLog {
 public:
  static constexpr std::chrono::milliseconds kQuietInterval = std::chrono::minutes(1);

  CapacityPauseLog(boost::asio::io_context& io_context, std::chrono::milliseconds quiet_interval);

  // Accepting paused while `clients` are held.
  void Paused(std::size_t clients);
  // Accepting again: a client left.
  void Resumed();
  // Drops the count of an interval not over yet; the next pause is logged.
  void Reset();

 private:
  void EndQuietInterval();

  boost::asio::steady_timer quiet_end_;
  const std::chrono::milliseconds quiet_interval_;
  // A pause was logged less than the quiet interval ago.
  bool quiet_ = false;
  bool paused_ = false;
  // The log says that accepting pauses now, so its end gets a line too.
  bool pause_told_ = false;
  std::size_t clients_ = 0;
  // Pauses within the quiet interval, which had no line of their own.
  std::size_t untold_pauses_ = 0;
};

}  // namespace vexa::proxy
