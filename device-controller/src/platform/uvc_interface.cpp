/*
 * Wraps one camera's VideoControl interface, named by vendor id, product id and a hex location
 * string. InitInterface opens a UvcChannel through the USB backend, reads the raw descriptors into
 * the extension-unit table and keeps the channel. GetData and SendData forward requests only while
 * a channel is held; ReleaseInterface closes and drops it, and the destructor does the same.
 */
#include "platform/uvc_interface.h"

#include "common/utils.h"
#include "platform/usb_backend.h"

namespace device {

ZDXUVCInterface::ZDXUVCInterface(int vendor_id, int product_id, std::string location)
    : vendor_id_(vendor_id), product_id_(product_id), location_(std::move(location)) {}

ZDXUVCInterface::~ZDXUVCInterface() { ReleaseInterface(); }

void ZDXUVCInterface::ReleaseInterface() {
  // Close is called before the pointer is dropped, so the interface is released even if another
  // owner of the channel keeps it.
  if (channel_) channel_->Close();
  channel_.reset();
}

bool ZDXUVCInterface::InitInterface() {
  // A claimed interface cannot be claimed again until it is released.
  ReleaseInterface();
  uint32_t location_id = 0;
  if (!utils::HexStringToUnsigned32(location_, &location_id)) return false;
  auto channel = platform::GetUsbBackend()->OpenUvc(static_cast<uint16_t>(vendor_id_),
                                                    static_cast<uint16_t>(product_id_), location_id);
  if (!channel) return false;

  // The table is cleared only once the device opened; a failed open keeps the old table.
  units_.Clear();
  platform::UsbDescriptors descriptors;
  // A descriptor read failure still returns true, but with an empty table every GUID lookup fails.
  if (channel->ReadDescriptors(&descriptors)) {
    for (const auto& configuration : descriptors.configurations) {
      units_.AddConfiguration(configuration);
    }
  }
  channel_ = std::move(channel);
  return true;
}

bool ZDXUVCInterface::GetData(platform::UvcRequest request, uint8_t selector, uint8_t unit_id,
                              std::vector<uint8_t>* data) {
  // Query takes the unit id before the selector, the reverse of this method's parameters.
  return channel_ && data &&
         channel_->Query(request, unit_id, selector, data) == platform::TransferStatus::kOk;
}

bool ZDXUVCInterface::SendData(platform::UvcRequest request, uint8_t selector, uint8_t unit_id,
                               const std::vector<uint8_t>& data) {
  if (!channel_) return false;
  // Copied because Query takes a mutable buffer, while the caller's data stays const.
  std::vector<uint8_t> copy = data;
  return channel_->Query(request, unit_id, selector, &copy) == platform::TransferStatus::kOk;
}

bool ZDXUVCInterface::GetUnitIDFromGUID(const std::string& guid, int* unit_id) const {
  auto found = units_.FindUnit(guid);
  if (!found) return false;
  // A null `unit_id` makes this a pure presence test.
  if (unit_id) *unit_id = *found;
  return true;
}

}  // namespace device
