#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/hid_channel.h"
#include "platform/usb_backend.h"
#include "usb_devices/usb_device.h"

namespace device {

// A component reached through HID reports. A report is a byte list whose
// byte 0 is the report id; its length is the report length.
//
// The device handle is shared by the HID monitor thread (waiting for the
// hub's notifications) and the threads that send and read reports. While the
// monitor flag is set, CloseDevice leaves the device open;
// CloseHidMonitorHandle ends that and closes it, waking a running wait.
class HidDevice : public UsbDevice {
 public:
  // The hub's unsolicited notification.
  static constexpr uint8_t kNotificationReportId = 0x71;
  static constexpr std::chrono::milliseconds kNotificationWait{1000};
  // Readers of a notification look at byte 2, so the list never gets shorter.
  static constexpr std::size_t kMinNotificationSize = 3;
  static constexpr int kOpenAttempts = 5;
  static constexpr std::chrono::milliseconds kOpenRetryDelay{100};

  explicit HidDevice(DeviceInfo const& info);
  ~HidDevice() override;

  int OpenDevice() override;
  void CloseDevice() override;
  int RebootDevice() override;
  int GetDeviceName(std::string* name) override;

  virtual int SendHidReport(std::vector<uint8_t> const& report);
  virtual int GetHidReport(std::vector<uint8_t>* report);
  // Waits up to one second for the hub's notification. True when a report with
  // id 0x71 arrived; it is then in `report` (resized to the device's largest
  // input report, never below three bytes). Reports after it stay queued for
  // the next wait.
  virtual bool GetHidReportUnblocking(std::vector<uint8_t>* report);
  virtual int DoGetDeviceName(std::string* name);

  void CloseHidMonitorHandle();
  bool IsMonitoring() const;

 protected:
  void InitHidDeviceManager();
  bool OpenHidDevice(DeviceInfo const& info);
  bool TryOpenHidDevice(DeviceInfo const& info);

 private:
  std::shared_ptr<platform::HidChannel> Handle() const;
  void ReleaseHandle();

  std::atomic<bool> monitor_flag_{false};
  mutable std::mutex handle_mutex_;
  std::shared_ptr<platform::HidChannel> handle_;
  std::shared_ptr<platform::UsbBackend> manager_;
};

}  // namespace device
