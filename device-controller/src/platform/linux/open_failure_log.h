#pragma once

#include <map>
#include <mutex>
#include <string>

namespace device::platform::linux_backend {

// Failed opens of the products' nodes, logged as errors. A product is opened
// again and again (retries, polling), so each cause is logged once for the
// device or node it concerns, until that opens or fails for another reason.
// Node names are given to the next device once their device has left, so an
// entry also holds which device the node belonged to: a new device on an old
// name gets a line of its own.
class OpenFailureLog {
 public:
  // The line for a node that could not be opened: the node and why, and for
  // a refused access (EACCES, EPERM) the way out, since without the project's
  // udev rules every product node is refused to a user.
  static std::string Describe(std::string const& what, std::string const& node, int error);

  // `key` names the node (or device) that failed, `device` the device behind
  // it at the time.
  void Failed(std::string const& key, std::string const& device, std::string const& line);
  void Opened(std::string const& key);

 private:
  struct Logged {
    std::string device;
    std::string line;
  };

  std::mutex mutex_;
  // What was logged last for each key.
  std::map<std::string, Logged> logged_;
};

}  // namespace device::platform::linux_backend
