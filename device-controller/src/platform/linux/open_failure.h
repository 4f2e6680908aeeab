#pragma once

#include <string>

namespace device::platform::linux_backend {

// Logs, as an error, that the node of a product could not be opened and why;
// a refused access (EACCES, EPERM) also names the way out, since without the
// project's udev rules every product node is refused to a user.
void LogOpenFailure(std::string const& what, std::string const& node, int error);

}  // namespace device::platform::linux_backend
