#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/uvc_interface.h"
#include "usb_devices/usb_device.h"

namespace device {

// A camera function reached through the extension units of the camera's UVC
// VideoControl interface, each named by its GUID and holding controls by
// selector.
class UvcDevice : public UsbDevice {
 public:
  static constexpr const char* kVersionUnitGuid = "69678ee4-410f-40db-a850-7420d7d8240e";
  static constexpr const char* kEepromUnitGuid = "1f5d4ca9-de11-4487-840d-50933c8ec8d1";
  static constexpr const char* kUpdateUnitGuid = "23e49ed0-1178-4f31-ae52-d2fb8a8d3b48";
  static constexpr const char* kRebootUnitGuid = "ffe52d21-8030-4e2c-82d9-f587d00540bd";
  static constexpr uint8_t kRebootSelector = 17;
  static constexpr int kReadAttempts = 3;
  static constexpr std::chrono::milliseconds kReadRetryDelay{500};

  explicit UvcDevice(DeviceInfo const& info);

  int OpenDevice() override;
  void CloseDevice() override;
  int RebootDevice() override;
  int GetDeviceName(std::string* name) override;

  // SET_CUR of `data` to the control.
  virtual int SendXuControl(std::string const& guid, uint8_t selector, std::vector<uint8_t>& data);
  // GET_LEN then GET_CUR, up to three attempts 500 ms apart. `data` becomes the
  // bytes the camera sent; empty, without a GET_CUR, when GET_LEN answers 0.
  virtual int GetXuControl(std::string const& guid, uint8_t selector, std::vector<uint8_t>* data);
  virtual int DoGetDeviceName(std::string* name);

  int QueryDataSize(std::string const& guid, uint8_t selector, int* size);
  // Stores the USB product name of the device as the component's name; leaves
  // the name as it was when the device or its name cannot be found.
  void ReadProductName(int vendor_id, int product_id, uint32_t location_id);

 protected:
  int TryGetXuControl(std::string const& guid, uint8_t selector, std::vector<uint8_t>* data);
  int UnitId(std::string const& guid, uint8_t* unit_id) const;

  const std::shared_ptr<ZDXUVCInterface> interface_;
};

}  // namespace device
