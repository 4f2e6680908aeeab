/*
 * Gives the default behavior of a USB device function. Most operations answer kNotImplemented
 * until a subclass overrides them. UpdateFromPackage is the common update path: it calls the
 * virtual PrepareImage and then the virtual WriteImage. CheckUpdate compares the device's version
 * with a target. The progress state is shared with subclasses: ReportProgress stores and sends a
 * value, while NotifyProgress only sends one, so subclasses use progress_ as the base for the
 * steps they add.
 */
#include "usb_devices/usb_device.h"

#include "common/component_codes.h"
#include "common/image_provider.h"
#include "common/utils.h"
#include "platform/platform_utils.h"
#include "usb_devices/prepared_image.h"

namespace device {
UsbDevice::UsbDevice(DeviceInfo const& info) : device_info_(info) {}

UsbDevice::~UsbDevice() = default;

int UsbDevice::RebootDevice() { return code::kNotImplemented; }
int UsbDevice::IsBrisemo(bool*) { return code::kNotImplemented; }
bool UsbDevice::SupportTopology() const { return false; }
int UsbDevice::PerformUpdate(std::shared_ptr<ImageProvider> const&) { return code::kNotImplemented; }
int UsbDevice::GetDeviceConfig(Configuration*) { return code::kNotImplemented; }
int UsbDevice::SetDeviceConfig(Configuration const&) { return code::kNotImplemented; }
int UsbDevice::GetBleAddress(std::string*) { return code::kNotImplemented; }
int UsbDevice::GetSerialNumber(DeviceType, std::string*) { return code::kNotImplemented; }
bool UsbDevice::IsTdeModeEnabled() { return false; }
int UsbDevice::VerifyImage(std::shared_ptr<ImageProvider> const&) { return code::kNotImplemented; }
int UsbDevice::PrepareImage(ImageProvider const&, PreparedImage*) { return code::kNotImplemented; }
int UsbDevice::WriteImage(PreparedImage const&) { return code::kNotImplemented; }

int UsbDevice::ReadImage(ImageProvider const& provider, PreparedImage* image) const {
  PreparedImage read;
  read.type = device_type_;
  // An image that reads as empty is treated as a failed read.
  if (!provider.GetImageData(device_type_, &read.bytes) || read.bytes.empty()) return code::kImageReadFailed;
  *image = std::move(read);
  return code::kOk;
}

int UsbDevice::UpdateFromPackage(std::shared_ptr<ImageProvider> const& provider) {
  if (!IsOpen()) return code::kNotOpen;
  // Progress is reset before the provider is checked, so even a null provider leaves progress at
  // 0.
  SetProgress(0);
  if (!provider) return code::kImageReadFailed;
  PreparedImage image;
  if (int rc = PrepareImage(*provider, &image)) return rc;
  return WriteImage(image);
}

DeviceInfo UsbDevice::GetDeviceInfo() const { return device_info_; }
DeviceInfo& UsbDevice::GetMutableDeviceInfo() { return device_info_; }
DeviceType UsbDevice::GetDeviceType() const { return device_type_; }
bool UsbDevice::IsOpen() const { return is_open_; }
uint32_t UsbDevice::GetProgress() const { return progress_; }

void UsbDevice::BindFirmwareUpdateDidProgress(ProgressCallback callback) {
  // A null callback is ignored, and any earlier callback stays bound.
  if (callback) progress_callback_ = std::move(callback);
}

int UsbDevice::CheckUpdate(std::string const& target, bool* needed) {
  // An empty target means no update is needed, whether the device is open or forced.
  if (target.empty()) {
    *needed = false;
    return 0;
  }
  if (!is_open_) return code::kNotOpen;
  std::string current;
  if (int result = GetDeviceVersion(&current); result != 0) return result;
  *needed = utils::CompareVersions(current, target) < 0 || force_update_;
  return 0;
}

void UsbDevice::SetForceUpdate(bool force) { force_update_ = force; }

platform::Presence UsbDevice::IsPresent() const { return platform::utils::IsPresent(device_type_, device_info_); }

void UsbDevice::SetDeviceType(DeviceType type) { device_type_ = type; }
void UsbDevice::SetOpen(bool open) { is_open_ = open; }
void UsbDevice::SetProgress(uint32_t percent) { progress_ = percent; }

void UsbDevice::ReportProgress(uint32_t percent) {
  progress_ = percent;
  NotifyProgress(static_cast<int>(percent));
}

void UsbDevice::NotifyProgress(int percent) {
  // Passes the percentage without storing it. Without a bound callback, nothing happens.
  if (progress_callback_) progress_callback_(device_type_, device_info_, percent);
}

}  // namespace device
