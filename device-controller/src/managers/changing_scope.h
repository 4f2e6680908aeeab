#pragma once

#include <atomic>

namespace device {

// Holds the device manager's "devices are changing" state for one scope:
// hot-plug application and configuration writes may overlap, so the state is a
// count of holders, and polling waits while it is not zero.
class ChangingScope {
 public:
  explicit ChangingScope(std::atomic<int>& holders) : holders_(holders) { ++holders_; }
  ~ChangingScope() { --holders_; }
  ChangingScope(ChangingScope const&) = delete;
  ChangingScope& operator=(ChangingScope const&) = delete;

 private:
  std::atomic<int>& holders_;
};

}  // namespace device
