#pragma once

#include "service_probe_answer.h"

namespace vexa::proxy::platform {

// Tells whether the device service is running, for the kill sequence.
class ServiceProcessProbe {
 public:
  virtual ~ServiceProcessProbe() = default;
  virtual ServiceProbeAnswer IsTovrenServiceRunning() const = 0;
};

}  // namespace vexa::proxy::platform
