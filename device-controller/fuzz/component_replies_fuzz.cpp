// What the components make of their devices' replies, through the simulated
// bus: the codec's and the audio radio's version reports (any length), the
// audio hub's notifications (any length and order, with other input reports
// between them, against the report size the hub declares) and what the room
// system makes of them, and the camera's controls (version controls of any
// length, the EEPROM window's serial and radio address). Each input gets a
// bus of its own.
//
// Checked: a version is the numbers the device sent, read back from the
// text, and a reply too short for them is refused; a notification is handed
// over exactly as it arrived, zeros after it, never with bytes of an earlier
// report; the room system's enumeration state follows the notifications'
// state bytes; the serial and radio address are the EEPROM's bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "common/device_types.h"
#include "common/virtual_clock.h"
#include "composite_devices/caldor_system.h"
#include "fuzz_input.h"
#include "platform/hid_device.h"
#include "platform/usb_backend.h"
#include "read_back.h"
#include "sim/models/camera_model.h"
#include "sim/sim_hid_model.h"
#include "sim/sim_usb_bus.h"
#include "usb_devices/audio_device.h"
#include "usb_devices/audioble_device.h"
#include "usb_devices/codec_device.h"
#include "usb_devices/eeprom_device.h"
#include "usb_devices/video_device.h"
#include "usb_devices/videoble_device.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using vexa::fuzz::VersionNumbers;

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A bus with a HID device (the audio hub's functions) and a camera.
class Bench {
 public:
  explicit Bench(std::size_t declared_input_report)
      : hid_(std::make_shared<device::sim::SimHidModel>(declared_input_report)),
        bus_(device::sim::SimUsbBus::Create()) {
    device::platform::SetUsbBackend(bus_);
    const std::string root = bus_->AddRootHub(1);
    const std::string hub = bus_->Plug(root, 1, {device::kVexaVendorId, device::kAudioHubPid, "Display Hub", 0}, hid_);
    const std::string camera =
        bus_->Plug(root, 2, {device::kVexaVendorId, device::kCameraPid, "Vantrel Caldor Camera", 0}, camera_);
    hub_info_ = bus_->InfoOf(hub);
    camera_info_ = bus_->InfoOf(camera);
  }
  ~Bench() { device::platform::SetUsbBackend(nullptr); }

  device::sim::SimHidModel& hid() { return *hid_; }
  device::sim::CameraModel& camera() { return *camera_; }

  template <typename Component>
  std::unique_ptr<Component> OpenOnHub() {
    return Opened(std::make_unique<Component>(hub_info_));
  }
  template <typename Component>
  std::unique_ptr<Component> OpenOnCamera() {
    return Opened(std::make_unique<Component>(camera_info_));
  }

 private:
  template <typename Component>
  static std::unique_ptr<Component> Opened(std::unique_ptr<Component> component) {
    FUZZ_CHECK(component->OpenDevice() == 0);
    return component;
  }

  std::shared_ptr<device::VirtualClock> clock_ = std::make_shared<device::VirtualClock>();
  device::ScopedClock scoped_clock_{clock_};
  std::shared_ptr<device::sim::SimHidModel> hid_;
  std::shared_ptr<device::sim::CameraModel> camera_ = std::make_shared<device::sim::CameraModel>();
  std::shared_ptr<device::sim::SimUsbBus> bus_;
  device::DeviceInfo hub_info_;
  device::DeviceInfo camera_info_;
};

// A HID reply lands in the buffer the component prepared (report id first),
// as far as it reaches.
Bytes Landed(Bytes buffer, const Bytes& reply) {
  std::copy_n(reply.begin(), std::min(reply.size(), buffer.size()), buffer.begin());
  return buffer;
}

void CodecVersion(Bench& bench, const Bytes& reply) {
  bench.hid().SetFeatureReport(0x19, reply);
  auto codec = bench.OpenOnHub<device::CodecDevice>();
  std::string version;
  FUZZ_CHECK(codec->GetDeviceVersion(&version) == 0);
  const Bytes got = Landed({0x19, 0, 0, 0, 0}, reply);
  // A major number above 200 is no release: the codec reports 1 then.
  const auto numbers = VersionNumbers(version, 3);
  FUZZ_CHECK(numbers && (*numbers)[0] == (got[1] > 200 ? 1u : got[1]) && (*numbers)[1] == got[2] &&
        (*numbers)[2] == (got[3] << 8 | got[4]));
}

void AudioRadioVersion(Bench& bench, const Bytes& reply) {
  bench.hid().SetFeatureReport(0x61, reply);
  auto radio = bench.OpenOnHub<device::AudioBleDevice>();
  std::string version;
  FUZZ_CHECK(radio->GetDeviceVersion(&version) == 0);
  const Bytes got = Landed({0x61, 0, 0, 0, 0, 0}, reply);
  const auto numbers = VersionNumbers(version, 3);
  FUZZ_CHECK(numbers && (*numbers)[0] == got[5] && (*numbers)[1] == got[4] && (*numbers)[2] == (got[2] | got[3] << 8));
}

// Input reports of any length; those starting with the notification id are
// notifications. Each wait hands over the next notification as it arrived;
// the room system acts on its state byte (byte 2: 1 and 2 start an
// enumeration of that kind, 0 ends those of kind 1).
void Notifications(Bench& bench, std::size_t declared, vexa::fuzz::FuzzInput& input) {
  // Reports reach the channels open at the time they are sent.
  auto hub = bench.OpenOnHub<device::AudioDevice>();
  std::deque<Bytes> notifications;
  for (int count = input.Byte() % 6; count > 0; --count) {
    Bytes report = ToBytes(input.Text());
    if (report.empty()) continue;
    if (input.Bool()) report[0] = device::HidDevice::kNotificationReportId;
    if (report[0] == device::HidDevice::kNotificationReportId) notifications.push_back(report);
    bench.hid().QueueInputReport(report);
  }
  device::CaldorSystem room;
  // Its own monitor would move the shared virtual time under the waits here.
  room.StopHidMonitor();
  std::deque<std::uint8_t> pending;  // the kinds of the enumerations started
  bool enumerating = false;
  const std::size_t size = std::max(declared, device::HidDevice::kMinNotificationSize);
  while (true) {
    Bytes report(device::CaldorSystem::kNotificationSize, 0xEE);
    const bool got = hub->GetHidReportUnblocking(&report);
    FUZZ_CHECK(report.size() == size);
    if (declared == 0 || notifications.empty()) {
      FUZZ_CHECK(!got);
      break;
    }
    FUZZ_CHECK(got);
    Bytes expected(size, 0);
    std::copy_n(notifications.front().begin(), std::min(size, notifications.front().size()), expected.begin());
    notifications.pop_front();
    FUZZ_CHECK(report == expected);

    room.OnHubNotification(report);
    const std::uint8_t state = report[2];
    if (state == 1 || state == 2) {
      pending.push_back(state);
      enumerating = true;
    } else if (state == 0) {
      std::erase(pending, std::uint8_t{1});
    }
    FUZZ_CHECK(room.IsEnumerating() == enumerating && room.IsEnumeratingQueueEmpty() == pending.empty());
  }
  hub->CloseHidMonitorHandle();
}

// The version controls: the camera's video firmware (four bytes: minor,
// major, build), its radio (three: major, build) and its EEPROM (two: minor,
// major). A control of another length is refused.
void CameraVersions(Bench& bench, vexa::fuzz::FuzzInput& input) {
  const Bytes video = ToBytes(input.Text(8));
  const Bytes radio = ToBytes(input.Text(8));
  const Bytes eeprom = ToBytes(input.Text(8));
  bench.camera().SetRawControl(device::sim::CameraModel::kVersionUnit, device::VideoDevice::kVideoVersionSelector,
                               video);
  bench.camera().SetRawControl(device::sim::CameraModel::kVersionUnit, device::VideoDevice::kBleVersionSelector,
                               radio);
  bench.camera().SetRawControl(device::sim::CameraModel::kVersionUnit,
                               device::VideoDevice::kEepromVersionSelector, eeprom);
  std::string version;
  if (bench.OpenOnCamera<device::VideoDevice>()->GetDeviceVersion(&version) == 0) {
    const auto numbers = VersionNumbers(version, 3);
    FUZZ_CHECK(video.size() >= 4 && numbers && (*numbers)[0] == video[1] && (*numbers)[1] == video[0] &&
          (*numbers)[2] == (video[2] | video[3] << 8));
  } else {
    FUZZ_CHECK(video.size() < 4);
  }
  if (bench.OpenOnCamera<device::VideoBleDevice>()->GetDeviceVersion(&version) == 0) {
    const auto numbers = VersionNumbers(version, 2);
    FUZZ_CHECK(radio.size() == 3 && numbers && (*numbers)[0] == radio[0] && (*numbers)[1] == (radio[1] | radio[2] << 8));
  } else {
    FUZZ_CHECK(radio.size() != 3);
  }
  if (bench.OpenOnCamera<device::EepromDevice>()->GetDeviceVersion(&version) == 0) {
    const auto numbers = VersionNumbers(version, 2);
    FUZZ_CHECK(eeprom.size() == 2 && numbers && (*numbers)[0] == eeprom[1] && (*numbers)[1] == eeprom[0]);
  } else {
    FUZZ_CHECK(eeprom.size() != 2);
  }
}

// The serial is four EEPROM bytes from 0x000B, shown last byte first with
// each byte's digits swapped, so that the text read backwards is the bytes in
// hexadecimal; the radio address is six bytes from 0x01A0, in order.
void CameraEeprom(Bench& bench, vexa::fuzz::FuzzInput& input) {
  Bytes serial(4);
  Bytes address(6);
  for (auto& byte : serial) byte = input.Byte();
  for (auto& byte : address) byte = input.Byte();
  bench.camera().WriteEeprom(0x000B, serial);
  bench.camera().WriteEeprom(0x01A0, address);
  auto camera = bench.OpenOnCamera<device::VideoDevice>();
  std::string text;
  FUZZ_CHECK(camera->GetSerialNumber(device::DeviceType::kVideo, &text) == 0);
  const std::string backwards(text.rbegin(), text.rend());
  FUZZ_CHECK(vexa::fuzz::HexPairs(backwards, {}) == serial);
  FUZZ_CHECK(camera->GetBleAddress(&text) == 0 && vexa::fuzz::ColonHexPairs(text) == address);
  FUZZ_CHECK(!camera->IsTdeModeEnabled());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::FuzzInput input(data, size);
  const std::uint8_t kind = input.Byte();
  // 0: the hub declares no input report.
  const std::size_t declared = input.Byte();
  Bench bench(declared);
  switch (kind % 5) {
    case 0: CodecVersion(bench, ToBytes(input.Text(16))); break;
    case 1: AudioRadioVersion(bench, ToBytes(input.Text(16))); break;
    case 2: Notifications(bench, declared, input); break;
    case 3: CameraVersions(bench, input); break;
    default: CameraEeprom(bench, input); break;
  }
  return 0;
}
