#include "platform/linux/progress_readings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vexa::proxy::platform {
namespace {

using namespace std::chrono_literals;

// One reading of a connection, and what it must show since the one before.
struct Step {
  SocketProgress reading;
  // 't' the program took something, 'a' it acted otherwise (its bytes
  // arrived), '-' nothing seen.
  char seen;
  // Whatever the program took since the reading before would have shown.
  bool taking_shown;
};

char What(const ProgressReadings::Signs& signs) {
  return signs.program_took ? 't' : signs.program_acted ? 'a' : '-';
}

constexpr bool kWaiting = true;
constexpr bool kClosed = true;
const std::chrono::steady_clock::time_point kStart = std::chrono::steady_clock::now();

// A reading `after` the start of the case; readings a second apart are well
// past the longest delay of an acknowledgement.
SocketProgress At(std::chrono::milliseconds after, std::uint64_t acknowledged, bool waiting, bool closed = false,
                  std::uint64_t received = 0) {
  return {.at = kStart + after,
          .bytes_received = received,
          .bytes_acknowledged = acknowledged,
          .bytes_waiting = waiting,
          .peer_window_closed = closed};
}

// The program shows only where the connection stalled and then moved again:
// a closed window that opens or lets more through, or bytes that waited
// unacknowledged from one reading to the next, whatever window was
// advertised, and then are taken. A connection that moves at every reading
// shows nothing of the program: a kernel with room takes on its own, and may
// delay its acknowledgement past a reading that comes soon after another.
TEST(ProgressReadingsTest, TheProgramShowsWhereAStalledConnectionMovesAgain) {
  const struct {
    const char* what;
    SocketProgress first;
    std::vector<Step> steps;
  } cases[] = {
      {"a closed window, then more acknowledged",
       At(0s, 100, kWaiting, kClosed),
       {{At(1s, 100, kWaiting, kClosed), '-', true}, {At(2s, 300, kWaiting, kClosed), 't', true}}},
      {"a closed window that opens with nothing more sent",
       At(0s, 100, !kWaiting, kClosed),
       {{At(1s, 100, !kWaiting), 't', true}}},
      {"bytes waiting with the window open, none acknowledged until the program read",
       At(0s, 100, kWaiting),
       {{At(1s, 100, kWaiting), '-', false}, {At(2s, 100, kWaiting), '-', true}, {At(3s, 400, kWaiting), 't', true}}},
      {"a stall with the window open that the next reading finds closed",
       At(0s, 100, kWaiting),
       {{At(1s, 100, kWaiting), '-', false},
        {At(2s, 100, kWaiting, kClosed), '-', true},
        {At(3s, 200, kWaiting, kClosed), 't', true}}},
      {"a stall that a reading soon after finds still waiting",
       At(0s, 100, kWaiting),
       {{At(1s, 100, kWaiting), '-', false},
        {At(1010ms, 100, kWaiting), '-', true},
        {At(2s, 400, kWaiting), 't', true}}},
      {"acknowledgements at every reading, the window open",
       At(0s, 100, kWaiting),
       {{At(1s, 200, kWaiting), '-', false}, {At(2s, 300, kWaiting), '-', false}, {At(3s, 400, kWaiting), '-', false}}},
      {"an acknowledgement delayed past a reading soon after the one before",
       At(0s, 100, kWaiting),
       {{At(50ms, 100, kWaiting), '-', false}, {At(1s, 300, !kWaiting), '-', false}}},
      {"nothing waiting, then a message that the kernel takes",
       At(0s, 100, !kWaiting),
       {{At(1s, 100, !kWaiting), '-', false},
        {At(2s, 100, !kWaiting), '-', false},
        {At(3s, 300, !kWaiting), '-', false}}},
      {"bytes that arrive from the program while it takes nothing",
       At(0s, 100, kWaiting, kClosed),
       {{At(1s, 100, kWaiting, kClosed, 50), 'a', true}, {At(2s, 100, kWaiting, kClosed, 90), 'a', true}}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    ProgressReadings readings(test.first);
    for (std::size_t i = 0; i < test.steps.size(); ++i) {
      SCOPED_TRACE("reading " + std::to_string(i + 1));
      const ProgressReadings::Signs signs = readings.Next(test.steps[i].reading);
      EXPECT_EQ(What(signs), test.steps[i].seen);
      EXPECT_EQ(signs.taking_shown, test.steps[i].taking_shown);
    }
  }
}

}  // namespace
}  // namespace vexa::proxy::platform
