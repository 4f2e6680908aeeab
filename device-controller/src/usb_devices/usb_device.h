#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/device_types.h"
#include "platform/usb_entry.h"

namespace device {

class ImageProvider;

// The base of every USB component of a product (the camera's functions, the
// audio hub's functions, the table hub). It holds what all share: the record
// of the USB device, whether it is open, its kind, the progress reporting of
// a firmware update and the product name read when it was opened. Components
// are shared by their product and any running update, never copied.
//
// Operations a component does not support answer 30001 ("Called unimplementd
// method"); every operation that talks to the device answers 10003 while the
// component is closed.
class UsbDevice {
 public:
  using ProgressCallback = std::function<void(DeviceType, DeviceInfo const&, int)>;

  explicit UsbDevice(DeviceInfo const& info);
  virtual ~UsbDevice();
  UsbDevice(UsbDevice const&) = delete;
  UsbDevice& operator=(UsbDevice const&) = delete;

  virtual int OpenDevice() = 0;
  virtual void CloseDevice() = 0;
  virtual int RebootDevice();
  virtual int GetDeviceName(std::string* name) = 0;
  virtual int GetDeviceVersion(std::string* version) = 0;
  virtual int IsBrisemo(bool* brisemo);
  virtual bool SupportTopology() const;
  virtual int PerformUpdate(std::shared_ptr<ImageProvider> const& provider);
  virtual int GetDeviceConfig(Configuration* config);
  virtual int SetDeviceConfig(Configuration const& config);
  virtual int GetBleAddress(std::string* address);
  virtual int GetSerialNumber(DeviceType type, std::string* serial);
  virtual bool IsTdeModeEnabled();
  virtual int VerifyImage(std::shared_ptr<ImageProvider> const& provider);

  DeviceInfo GetDeviceInfo() const;
  DeviceInfo& GetMutableDeviceInfo();
  DeviceType GetDeviceType() const;
  bool IsOpen() const;
  uint32_t GetProgress() const;

  // An empty function keeps the one bound before.
  void BindFirmwareUpdateDidProgress(ProgressCallback callback);

  // Whether the component should be written with `target`: its version is
  // lower, or the force flag is set. An empty target needs nothing.
  int CheckUpdate(std::string const& target, bool* needed);
  void SetForceUpdate(bool force);

  // Whether the USB device of this component is still attached, or could not
  // be told.
  platform::Presence IsPresent() const;

 protected:
  void SetDeviceType(DeviceType type);
  void SetOpen(bool open);
  // Sets the progress and reports it through the bound callback, if any.
  void ReportProgress(uint32_t percent);
  // Calls the progress callback with `percent` without storing it: the steps
  // inside one update phase report their way towards the phase's end.
  void NotifyProgress(int percent);
  void SetProgress(uint32_t percent);

  DeviceInfo device_info_;
  std::atomic<bool> is_open_{false};
  DeviceType device_type_{};
  ProgressCallback progress_callback_;
  std::atomic<uint32_t> progress_{0};
  bool force_update_ = false;
  std::string name_;
};

}  // namespace device
