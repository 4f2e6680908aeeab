/*
 * Drives the audio hub's HID function by request-and-reply report pairs. Exchange sends a request,
 * waits a chosen pause and reads the answer into a buffer prepared with the expected report shape;
 * the report layouts and decoders live in audio_hub_reports, while this file picks pauses and
 * attempt counts. Reads are wrapped in retries, the configuration write is a single report with no
 * reply, and the protected constructor lets a derived class set another device type.
 */
#include "usb_devices/audio_device.h"

#include "common/clock.h"
#include "usb_devices/audio_hub_reports.h"
#include "common/component_codes.h"
#include "usb_devices/retry.h"

namespace device {

namespace reports = audio_hub_reports;
using std::chrono::milliseconds;

namespace {

// Attempt counts and delays between attempts, separate from the pauses between a request and
// reading its reply.
constexpr int kVersionAttempts = 3;
constexpr milliseconds kVersionRetryDelay{500};
constexpr int kReadAttempts = 3;
constexpr int kSerialAttempts = 4;
constexpr milliseconds kReadRetryDelay{50};
// Pauses between sending a request and reading its reply: 500 ms for the configuration, 100 ms for
// memory reads, none for commands.
constexpr milliseconds kConfigurationPause{500};
constexpr milliseconds kMemoryReadPause{100};

}  // namespace

AudioDevice::AudioDevice(DeviceInfo const& info) : AudioDevice(info, DeviceType::kAudio) {}

AudioDevice::AudioDevice(DeviceInfo const& info, DeviceType type) : HidDevice(info) {
  SetDeviceType(type);
}

int AudioDevice::Exchange(std::vector<uint8_t> const& request, milliseconds pause,
                          std::vector<uint8_t>* reply) {
  // Checked inside Exchange too, so a retry attempt after a close fails with kNotOpen instead of
  // sending.
  if (!IsOpen()) return code::kNotOpen;
  if (int rc = SendHidReport(request)) return rc;
  clock::SleepFor(pause);
  return GetHidReport(reply);
}

int AudioDevice::SendCommandInHidMode(uint8_t command, std::vector<uint8_t>* reply) {
  // The reply template is the five-byte report starting 0x19 into which the answer is read.
  std::vector<uint8_t> answer = reports::CommandReply();
  if (int rc = Exchange(reports::CommandRequest(command), milliseconds(0), &answer)) return rc;
  // `reply` is written only when the exchange succeeded.
  if (reply) *reply = std::move(answer);
  return code::kOk;
}

int AudioDevice::GetDeviceVersion(std::string* version) {
  if (!IsOpen()) return code::kNotOpen;
  if (!version) return code::kInvalidPointer;
  return RetryVersionRead(kVersionAttempts, kVersionRetryDelay, version, [this](std::string* text) {
    std::vector<uint8_t> reply;
    if (int rc = SendCommandInHidMode(reports::kVersionCommand, &reply)) return rc;
    *text = reports::DecodeVersion(reply);
    return code::kOk;
  });
}

int AudioDevice::IsBrisemo(bool* brisemo) {
  // The pointer is checked before the open state, so a null pointer is reported even on a closed
  // device.
  if (!brisemo) return code::kInvalidPointer;
  if (!IsOpen()) return code::kNotOpen;
  std::vector<uint8_t> reply;
  if (int rc = SendCommandInHidMode(reports::kBrisemoCommand, &reply)) return rc;
  *brisemo = reply[1] == 1;
  return code::kOk;
}

int AudioDevice::GetDeviceConfig(Configuration* config) {
  if (!IsOpen()) return code::kNotOpen;
  if (!config) return code::kInvalidPointer;
  return RetryWithDelay(kReadAttempts, kReadRetryDelay, [&] {
    // Rebuilt per attempt so a failed attempt's bytes do not carry into the next.
    std::vector<uint8_t> reply = reports::ConfigurationReadReply();
    if (int rc = Exchange(reports::ConfigurationReadRequest(), kConfigurationPause, &reply)) {
      return rc;
    }
    return reports::DecodeConfiguration(reply, config);
  });
}

int AudioDevice::SetDeviceConfig(Configuration const& config) {
  if (!IsOpen()) return code::kNotOpen;
  // No pause or reply read follows the write.
  return SendHidReport(reports::ConfigurationWriteRequest(config));
}

int AudioDevice::GetBleAddress(std::string* address) {
  if (!IsOpen()) return code::kNotOpen;
  if (!address) return code::kInvalidPointer;
  return RetryWithDelay(kReadAttempts, kReadRetryDelay, [&] {
    std::vector<uint8_t> reply = reports::BleAddressReply();
    if (int rc = Exchange(reports::BleAddressRequest(), kMemoryReadPause, &reply)) return rc;
    return reports::DecodeBleAddress(reply, address);
  });
}

int AudioDevice::GetSerialNumber(DeviceType type, std::string* serial) {
  if (!IsOpen()) return code::kNotOpen;
  if (!serial) return code::kInvalidPointer;
  // Serials get four attempts where the other reads get three, at the same 50 ms delay.
  return RetryWithDelay(kSerialAttempts, kReadRetryDelay,
                        [&] { return ReadSerialNumber(type, serial); });
}

int AudioDevice::ReadSerialNumber(DeviceType type, std::string* serial) {
  // Chosen by the `type` argument, not by this device's own type; any type other than these two
  // answers kNotSupported.
  if (type == DeviceType::kTableHub) {
    std::vector<uint8_t> reply = reports::TableHubSerialReply();
    if (int rc = Exchange(reports::TableHubSerialRequest(), kMemoryReadPause, &reply)) return rc;
    return reports::DecodeTableHubSerial(reply, serial);
  }
  if (type == DeviceType::kAudio) {
    std::vector<uint8_t> reply = reports::TvHubSerialReply();
    if (int rc = Exchange(reports::TvHubSerialRequest(), kMemoryReadPause, &reply)) return rc;
    return reports::DecodeTvHubSerial(reply, serial);
  }
  return code::kNotSupported;
}

}  // namespace device
