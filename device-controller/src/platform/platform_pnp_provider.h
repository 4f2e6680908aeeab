/*
 * A hot-plug provider that keeps no state of its own: every call reaches the process-wide USB
 * monitor.
 */
#pragma once

#include "platform/pnp_provider.h"

namespace device {

// The provider over the process-wide USB monitor.
class PlatformPnpProvider : public PnpProvider {
 public:
  PlatformPnpProvider() = default;
  ~PlatformPnpProvider() override;

  void Start() override;
  void Stop() override;
  void ListenForEvents(EventCallback const& arrival, EventCallback const& removal) override;
  void SetPnpTimerCallback(std::function<void()> const& callback) override;
  // Always true; a later call re-arms the one-shot timer.
  bool StartPnpTimer(long milliseconds) override;
};

}  // namespace device
