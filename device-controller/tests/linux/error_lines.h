#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace device::testing {

// Error lines of the device controller while it lives.
class ErrorLines {
 public:
  ErrorLines() {
    utils::Logger::SetCallback([this](std::string const& text, int level) {
      if (level != utils::Logger::kError) return;
      std::lock_guard lock(mutex_);
      lines_.push_back(text);
    });
  }
  ~ErrorLines() { utils::Logger::Reset(); }
  ErrorLines(ErrorLines const&) = delete;
  ErrorLines& operator=(ErrorLines const&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace device::testing
