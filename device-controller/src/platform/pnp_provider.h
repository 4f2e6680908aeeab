#pragma once

#include <functional>

#include "common/device_types.h"

namespace device {

// The hot-plug provider the device manager holds: arrival and removal reports
// of USB devices, and the settle timer that runs the manager's handler.
class PnpProvider {
 public:
  using EventCallback = std::function<void(DeviceInfo const&)>;

  virtual ~PnpProvider() = default;

  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual void ListenForEvents(EventCallback const& arrival, EventCallback const& removal) = 0;
  virtual void SetPnpTimerCallback(std::function<void()> const& callback) = 0;
  virtual bool StartPnpTimer(long milliseconds) = 0;

 protected:
  // Kept for providers that hold their own functions; the platform provider
  // keeps them in the monitor.
  EventCallback arrival_callback_;
  EventCallback removal_callback_;
};

}  // namespace device
