#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

namespace vexa::proxy {

// The lines that clients cause in the log: those of connections opening,
// closing, refused or dropped (for the client's quiet, or for not taking
// what is sent to it), and of messages that could not be read or were
// refused. However many clients there are, connecting once or a thousand
// times a second, these must not become lines enough to rotate the proxy's
// start, and whatever came before, out of the log's files. So each interval has a budget of lines for
// all clients together: what comes while it lasts has its lines written, the
// lines of the rest are left out and counted, and one line at the interval's
// end says how many of each kind were left out, as one does at the stop for
// the interval under way. A client's messages may take only a share of the
// budget, so that one client's flood leaves the others theirs. The lines of
// what the proxy takes (a request, its answer, its expiry) are not the
// budget's business: they are written as they come.
//
// Intervals are measured on the times passed in, from the start given. One
// thread uses it: the hub's proxy thread has one budget for the lines it
// writes, the WebSocket server's thread another (MicroWebSocketServer).
class ClientLineBudget {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Kind {
    kConnectionOpened,
    kConnectionClosed,
    kMessageRefused,
    kConnectionRefused,
    kClientQuiet,
    kClientNotTaking,
  };

  // At the default level a connection's opening or closing, a refused
  // connection or a dropped client writes one line. A message that could
  // not be read or was refused writes six at most: for a request refused for its bytes, the
  // tracker's processing and refusal lines, the line of the 503 envelope and
  // that of its send, the send's failure when the client is gone meanwhile,
  // and the hub's line that discards the message. Each counts that many,
  // whatever it writes.
  static constexpr std::size_t LinesOf(Kind kind) { return kind == Kind::kMessageRefused ? 6 : 1; }

  static constexpr std::chrono::milliseconds kInterval = std::chrono::minutes(1);
  // Room for the connection lines of a start with several hundred clients,
  // while a flood that takes all of it every minute, at some 300 bytes a
  // line at the most, fills the log's six files of 7 MiB in no less than two
  // hours, and in more than four with lines of the usual length.
  static constexpr std::size_t kLinesPerInterval = 1000;
  // How many of one client's messages that could not be read or were refused
  // have their lines written in an interval.
  static constexpr std::size_t kMessagesPerClient = 10;

  // Tests make them smaller.
  struct Limits {
    std::chrono::milliseconds interval = kInterval;
    std::size_t lines = kLinesPerInterval;
    std::size_t messages_per_client = kMessagesPerClient;
  };

  // `label` begins the count lines, as in "[ProxyServer::DoStart]".
  ClientLineBudget(const char* label, Clock::time_point start, const Limits& limits);

  // Whether the lines of the next one of that kind are written: the budget
  // has them left, and for a message, its client's share has room for it.
  bool Tells(Kind kind, const std::string& client = {}) const;
  // One of that kind came, of that client: its lines are taken from the
  // budget when Tells says so, and counted as left out otherwise. Returns
  // whether they are written.
  bool Spend(Kind kind, const std::string& client = {});

  // Time passed, up to `now`: at an interval's end, the line that counts
  // what it left out, if anything. Called before what came at `now` is spent.
  void Pass(Clock::time_point now);
  // When a count line is due: the interval's end, once lines were left out
  // in it.
  std::optional<Clock::time_point> CountDue() const;
  // The stop: a line that counts what the interval under way left out so far.
  void End(Clock::time_point now);

 private:
  static constexpr std::size_t kKinds = 6;

  // What was left out, as the count line names it; empty when nothing was.
  std::string LeftOut() const;
  void Reset();

  const char* const label_;
  const Clock::duration interval_;
  const std::size_t lines_;
  const std::size_t messages_per_client_;
  Clock::time_point interval_end_;
  std::size_t lines_left_;
  std::array<std::size_t, kKinds> left_out_{};
  // The messages told of each client in this interval: at most one entry for
  // each message told, however many clients come and go.
  std::unordered_map<std::string, std::size_t> told_messages_;
};

}  // namespace vexa::proxy
