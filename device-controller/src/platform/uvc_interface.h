#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/uvc_channel.h"
#include "platform/uvc_extension_units.h"

namespace device {

// The camera's VideoControl interface: finds the USB device, reads the
// extension units from its descriptors and sends the UVC class requests.
class ZDXUVCInterface {
 public:
  ZDXUVCInterface(int vendor_id, int product_id, std::string location);
  ~ZDXUVCInterface();

  ZDXUVCInterface(const ZDXUVCInterface&) = delete;
  ZDXUVCInterface& operator=(const ZDXUVCInterface&) = delete;

  // Opens the device and rebuilds the extension-unit table, after letting go
  // of the interface opened before. False when the location is unreadable or
  // no such device is attached.
  bool InitInterface();
  // Lets go of the VideoControl interface; the extension-unit table stays.
  void ReleaseInterface();

  // One class request; GetData replaces `data` by the bytes that arrived
  // (asking for data->size() bytes), SendData sends `data` unchanged.
  bool GetData(platform::UvcRequest request, uint8_t selector, uint8_t unit_id,
               std::vector<uint8_t>* data);
  bool SendData(platform::UvcRequest request, uint8_t selector, uint8_t unit_id,
                const std::vector<uint8_t>& data);

  bool GetUnitIDFromGUID(const std::string& guid, int* unit_id) const;
  bool HasControlInterface() const { return channel_ != nullptr; }

  int vendor_id() const { return vendor_id_; }
  int product_id() const { return product_id_; }
  const std::string& location() const { return location_; }

 private:
  const int vendor_id_;
  const int product_id_;
  const std::string location_;
  UvcExtensionUnits units_;
  std::shared_ptr<platform::UvcChannel> channel_;
};

}  // namespace device
