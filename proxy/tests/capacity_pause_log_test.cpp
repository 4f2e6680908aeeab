// The lines about pausing at the client capacity, for pauses played on a
// loop of the test's own. When a quiet interval ends is told by the order in
// which the loop's timers expire, not by the clock: a mark set after the
// pause that starts an interval, one interval and a half ahead, comes after
// that interval's end, and one set before it, half an interval ahead, comes
// within it, however late the test runs.

#include "capacity_pause_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/log_capture.h"

namespace vexa::proxy {
namespace {

using namespace std::chrono_literals;

constexpr auto kInterval = 200ms;
constexpr std::size_t kClients = 5;

constexpr char kAccept[] = "[MicroWebSocketServer::Accept] ";
const std::string kHolding =
    "Holding 5 clients, as many as the limit of open files leaves room for. Accepting again when one leaves.";
const std::string kAcceptingAgain = "Accepting connections again: a client left.";
const std::string kHeldMore = "Held as many clients as the limit of open files leaves room for ";

std::string CountWhilePaused(int pauses) {
  return kHeldMore + std::to_string(pauses) +
         " more times within 0.2 s. Holding 5 clients now; accepting again when one leaves.";
}

std::string CountOfEndedPauses(int pauses) {
  return kHeldMore + std::to_string(pauses) + " more times within 0.2 s, each time until a client left.";
}

// Plays a script on the log: 'P' accepting pauses, 'R' it resumes, '<' sets
// a mark half an interval ahead and '>' runs the loop until it, '|' runs the
// loop until an interval and a half after now, past the end of any interval
// begun before.
class PauseScript {
 public:
  void Play(const std::string& script) {
    for (const char step : script) {
      switch (step) {
        case 'P':
          log_.Paused(kClients);
          break;
        case 'R':
          log_.Resumed();
          break;
        case '<':
          Arm(half_, kInterval / 2);
          break;
        case '>':
          RunUntil(half_);
          break;
        case '|':
          Arm(past_end_, kInterval * 3 / 2);
          RunUntil(past_end_);
          break;
        default:
          FAIL() << "no step " << step;
      }
    }
  }

  // The log's lines about accepting, without what comes before the message.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const std::string& line : capture_.Lines()) {
      if (const auto at = line.find(kAccept); at != std::string::npos) {
        lines.push_back(line.substr(at + std::string_view(kAccept).size()));
      }
    }
    return lines;
  }

 private:
  struct Mark {
    explicit Mark(boost::asio::io_context& io_context) : timer(io_context) {}
    boost::asio::steady_timer timer;
    bool reached = false;
  };

  static void Arm(Mark& mark, std::chrono::milliseconds ahead) {
    mark.reached = false;
    mark.timer.expires_after(ahead);
    mark.timer.async_wait([&mark](boost::system::error_code) { mark.reached = true; });
  }

  // Runs the loop's handlers, in the order their timers expire, until that
  // of `mark`: a wait as long as the mark is ahead.
  void RunUntil(const Mark& mark) {
    while (!mark.reached) {
      if (io_context_.run_one() == 0) {
        io_context_.restart();
      }
    }
  }

  testing::LogCapture capture_;
  boost::asio::io_context io_context_;
  CapacityPauseLog log_{io_context_, kInterval};
  Mark half_{io_context_};
  Mark past_end_{io_context_};
};

struct PauseCase {
  const char* name;
  std::string script;
  std::vector<std::string> lines;
};

void PrintTo(const PauseCase& pause_case, std::ostream* out) { *out << '"' << pause_case.script << '"'; }

class CapacityPauseLogTest : public ::testing::TestWithParam<PauseCase> {};

TEST_P(CapacityPauseLogTest, TellsEachPauseOnceWithAFewLines) {
  PauseScript script;
  script.Play(GetParam().script);
  EXPECT_EQ(script.Lines(), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, CapacityPauseLogTest,
    ::testing::Values(
        // The usual case of one client that leaves and comes back: the one
        // pause within the interval is counted, and that accepting pauses
        // still, so that the line of its end is not the last.
        PauseCase{"OneMorePauseThatLastsIsCountedAndItsEndTold",
                  "PRP|R",
                  {kHolding, kAcceptingAgain, CountWhilePaused(1), kAcceptingAgain}},
        PauseCase{"PausesThatEndedAreCountedThoughOneCameHalfAnIntervalLater",
                  "<PRPR>PR|",
                  {kHolding, kAcceptingAgain, CountOfEndedPauses(2)}},
        // Each count is that of its own interval, at its end: a line per
        // interval, never one that takes in the pauses of the next.
        PauseCase{"EachIntervalCountsItsOwnPauses",
                  "PRPRPR|PRP|R",
                  {kHolding, kAcceptingAgain, CountOfEndedPauses(2), kHolding, kAcceptingAgain,
                   CountWhilePaused(1), kAcceptingAgain}},
        PauseCase{"APauseAfterAQuietIntervalIsToldAsTheFirst",
                  "PR|PR",
                  {kHolding, kAcceptingAgain, kHolding, kAcceptingAgain}}),
    [](const ::testing::TestParamInfo<PauseCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vexa::proxy
