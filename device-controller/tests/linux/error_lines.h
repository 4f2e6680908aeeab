#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logging/logger.h"

namespace device::testing {

// Lines of the device controller while it lives: its error lines, or those of
// another level.
class ErrorLines {
 public:
  ErrorLines() {
    utils::Logger::SetCallback([this](std::string const& text, int level) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(level, text);
    });
  }
  ~ErrorLines() { utils::Logger::Reset(); }
  ErrorLines(ErrorLines const&) = delete;
  ErrorLines& operator=(ErrorLines const&) = delete;

  std::vector<std::string> Lines(int level = utils::Logger::kError) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> at_level;
    for (auto const& [line_level, text] : lines_) {
      if (line_level == level) at_level.push_back(text);
    }
    return at_level;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace device::testing
