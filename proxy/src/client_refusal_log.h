#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace vexa::proxy {

// The lines about a client's messages that could not be read or were
// refused, which a flood of them must not turn into lines enough to rotate
// the start, and whatever came before, out of the log's files. The lines of
// a client's first such messages in an interval are written as they come;
// those of the rest are left out and counted, and one line per client at the
// interval's end, or when the client leaves, says how many. The interval is
// the tracker's: it ends as time is passed in. Used on the proxy thread only.
class ClientRefusalLog {
 public:
  static constexpr std::chrono::milliseconds kInterval = std::chrono::minutes(1);
  static constexpr std::size_t kToldPerInterval = 10;

  explicit ClientRefusalLog(std::chrono::milliseconds interval = kInterval,
                            std::size_t told_per_interval = kToldPerInterval);

  // Whether the lines about the client's next message that fails are written.
  bool Tells(const std::string& client) const;
  // The client's message failed: its lines were written when Tells said so,
  // and were left out otherwise.
  void Failed(const std::string& client);
  // Time passed (>= 0).
  void Age(std::chrono::milliseconds elapsed);
  // The client left: a line for what was left out of its lines, if anything.
  void Left(const std::string& client);
  // Lines were left out whose count is not written yet.
  bool HasLeftOut() const { return left_out_clients_ > 0; }

 private:
  struct Counts {
    std::size_t told = 0;
    std::size_t left_out = 0;
  };

  void EndInterval();

  const std::chrono::milliseconds interval_;
  const std::size_t told_per_interval_;
  std::chrono::milliseconds until_end_;
  // The clients with a failed message in this interval.
  std::unordered_map<std::string, Counts> clients_;
  // Of them, those with lines left out.
  std::size_t left_out_clients_ = 0;
};

}  // namespace vexa::proxy
