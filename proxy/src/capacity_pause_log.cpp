/*
 * Limits how often the pause of accepting at the open-file limit is logged. The first pause is
 * logged and starts a quiet interval on an Asio timer, and pauses within that interval are only
 * counted. When the interval ends, one summary is logged, as a warning if still paused and as info
 * otherwise. Resumed logs only when the pause was told, and Reset cancels the timer and clears all
 * state.
 */
#include "capacity_pause_log.h"

#include "logger.h"

namespace vexa::proxy {

CapacityPauseLog::CapacityPauseLog(boost::asio::io_context& io_context, std::chrono::milliseconds quiet_interval)
    : quiet_end_(io_context), quiet_interval_(quiet_interval) {}

void CapacityPauseLog::Paused(std::size_t clients) {
  paused_ = true;
  clients_ = clients;
  if (quiet_) {
    ++untold_pauses_;
    // A pause that went untold keeps the following Resumed silent.
    pause_told_ = false;
    return;
  }
  Logger::GetInstance().Warn(
      "[MicroWebSocketServer::Accept] Holding {0} clients, as many as the limit of open files leaves room for. "
      "Accepting again when one leaves.",
      clients);
  pause_told_ = true;
  quiet_ = true;
  quiet_end_.expires_after(quiet_interval_);
  // A wait ended by cancel in Reset reports an error, so the summary is skipped.
  quiet_end_.async_wait([this](boost::system::error_code error) {
    if (!error) {
      EndQuietInterval();
    }
  });
}

void CapacityPauseLog::Resumed() {
  paused_ = false;
  if (pause_told_) {
    Logger::GetInstance().Info("[MicroWebSocketServer::Accept] Accepting connections again: a client left.");
  }
  pause_told_ = false;
}

void CapacityPauseLog::Reset() {
  quiet_end_.cancel();
  quiet_ = false;
  paused_ = false;
  pause_told_ = false;
  untold_pauses_ = 0;
}

void CapacityPauseLog::EndQuietInterval() {
  quiet_ = false;
  if (untold_pauses_ == 0) {
    return;
  }
  // For example, a 100 ms interval is reported as 0.1 s.
  const double seconds = std::chrono::duration<double>(quiet_interval_).count();
  auto& log = Logger::GetInstance();
  if (paused_) {
    log.Warn(
        "[MicroWebSocketServer::Accept] Held as many clients as the limit of open files leaves room for {0} more "
        "times within {1} s. Holding {2} clients now; accepting again when one leaves.",
        untold_pauses_, seconds, clients_);
    // This pause has now been told, so the next Resumed is logged.
    pause_told_ = true;
  } else {
    log.Info(
        "[MicroWebSocketServer::Accept] Held as many clients as the limit of open files leaves room for {0} more "
        "times within {1} s, each time until a client left.",
        untold_pauses_, seconds);
  }
  untold_pauses_ = 0;
}

}  // namespace vexa::proxy
