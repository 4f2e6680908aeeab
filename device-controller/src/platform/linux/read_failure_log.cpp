/*
 * One flag marks a failing run: Failed logs only when the flag is off and then sets it, and
 * Succeeded logs only when the flag is on and then clears it.
 */
#include "platform/linux/read_failure_log.h"

#include "logging/logger.h"

namespace device::platform::linux_backend {

void ReadFailureLog::Failed(std::string const& line) {
  std::lock_guard lock(mutex_);
  if (failing_) return;
  failing_ = true;
  device::utils::Logger::Error(line);
}

void ReadFailureLog::Succeeded() {
  std::lock_guard lock(mutex_);
  if (!failing_) return;
  failing_ = false;
  device::utils::Logger::Info("The attached devices can be read again");
}

}  // namespace device::platform::linux_backend
