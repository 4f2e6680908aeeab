/*
 * Builds the same line as OpenFailureLog::Describe and logs it as an error on every call, with no
 * check for a line already logged.
 */
#include "platform/linux/open_failure.h"

#include <cerrno>
#include <cstring>

#include "logging/logger.h"

namespace device::platform::linux_backend {

void LogOpenFailure(std::string const& what, std::string const& node, int error) {
  std::string line = "Cannot open " + what + " " + node + ": " + std::strerror(error);
  if (error == EACCES || error == EPERM) {
    line += " (install the udev rules that give the user access to the products)";
  }
  device::utils::Logger::Error(line);
}

}  // namespace device::platform::linux_backend
