/*
 * Reads the audio codec's version from a codec memory address. It sends one HID output report and
 * then reads one input report back. GetDeviceVersion retries the read up to 3 times, sleeping 100
 * ms after each failure, and turns the three numbers into dotted text.
 */
#include "usb_devices/codec_device.h"

#include "logging/logger.h"
#include "common/component_codes.h"
#include "usb_devices/retry.h"

namespace device {
namespace {

constexpr int kVersionAttempts = 3;
constexpr std::chrono::milliseconds kVersionRetryDelay{100};
constexpr uint8_t kMajorLimit = 200;

}  // namespace

std::string CodecDevice::DeviceVersion::toString() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

CodecDevice::CodecDevice(DeviceInfo const& info) : AudioDevice(info, DeviceType::kCodec) {}

int CodecDevice::GetDeviceVersion(std::string* version) {
  if (!version) return code::kInvalidPointer;
  DeviceVersion read;
  const int rc = RetryWithDelay(kVersionAttempts, kVersionRetryDelay, [&] {
    // Each attempt starts from a zeroed version, so the text always comes from the attempt that
    // succeeded.
    read = DeviceVersion{};
    return ReadDeviceAddress(kVersionAddress, read);
  });
  if (rc == code::kOk) *version = read.toString();
  return rc;
}

int CodecDevice::ReadDeviceAddress(uint16_t address, DeviceVersion& out) {
  if (!IsOpen()) return code::kNotOpen;
  // The 16-bit address goes into the request low byte first: address 6 gives bytes 06 00.
  const std::vector<uint8_t> request = {0x1B, 0x01, static_cast<uint8_t>(address),
                                        static_cast<uint8_t>(address >> 8), 0x00};
  if (int rc = SendHidReport(request)) {
    utils::Logger::Error("Failed to send 'AppSetCmd/ReadAddress' output report");
    return rc;
  }
  std::vector<uint8_t> reply = {0x19, 0, 0, 0, 0};
  if (int rc = GetHidReport(&reply)) {
    utils::Logger::Error("Failed to read 'AppGetCmd' input report");
    return rc;
  }
  // The major number is taken as 1 when it is above 200, and the build is big-endian. For example,
  // reply bytes 19 C9 02 01 2C give major 201, which becomes 1, minor 2 and build 0x012C = 300, so
  // the text is "1.2.300".
  out.major = reply[1] > kMajorLimit ? 1 : reply[1];
  out.minor = reply[2];
  out.build = static_cast<uint16_t>(reply[3] << 8 | reply[4]);
  return code::kOk;
}

}  // namespace device
