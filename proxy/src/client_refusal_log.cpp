/*
 * Tracks, per client, how many failed messages had their lines written in the current interval and
 * how many were left out; Tells and Failed are meant to be called as a pair. Age moves the
 * interval on and, at its end, writes one warning per client with lines left out. Left writes that
 * client's warning early and forgets the client. left_out_clients_ counts the clients with
 * anything left out, so HasLeftOut needs no scan.
 */
#include "client_refusal_log.h"

#include "assertion.h"
#include "logger.h"

namespace vexa::proxy {

ClientRefusalLog::ClientRefusalLog(std::chrono::milliseconds interval, std::size_t told_per_interval)
    : interval_(interval), told_per_interval_(told_per_interval), until_end_(interval) {}

bool ClientRefusalLog::Tells(const std::string& client) const {
  const auto found = clients_.find(client);
  return found == clients_.end() || found->second.told < told_per_interval_;
}

void ClientRefusalLog::Failed(const std::string& client) {
  Counts& counts = clients_[client];
  if (counts.told < told_per_interval_) {
    ++counts.told;
    return;
  }
  // The post-increment adds the client to left_out_clients_ only at its first left-out message.
  if (counts.left_out++ == 0) {
    ++left_out_clients_;
  }
}

void ClientRefusalLog::Age(std::chrono::milliseconds elapsed) {
  VEXA_PROXY_ASSERT(elapsed.count() >= 0);
  if (elapsed < until_end_) {
    until_end_ -= elapsed;
    return;
  }
  // Intervals that passed without a message in them have nothing to tell.
  until_end_ = interval_ - (elapsed - until_end_) % interval_;
  EndInterval();
}

void ClientRefusalLog::EndInterval() {
  const double seconds = std::chrono::duration<double>(interval_).count();
  for (const auto& [client, counts] : clients_) {
    if (counts.left_out > 0) {
      Logger::GetInstance().Warn(
          "[Notarel::ProcessIncomingMessage] Left out the lines of {0} more messages from {1} that could not be "
          "read or were refused within {2} s.",
          counts.left_out, client, seconds);
    }
  }
  clients_.clear();
  left_out_clients_ = 0;
}

void ClientRefusalLog::Left(const std::string& client) {
  const auto found = clients_.find(client);
  if (found == clients_.end()) {
    return;
  }
  if (found->second.left_out > 0) {
    Logger::GetInstance().Warn(
        "[Notarel::RemoveClientMessages] Left out the lines of {0} more messages from {1} that could not be read "
        "or were refused before it left.",
        found->second.left_out, client);
    // Keeps left_out_clients_ in step for entries removed outside EndInterval.
    --left_out_clients_;
  }
  clients_.erase(found);
}

}  // namespace vexa::proxy
