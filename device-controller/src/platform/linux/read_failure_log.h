#pragma once

#include <mutex>
#include <string>

namespace device::platform::linux_backend {

// Failed reads of the attached devices through libudev. The devices are read
// again and again (a catch-up tries every second, polling and every open list
// them), so a lasting failure would fill the log: a run of failed reads is
// logged once, as an error with the cause of its first failure, and its end
// once, by the first read that succeeds after it.
class ReadFailureLog {
 public:
  void Failed(std::string const& line);
  void Succeeded();

 private:
  // Held while a line is written, so that the lines of a run and of its end
  // come in their order.
  std::mutex mutex_;
  bool failing_ = false;
};

}  // namespace device::platform::linux_backend
