#include "usb_devices/usb_device.h"

#include "common/utils.h"
#include "platform/linux/platform_utils.h"

namespace device {
namespace {

constexpr int kDeviceNotOpen = 10003;
constexpr int kUnimplemented = 30001;

}  // namespace

UsbDevice::UsbDevice(DeviceInfo const& info) : device_info_(info) {}

UsbDevice::~UsbDevice() = default;

int UsbDevice::RebootDevice() { return kUnimplemented; }
int UsbDevice::IsBrisemo(bool*) { return kUnimplemented; }
bool UsbDevice::SupportTopology() const { return false; }
int UsbDevice::PerformUpdate(std::shared_ptr<ImageProvider> const&) { return kUnimplemented; }
int UsbDevice::GetDeviceConfig(Configuration*) { return kUnimplemented; }
int UsbDevice::SetDeviceConfig(Configuration const&) { return kUnimplemented; }
int UsbDevice::GetBleAddress(std::string*) { return kUnimplemented; }
int UsbDevice::GetSerialNumber(DeviceType, std::string*) { return kUnimplemented; }
bool UsbDevice::IsTdeModeEnabled() { return false; }
int UsbDevice::VerifyImage(std::shared_ptr<ImageProvider> const&) { return kUnimplemented; }

DeviceInfo UsbDevice::GetDeviceInfo() const { return device_info_; }
DeviceInfo& UsbDevice::GetMutableDeviceInfo() { return device_info_; }
DeviceType UsbDevice::GetDeviceType() const { return device_type_; }
bool UsbDevice::IsOpen() const { return is_open_; }
uint32_t UsbDevice::GetProgress() const { return progress_; }

void UsbDevice::BindFirmwareUpdateDidProgress(ProgressCallback callback) {
  if (callback) progress_callback_ = std::move(callback);
}

int UsbDevice::CheckUpdate(std::string const& target, bool* needed) {
  if (target.empty()) {
    *needed = false;
    return 0;
  }
  if (!is_open_) return kDeviceNotOpen;
  std::string current;
  if (int result = GetDeviceVersion(&current); result != 0) return result;
  *needed = utils::CompareVersions(current, target) < 0 || force_update_;
  return 0;
}

void UsbDevice::SetForceUpdate(bool force) { force_update_ = force; }

bool UsbDevice::IsPresent() const { return platform::utils::IsPresent(device_type_, device_info_); }

void UsbDevice::SetDeviceType(DeviceType type) { device_type_ = type; }
void UsbDevice::SetOpen(bool open) { is_open_ = open; }
void UsbDevice::SetProgress(uint32_t percent) { progress_ = percent; }

void UsbDevice::ReportProgress(uint32_t percent) {
  progress_ = percent;
  if (progress_callback_) progress_callback_(device_type_, device_info_, static_cast<int>(percent));
}

}  // namespace device
