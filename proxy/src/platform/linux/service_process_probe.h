#pragma once

namespace vexa::proxy::platform {

// Tells whether the device service is running, for the kill sequence.
class ServiceProcessProbe {
 public:
  virtual ~ServiceProcessProbe() = default;
  virtual bool IsTovrenServiceRunning() const = 0;
};

}  // namespace vexa::proxy::platform
