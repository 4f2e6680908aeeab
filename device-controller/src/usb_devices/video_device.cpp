/*
 * Implements the camera's video function on top of UVC extension-unit controls: each read goes
 * through GetXuControl and each write through SendXuControl. EEPROM bytes are read one address at
 * a time inside a TDE window that ReadEeprom switches on and off again around every read. A
 * firmware update runs PrepareImage (read, then CheckImage) and then WriteImage, which calls
 * AitInitiateUpdate, AitSendImage and AitFinalizeUpdate in that order and reports progress from 0
 * to 100. VideoBleDevice reuses this path and overrides the three Ait steps and CheckImage.
 */
#include "usb_devices/video_device.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "common/clock.h"
#include "common/utils.h"
#include "logging/logger.h"
#include "common/image_provider.h"
#include "common/component_codes.h"
#include "usb_devices/prepared_image.h"

namespace device {
namespace {

constexpr uint16_t kSerialNumberAddress = 0x000B;
constexpr size_t kSerialNumberLength = 4;
constexpr uint16_t kBleAddressAddress = 0x01A0;
constexpr size_t kBleAddressLength = 6;
// Slept after setting each EEPROM address and again after each byte is read, so every byte costs
// 40 ms: the 6-byte BLE address spends 240 ms sleeping.
constexpr std::chrono::milliseconds kEepromStepDelay{20};
constexpr std::chrono::milliseconds kAitPollInterval{1000};
// Extra wait when finalize already reports done on its first status poll.
constexpr std::chrono::milliseconds kAitSettleAfterFirstPoll{8000};
constexpr std::chrono::milliseconds kAitBurnLimit{120000};
constexpr uint8_t kAitStatusDone = 0x00;
constexpr uint8_t kAitStatusFailed = 0x82;
// Counted in 32-byte blocks, so progress is pushed once per 320,000 image bytes.
constexpr size_t kProgressBlockInterval = 10000;
constexpr std::string_view kVideoImageMagic = "AIT842";

}  // namespace

VideoDevice::VideoDevice(DeviceInfo const& info) : VideoDevice(info, DeviceType::kVideo) {}

VideoDevice::VideoDevice(DeviceInfo const& info, DeviceType type) : UvcDevice(info) {
  SetDeviceType(type);
}

int VideoDevice::GetDeviceVersion(std::string* version) {
  if (!IsOpen()) return code::kNotOpen;
  if (!version) return code::kInvalidPointer;
  std::vector<uint8_t> data;
  if (int rc = GetXuControl(kVersionUnitGuid, kVideoVersionSelector, &data)) return rc;
  // The third version part is bytes 2 and 3 read low byte first: {…, 0x2C, 0x01} gives 300.
  if (data.size() < 4) return code::kIoControlFailed;
  *version = utils::GetVersionString(data[1], data[0], data[2] | data[3] << 8);
  return code::kOk;
}

int VideoDevice::IsBrisemo(bool* brisemo) {
  if (!brisemo) return code::kInvalidPointer;
  if (!IsOpen()) return code::kNotOpen;
  std::string name;
  GetDeviceName(&name);
  // The name is matched case-insensitively, and "brisemo" is tested before "vantrel"; a name with
  // neither gives kBrisemoUnknown and leaves *brisemo as it was.
  if (utils::contains(name, "brisemo", false)) {
    *brisemo = true;
  } else if (utils::contains(name, "vantrel", false)) {
    *brisemo = false;
  } else {
    return code::kBrisemoUnknown;
  }
  return code::kOk;
}

int VideoDevice::GetBleAddress(std::string* address) {
  if (!IsOpen()) return code::kNotOpen;
  if (!address) return code::kInvalidPointer;
  std::vector<uint8_t> bytes;
  if (int rc = ReadEeprom(kBleAddressAddress, kBleAddressLength, "GetBleAddress", &bytes)) {
    return rc;
  }
  *address = utils::FormatIpAddress(bytes);
  return code::kOk;
}

// The DeviceType argument is ignored: the camera has a single serial, four EEPROM bytes from
// kSerialNumberAddress.
int VideoDevice::GetSerialNumber(DeviceType, std::string* serial) {
  if (!IsOpen()) return code::kNotOpen;
  if (!serial) return code::kInvalidPointer;
  std::vector<uint8_t> bytes;
  if (int rc = ReadEeprom(kSerialNumberAddress, kSerialNumberLength, "GetSerialNumber", &bytes)) {
    return rc;
  }
  utils::FormatVideoSerialNumber(bytes, serial);
  return code::kOk;
}

int VideoDevice::ReadEeprom(uint16_t first, size_t count, const char* caller,
                            std::vector<uint8_t>* bytes) {
  // If switching the window on fails, nothing else is sent, so there is no matching switch-off.
  if (int rc = SetTdeMode(kTdeModeOn)) return rc;
  const std::string prefix = std::string("VideoDevice::") + caller;
  std::vector<uint8_t> result;
  for (size_t i = 0; i < count; ++i) {
    // The address is first + i, so the bytes come back in rising address order.
    if (int rc = SetEepromAddress(static_cast<uint16_t>(first + i))) {
      utils::Logger::Debug(prefix + " - Unable to set address data: " + std::to_string(rc));
      // Every early return closes the window first; its own result is dropped so that the caller
      // sees the error that stopped the read.
      SetTdeMode(kTdeModeOff);
      return rc;
    }
    clock::SleepFor(kEepromStepDelay);
    std::vector<uint8_t> data;
    int rc = GetXuControl(kEepromUnitGuid, kEepromDataSelector, &data);
    // An answer without a byte carries no EEPROM content: a failed read.
    if (rc == code::kOk && data.empty()) rc = code::kIoControlFailed;
    if (rc != code::kOk) {
      utils::Logger::Debug(prefix + " - Unable to read eeprom address data: " + std::to_string(rc));
      SetTdeMode(kTdeModeOff);
      return rc;
    }
    // Only the first byte of each answer is kept: one EEPROM byte per address.
    result.push_back(data[0]);
    clock::SleepFor(kEepromStepDelay);
  }
  SetTdeMode(kTdeModeOff);
  *bytes = std::move(result);
  return code::kOk;
}

int VideoDevice::SetEepromAddress(uint16_t address) {
  // The address goes low byte first: 0x01A0 is sent as {0xA0, 0x01}.
  std::vector<uint8_t> data = {static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8)};
  return SendXuControl(kEepromUnitGuid, kEepromAddressSelector, data);
}

bool VideoDevice::IsTdeModeEnabled() {
  std::vector<uint8_t> data;
  // Does not check IsOpen; a failed query counts as disabled.
  if (int rc = GetXuControl(kEepromUnitGuid, kTdeModeSelector, &data)) {
    utils::Logger::Debug("VideoDevice::IsTdeModeEnabled - Unable to query tde mode " +
                         std::to_string(rc));
    return false;
  }
  return !data.empty() && data[0] == kTdeModeOn;
}

int VideoDevice::SetTdeMode(uint8_t mode) {
  std::vector<uint8_t> data = {mode};
  int rc = SendXuControl(kEepromUnitGuid, kTdeModeSelector, data);
  if (rc != code::kOk) {
    utils::Logger::Debug("VideoDevice::SetTdeMode - Unable to set tde mode to " +
                         std::to_string(mode) + ": " + std::to_string(rc));
  }
  return rc;
}

int VideoDevice::CheckImage(PreparedImage* image) const {
  // The image must be at least as long as kVideoImageMagic and begin with it; nothing past that
  // prefix is inspected.
  if (image->bytes.size() < kVideoImageMagic.size() ||
      !std::equal(kVideoImageMagic.begin(), kVideoImageMagic.end(), image->bytes.begin())) {
    return code::kImageVerifyFailed;
  }
  return code::kOk;
}

int VideoDevice::VerifyImage(std::shared_ptr<ImageProvider> const& provider) {
  PreparedImage image;
  // A missing provider and an unreadable image both give kImageVerifyFailed here, whereas
  // PrepareImage passes on ReadImage's own code.
  if (!provider || ReadImage(*provider, &image) != code::kOk) return code::kImageVerifyFailed;
  return CheckImage(&image);
}

int VideoDevice::PrepareImage(ImageProvider const& provider, PreparedImage* image) {
  PreparedImage read;
  if (int rc = ReadImage(provider, &read)) return rc;
  if (int rc = CheckImage(&read)) return rc;
  *image = std::move(read);
  return code::kOk;
}

int VideoDevice::PerformUpdate(std::shared_ptr<ImageProvider> const& provider) {
  return UpdateFromPackage(provider);
}

int VideoDevice::WriteImage(PreparedImage const& image) {
  if (!IsOpen()) return code::kNotOpen;
  // Resets the stored progress so that the step notifications in AitSend are counted from this
  // update's own phases.
  SetProgress(0);
  // The image was read (10) and checked (20) when it was prepared.
  ReportProgress(10);
  ReportProgress(20);
  // Each step stops the write on its first error, so the progress left behind shows which phase
  // failed.
  if (int rc = AitInitiateUpdate()) return rc;
  ReportProgress(30);
  // The block loop notifies between 30 and 90; ReportProgress(90) then stores the value the loop
  // never reports.
  if (int rc = AitSendImage(image.bytes)) return rc;
  ReportProgress(90);
  if (int rc = AitFinalizeUpdate()) return rc;
  ReportProgress(100);
  return code::kOk;
}

int VideoDevice::AitInitiateUpdate() {
  if (!IsOpen()) return code::kNotOpen;
  return AitInitiate(kAitInitiate);
}

int VideoDevice::AitSendImage(std::vector<uint8_t> image) {
  if (!IsOpen()) return code::kNotOpen;
  if (image.empty()) return code::kImageReadFailed;
  return AitSend(image, 0);
}

int VideoDevice::AitFinalizeUpdate() {
  if (!IsOpen()) return code::kNotOpen;
  return AitFinalize(kAitFinalize);
}

int VideoDevice::AitInitiate(AitCommand const& command) {
  std::vector<uint8_t> data(command.begin(), command.end());
  if (int rc = SendXuControl(kUpdateUnitGuid, kAitCommandSelector, data)) return rc;
  std::vector<uint8_t> status;
  if (int rc = GetXuControl(kUpdateUnitGuid, kAitStatusSelector, &status)) return rc;
  // Only one status read follows the command: an empty status or anything but kAitStatusDone fails
  // at once, without polling.
  if (status.empty() || status[0] != kAitStatusDone) return code::kAitInitiateFailed;
  return code::kOk;
}

int VideoDevice::AitSend(std::vector<uint8_t> const& image, size_t offset) {
  // An image with nothing past its header would leave the camera's firmware
  // as it was while the update reported success.
  if (image.size() <= offset) return code::kImageVerifyFailed;
  size_t blocks = 0;
  for (size_t position = offset; position < image.size(); position += kAitBlockSize) {
    const size_t end = std::min(position + kAitBlockSize, image.size());
    // Each block is a copy of up to 32 bytes, padded with zeros to the full block size, so the
    // device always receives kAitBlockSize bytes.
    std::vector<uint8_t> block(image.begin() + static_cast<long>(position),
                               image.begin() + static_cast<long>(end));
    block.resize(kAitBlockSize, 0);
    if (int rc = SendXuControl(kUpdateUnitGuid, kAitBlockSelector, block)) return rc;
    // Progress is pushed only every 10,000th block and only when a callback is bound, so an image
    // shorter than 320,000 bytes reports nothing here.
    if (++blocks % kProgressBlockInterval == 0 && progress_callback_) {
      // Step is the share of the image sent, scaled to 60 points above the stored 30: for a
      // 640,000-byte image, block 10,000 ends at 320,000 and notifies 30 + 30 = 60. Block 20,000
      // gives 60 and is skipped, which leaves 90 to WriteImage.
      const int step = static_cast<int>(end * 60.0 / static_cast<double>(image.size()));
      if (step != 60) NotifyProgress(static_cast<int>(progress_) + step);
    }
  }
  return code::kOk;
}

int VideoDevice::AitFinalize(AitCommand const& command) {
  // Waits one poll interval before sending the finalize command, and again before every status
  // read.
  clock::SleepFor(kAitPollInterval);
  std::vector<uint8_t> data(command.begin(), command.end());
  if (int rc = SendXuControl(kUpdateUnitGuid, kAitCommandSelector, data)) return rc;
  std::chrono::milliseconds counted{0};
  for (bool first_poll = true;; first_poll = false) {
    clock::SleepFor(kAitPollInterval);
    std::vector<uint8_t> status;
    const int rc = GetXuControl(kUpdateUnitGuid, kAitStatusSelector, &status);
    // Time is counted in poll intervals only and does not include the time a control call takes.
    counted += kAitPollInterval;
    // A failed read, an empty status or kAitStatusFailed ends the wait at once; any other status
    // keeps polling.
    if (rc != code::kOk || status.empty() || status[0] == kAitStatusFailed) {
      return code::kAitFinalizeFailed;
    }
    if (status[0] == kAitStatusDone) {
      if (first_poll) clock::SleepFor(kAitSettleAfterFirstPoll);
      return code::kOk;
    }
    // The limit is strict, so the 120th poll (counted 120 s) still continues and the 121st is the
    // last one that can fail on time.
    if (counted > kAitBurnLimit) return code::kAitFinalizeFailed;
  }
}

}  // namespace device
