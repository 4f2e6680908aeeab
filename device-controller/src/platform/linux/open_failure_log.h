#pragma once

#include <map>
#include <mutex>
#include <string>

namespace device::platform::linux_backend {

// Failed opens of the products' nodes, logged as errors. A product is opened
// again and again (retries, polling), so each cause is logged once for the
// device or node it concerns, until that opens or fails for another reason.
class OpenFailureLog {
 public:
  // The line for a node that could not be opened: the node and why, and for
  // a refused access (EACCES, EPERM) the way out, since without the project's
  // udev rules every product node is refused to a user.
  static std::string Describe(std::string const& what, std::string const& node, int error);

  void Failed(std::string const& key, std::string const& line);
  void Opened(std::string const& key);

 private:
  std::mutex mutex_;
  // The line logged last for each key.
  std::map<std::string, std::string> logged_;
};

}  // namespace device::platform::linux_backend
