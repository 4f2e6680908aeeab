/*
 * Handles the camera EEPROM through UVC extension-unit controls. Reading or writing a byte first
 * sets the EEPROM address with SetEepromAddress and then reads or sends the data selector.
 * CheckImage parses and checks the S19 image when it is prepared. WriteImage and
 * WriteImageKeepingBrand then pass the stored blocks to WriteBlocks, which writes every data byte
 * one at a time and reports progress from 30 up to 100.
 */
#include "usb_devices/eeprom_device.h"

#include "common/utils.h"
#include "logging/logger.h"
#include "common/component_codes.h"
#include "usb_devices/prepared_image.h"

namespace device {
namespace {

constexpr uint8_t kImageMarkFirst = 0xAA;
constexpr uint8_t kImageMarkSecond = 0x55;
constexpr size_t kProgressByteInterval = 50;
constexpr uint32_t kSendProgressSpan = 70;

}  // namespace

EepromDevice::EepromDevice(DeviceInfo const& info) : VideoDevice(info, DeviceType::kEeprom) {}

int EepromDevice::GetDeviceVersion(std::string* version) {
  if (!IsOpen()) return code::kNotOpen;
  if (!version) return code::kInvalidPointer;
  std::vector<uint8_t> data;
  if (int rc = GetXuControl(kVersionUnitGuid, kEepromVersionSelector, &data)) {
    utils::Logger::Error("DoGetDeviceVersion - Unable to read XU Control - " + std::to_string(rc));
    return rc;
  }
  // The version control must answer exactly two bytes. The second byte is passed to
  // GetVersionString first.
  if (data.size() != 2) {
    utils::Logger::Error("DoGetDeviceVersion - Invalid data while reading XU Control - 0");
    return code::kIoControlFailed;
  }
  *version = utils::GetVersionString(data[1], data[0]);
  return code::kOk;
}

int EepromDevice::IsBrisemo(bool* brisemo) {
  if (!brisemo) return code::kInvalidPointer;
  if (!IsOpen()) return code::kNotOpen;
  if (int rc = SetEepromAddress(kBrisemoAddress)) return rc;
  std::vector<uint8_t> data;
  if (int rc = GetXuControl(kEepromUnitGuid, kEepromDataSelector, &data)) return rc;
  if (data.empty()) return code::kIoControlFailed;
  // Only the two known flag values count. Any other byte in the flag cell is reported as
  // kBrisemoUnknown, and *brisemo is left unchanged.
  if (data[0] == kBrisemoFlag) {
    *brisemo = true;
  } else if (data[0] == kNotBrisemoFlag) {
    *brisemo = false;
  } else {
    return code::kBrisemoUnknown;
  }
  return code::kOk;
}

int EepromDevice::GetBleAddress(std::string*) { return code::kNotImplemented; }

int EepromDevice::GetSerialNumber(DeviceType, std::string*) { return code::kNotImplemented; }

bool EepromDevice::IsTdeModeEnabled() { return false; }

uint8_t EepromDevice::BrandFlag(bool brisemo) { return brisemo ? kBrisemoFlag : kNotBrisemoFlag; }

int EepromDevice::SetBrisemoInfo(bool brisemo) { return WriteEepromByte(kBrisemoAddress, BrandFlag(brisemo)); }

int EepromDevice::WriteEepromByte(uint16_t address, uint8_t value) {
  if (!IsOpen()) return code::kNotOpen;
  if (int rc = SetEepromAddress(address)) return rc;
  std::vector<uint8_t> data = {value};
  return SendXuControl(kEepromUnitGuid, kEepromDataSelector, data);
}

// `image->blocks` is assigned only after the marker check passes, so a rejected image keeps its
// previous blocks.
int EepromDevice::CheckImage(PreparedImage* image) const {
  std::vector<S19Block> blocks;
  if (int rc = ParseS19(image->bytes, &blocks)) return rc;
  uint8_t first = 0, second = 0;
  if (int rc = ReadImageByte(blocks, 0, &first)) return rc;
  if (int rc = ReadImageByte(blocks, 1, &second)) return rc;
  if (first != kImageMarkFirst || second != kImageMarkSecond) return code::kImageVerifyFailed;
  image->blocks = std::move(blocks);
  return code::kOk;
}

int EepromDevice::SendImage(std::vector<S19Block> const& blocks) {
  if (blocks.empty()) return code::kS19SendFailed;
  const size_t total = CountImageBytes(blocks);
  size_t written = 0;
  for (const auto& block : blocks) {
    for (const auto& [address, data] : block.records) {
      for (size_t i = 0; i < data.size(); ++i) {
        // The target address wraps at 16 bits, the same way ReplaceImageByte matches addresses.
        const auto target = static_cast<uint16_t>(address + i);
        bool done = false;
        // Each byte is written at most kWriteAttempts (3) times. A byte that still fails ends the
        // whole write, and the bytes written before it stay in the EEPROM.
        for (int attempt = 0; attempt < kWriteAttempts && !done; ++attempt) {
          done = WriteEepromByte(target, data[i]) == code::kOk;
        }
        if (!done) return code::kS19SendFailed;
      }
      written += data.size();
      // Progress is sent only when the running count lands exactly on a multiple of 50. With 200
      // bytes in all, reaching 100 gives step = 100 * 70 / 200 = 35, so 30 + 35 = 65 is sent. The
      // full step of 70 is skipped because WriteBlocks reports 100 itself.
      if (written % kProgressByteInterval == 0 && progress_callback_ && total != 0) {
        const auto step = static_cast<uint32_t>(written * double(kSendProgressSpan) / double(total));
        if (step != kSendProgressSpan) NotifyProgress(static_cast<int>(progress_ + step));
      }
    }
  }
  return code::kOk;
}

int EepromDevice::WriteImage(PreparedImage const& image) { return WriteBlocks(image.blocks); }

int EepromDevice::WriteImageKeepingBrand(PreparedImage const& image, bool brisemo) {
  // The brand byte is changed in a copy, so the prepared image keeps its own flag for later
  // writes.
  std::vector<S19Block> blocks = image.blocks;
  ReplaceImageByte(&blocks, kBrisemoAddress, BrandFlag(brisemo));
  return WriteBlocks(blocks);
}

int EepromDevice::WriteBlocks(std::vector<S19Block> const& blocks) {
  if (!IsOpen()) return code::kNotOpen;
  // progress_ is reset and then moved to 30 in the stored value, so that SendImage's steps are
  // added to 30.
  SetProgress(0);
  // The image was read (10), checked (20) and parsed (30) when it was prepared.
  ReportProgress(10);
  ReportProgress(20);
  ReportProgress(30);
  if (int rc = SendImage(blocks)) return rc;
  ReportProgress(100);
  return code::kOk;
}

}  // namespace device
