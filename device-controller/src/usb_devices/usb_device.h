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
struct PreparedImage;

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

  // The package's image of this component, read once and checked as its
  // write checks it, into the form the write consumes: 10017 when it cannot
  // be read or is empty, the component's own code when the write would refuse
  // it. Nothing is sent to the device.
  virtual int PrepareImage(ImageProvider const& provider, PreparedImage* image);
  // Writes an image that PrepareImage accepted, as PerformUpdate does.
  virtual int WriteImage(PreparedImage const& image);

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

  // The package's image of this component's kind into `image`: 10017 when it
  // cannot be read or is empty.
  int ReadImage(ImageProvider const& provider, PreparedImage* image) const;
  // The PerformUpdate of a component that writes an image: the image
  // prepared, then written.
  int UpdateFromPackage(std::shared_ptr<ImageProvider> const& provider);

  DeviceInfo device_info_;
  std::atomic<bool> is_open_{false};
  DeviceType device_type_{};
  ProgressCallback progress_callback_;
  std::atomic<uint32_t> progress_{0};
  bool force_update_ = false;
  std::string name_;
};

}  // namespace device
