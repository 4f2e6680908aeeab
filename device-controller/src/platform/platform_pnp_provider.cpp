/*
 * Forwards each provider call to the process-wide USB monitor, which holds the callbacks and
 * threads, so every provider shares one monitor.
 */
#include "platform/platform_pnp_provider.h"

#include "platform/usb_device_monitor.h"

namespace device {

// Stopping the shared monitor here ends monitoring for every provider in the process.
PlatformPnpProvider::~PlatformPnpProvider() { Stop(); }

void PlatformPnpProvider::Start() { USBDeviceMonitor::sharedMonitor().startMonitorThread(); }

void PlatformPnpProvider::Stop() { USBDeviceMonitor::sharedMonitor().stopMonitorThread(); }

void PlatformPnpProvider::ListenForEvents(EventCallback const& arrival, EventCallback const& removal) {
  auto& monitor = USBDeviceMonitor::sharedMonitor();
  // An empty callback is ignored, keeping the one set before.
  monitor.setPlugInCallback(arrival);
  monitor.setPlugOutCallback(removal);
}

void PlatformPnpProvider::SetPnpTimerCallback(std::function<void()> const& callback) {
  USBDeviceMonitor::sharedMonitor().setPnpTimerCallback(callback);
}

bool PlatformPnpProvider::StartPnpTimer(long milliseconds) {
  return USBDeviceMonitor::sharedMonitor().schedulePnpWork(milliseconds);
}

}  // namespace device
