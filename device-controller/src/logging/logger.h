#pragma once

// The single exit of the device controller's log lines.
//
// The host (the device service) installs one function that takes the text and
// a level (0 trace to 6 off; the library writes 1 debug, 2 info, 3 warning and
// 4 error). Lines are built in full before they are handed over; nothing is
// filtered here. Without a function, lines go to standard output.
//
// The function is held through an atomically swapped shared pointer, so
// installing or removing it never races with a thread that is writing a line:
// a line already under way finishes with the function it started with.

#include <functional>
#include <string>

namespace device::utils {

class Logger {
 public:
  using Callback = std::function<void(const std::string& text, int level)>;

  static constexpr int kDebug = 1;
  static constexpr int kInfo = 2;
  static constexpr int kWarning = 3;
  static constexpr int kError = 4;

  // Replaces the installed function; an empty one is ignored.
  static void SetCallback(Callback callback);
  // Removes the installed function: later lines go to standard output again.
  static void Reset();
  static void Write(const std::string& text, int level);

  static void Debug(const std::string& text) { Write(text, kDebug); }
  static void Info(const std::string& text) { Write(text, kInfo); }
  static void Warning(const std::string& text) { Write(text, kWarning); }
  static void Error(const std::string& text) { Write(text, kError); }
};

}  // namespace device::utils
