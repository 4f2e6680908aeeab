/*
 * Keeps one budget of log lines per interval for what all clients cause. Spend asks Tells whether
 * a kind's lines fit, then either takes them from the budget or counts them as left out by kind.
 * Pass closes each finished interval with one warning that names the counts. End writes that
 * warning for the interval under way at the stop. Reset refills the budget and clears both the
 * counts and the per-client message tally at once.
 */
#include "client_line_budget.h"

#include "logger.h"

namespace vexa::proxy {

namespace {

// As the count line names each kind, in the order of Kind.
constexpr std::array<const char*, 6> kKindNames = {
    "connections opened",
    "connections closed",
    "messages that could not be read or were refused",
    "connections refused",
    "clients dropped for their quiet",
    "clients dropped for not taking what is sent to them",
};

std::size_t IndexOf(ClientLineBudget::Kind kind) { return static_cast<std::size_t>(kind); }

}  // namespace

ClientLineBudget::ClientLineBudget(const char* label, Clock::time_point start, const Limits& limits)
    : label_(label),
      interval_(limits.interval),
      lines_(limits.lines),
      messages_per_client_(limits.messages_per_client),
      interval_end_(start + interval_),
      lines_left_(lines_) {}

bool ClientLineBudget::Tells(Kind kind, const std::string& client) const {
  // A kind is refused once the budget left is below its line count, so a message needing 6 lines
  // can be left out while one-line kinds still fit.
  if (lines_left_ < LinesOf(kind)) {
    return false;
  }
  if (kind != Kind::kMessageRefused) {
    return true;
  }
  // Only messages have a per-client share; a client with no message told yet passes.
  const auto found = told_messages_.find(client);
  return found == told_messages_.end() || found->second < messages_per_client_;
}

bool ClientLineBudget::Spend(Kind kind, const std::string& client) {
  if (!Tells(kind, client)) {
    // Counting happens only here, so CountDue and the count line see every left-out item.
    ++left_out_[IndexOf(kind)];
    return false;
  }
  lines_left_ -= LinesOf(kind);
  if (kind == Kind::kMessageRefused) {
    ++told_messages_[client];
  }
  return true;
}

void ClientLineBudget::Pass(Clock::time_point now) {
  if (now < interval_end_) {
    return;
  }
  if (const std::string left_out = LeftOut(); !left_out.empty()) {
    Logger::GetInstance().Warn("{0} Left out the lines of {1} within {2} s.", label_, left_out,
                               std::chrono::duration<double>(interval_).count());
  }
  Reset();
  // Intervals that passed without anything in them have nothing to tell, and
  // the intervals keep their pace.
  interval_end_ += interval_ * ((now - interval_end_) / interval_ + 1);
}

std::optional<ClientLineBudget::Clock::time_point> ClientLineBudget::CountDue() const {
  for (const std::size_t count : left_out_) {
    if (count > 0) {
      return interval_end_;
    }
  }
  return std::nullopt;
}

void ClientLineBudget::End(Clock::time_point now) {
  if (const std::string left_out = LeftOut(); !left_out.empty()) {
    // The interval under way began at interval_end_ - interval_, so this is how long it had run at
    // the stop.
    const auto since = now - (interval_end_ - interval_);
    Logger::GetInstance().Warn("{0} Left out the lines of {1} within the last {2:.1f} s, before the stop.", label_,
                               left_out, std::chrono::duration<double>(since).count());
  }
  Reset();
}

std::string ClientLineBudget::LeftOut() const {
  std::string text;
  std::size_t named = 0;
  std::size_t to_name = 0;
  // A first pass counts the kinds to name, so the last one named can be joined with " and ".
  for (const std::size_t count : left_out_) {
    to_name += count > 0 ? 1 : 0;
  }
  for (std::size_t kind = 0; kind < kKinds; ++kind) {
    if (left_out_[kind] == 0) {
      continue;
    }
    ++named;
    if (named > 1) {
      // Example: 3 opened, 2 closed and 4 refused give "3 connections opened, 2 connections closed
      // and 4 connections refused".
      text += named == to_name ? " and " : ", ";
    }
    text += std::to_string(left_out_[kind]) + " " + kKindNames[kind];
  }
  return text;
}

void ClientLineBudget::Reset() {
  lines_left_ = lines_;
  left_out_.fill(0);
  told_messages_.clear();
}

}  // namespace vexa::proxy
