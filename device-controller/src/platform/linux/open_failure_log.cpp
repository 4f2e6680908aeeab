/*
 * Keeps the last failure logged for each key, so Failed writes a line only when the device or the
 * text has changed. Opened forgets the key, so that key's next failure is logged again.
 */
#include "platform/linux/open_failure_log.h"

#include <cerrno>
#include <cstring>

#include "logging/logger.h"

namespace device::platform::linux_backend {

std::string OpenFailureLog::Describe(std::string const& what, std::string const& node, int error) {
  std::string line = "Cannot open " + what + " " + node + ": " + std::strerror(error);
  if (error == EACCES || error == EPERM) {
    line += " (install the udev rules that give the user access to the products)";
  }
  return line;
}

void OpenFailureLog::Failed(std::string const& key, std::string const& device, std::string const& line) {
  {
    std::lock_guard lock(mutex_);
    Logged const now{device, line};
    // The lock covers only the map; the line is written after the lock is released.
    auto [at, inserted] = logged_.try_emplace(key, now);
    if (!inserted) {
      if (at->second.device == device && at->second.line == line) return;
      at->second = now;
    }
  }
  device::utils::Logger::Error(line);
}

void OpenFailureLog::Opened(std::string const& key) {
  std::lock_guard lock(mutex_);
  logged_.erase(key);
}

}  // namespace device::platform::linux_backend
