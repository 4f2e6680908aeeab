#include "platform/hid_device.h"

#include <algorithm>

#include "common/clock.h"
#include "common/component_codes.h"
#include "common/utils.h"

namespace device {
namespace {

using platform::TransferStatus;

}  // namespace

HidDevice::HidDevice(DeviceInfo const& info) : UsbDevice(info) { InitHidDeviceManager(); }

HidDevice::~HidDevice() {
  monitor_flag_ = false;
  ReleaseHandle();
}

void HidDevice::InitHidDeviceManager() { manager_ = platform::GetUsbBackend(); }

int HidDevice::OpenDevice() {
  if (device_info_.vendor_id == 0) return code::kInvalidVid;
  if (device_info_.product_id == 0) return code::kInvalidPid;
  if (!utils::IsVexaVid(device_info_.vendor_id)) return code::kNotVexaDevice;
  // A handle still held here belongs to the HID monitor, which kept the
  // device open across CloseDevice; reopening would drop the reports queued
  // on it.
  if (!Handle() && !OpenHidDevice(device_info_)) return code::kNotOpen;
  SetOpen(true);
  return 0;
}

bool HidDevice::OpenHidDevice(DeviceInfo const& info) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (TryOpenHidDevice(info)) return true;
    InitHidDeviceManager();
    clock::SleepFor(kOpenRetryDelay);
  }
  return false;
}

bool HidDevice::TryOpenHidDevice(DeviceInfo const& info) {
  auto const devices = manager_->ListHidDevices(info.vendor_id, info.product_id);
  if (devices.empty()) return false;
  uint32_t location = 0;
  utils::HexStringToUnsigned32(info.device_path, &location);
  auto match = std::find_if(devices.begin(), devices.end(),
                            [&](platform::HidDeviceEntry const& entry) { return entry.location_id == location; });
  if (match == devices.end()) return false;
  auto channel = manager_->OpenHid(*match);
  if (!channel) return false;
  {
    std::lock_guard lock(handle_mutex_);
    handle_ = std::move(channel);
  }
  if (!match->product_name.empty()) name_ = match->product_name;
  return true;
}

void HidDevice::CloseDevice() {
  if (monitor_flag_) return;
  ReleaseHandle();
}

void HidDevice::ReleaseHandle() {
  std::shared_ptr<platform::HidChannel> handle;
  {
    std::lock_guard lock(handle_mutex_);
    handle.swap(handle_);
  }
  // Wakes a wait still running on the handle; the device is let go when that
  // wait drops its reference too.
  if (handle) handle->Close();
  SetOpen(false);
}

std::shared_ptr<platform::HidChannel> HidDevice::Handle() const {
  std::lock_guard lock(handle_mutex_);
  return handle_;
}

int HidDevice::RebootDevice() { return code::kNotImplemented; }

int HidDevice::GetDeviceName(std::string* name) { return DoGetDeviceName(name); }

int HidDevice::DoGetDeviceName(std::string* name) {
  if (name == nullptr) return code::kInvalidPointer;
  *name = name_;
  return 0;
}

int HidDevice::SendHidReport(std::vector<uint8_t> const& report) {
  auto handle = Handle();
  if (!handle || !IsOpen()) return code::kNotOpen;
  if (report.empty()) return code::kZeroHidDataSize;
  return handle->SendOutputReport(report) == TransferStatus::kOk ? 0 : code::kIoControlFailed;
}

int HidDevice::GetHidReport(std::vector<uint8_t>* report) {
  auto handle = Handle();
  if (!handle || !IsOpen()) return code::kNotOpen;
  if (report == nullptr) return code::kInvalidPointer;
  if (report->empty()) return code::kZeroHidDataSize;
  if (handle->GetFeatureReport(report) == TransferStatus::kOk) return 0;
  return handle->GetInputReport(report) == TransferStatus::kOk ? 0 : code::kIoControlFailed;
}

bool HidDevice::GetHidReportUnblocking(std::vector<uint8_t>* report) {
  monitor_flag_.exchange(true);
  auto handle = Handle();
  if (!handle) {
    if (!OpenHidDevice(device_info_)) return false;
    handle = Handle();
    if (!handle) return false;
  }
  auto const deadline = clock::Now() + kNotificationWait;
  auto const size = handle->MaxInputReportSize();
  report->assign(std::max(size.value_or(0), kMinNotificationSize), 0);
  if (!size) {
    // Without a declared report size no report can be taken; the wait still
    // lasts its time, as callers loop on it.
    clock::SleepFor(kNotificationWait);
    return false;
  }
  std::vector<uint8_t> received;
  while (true) {
    auto const now = clock::Now();
    if (now >= deadline) return false;
    auto const remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    TransferStatus status = handle->WaitInputReport(remaining, &received);
    if (status == TransferStatus::kOk) {
      // A report shorter than the list must not leave bytes of an earlier
      // one behind it: readers take the list for this report's content.
      auto const end = std::copy_n(received.begin(), std::min(received.size(), report->size()), report->begin());
      std::fill(end, report->end(), 0);
      if (!received.empty() && received.front() == kNotificationReportId) return true;
      continue;
    }
    if (status == TransferStatus::kTimeout || status == TransferStatus::kClosed) return false;
    // A device that fails at once (unplugged, I/O error) would otherwise make
    // the caller's loop spin.
    clock::SleepFor(deadline - clock::Now());
    return false;
  }
}

void HidDevice::CloseHidMonitorHandle() {
  monitor_flag_.exchange(false);
  CloseDevice();
}

bool HidDevice::IsMonitoring() const { return monitor_flag_; }

}  // namespace device
