#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/device_types.h"
#include "sim/sim_device_model.h"

namespace device::sim {

// The audio hub at the television on the simulated bus: one HID interface
// that answers the hub's, the codec's and the audio BLE radio's reports, keeps
// the 24-byte product configuration, returns the topology report (0x3E) the
// test scripts, and sends the unsolicited re-enumeration notification (0x71).
// Each read report must follow the output report that asks for it, and every
// report must have its exact length; anything else stalls and is recorded.
class AudioHubModel : public SimDeviceModel {
 public:
  static constexpr size_t kMaxInputReport = 256;

  AudioHubModel();

  void SetVersion(uint8_t major, uint8_t minor, uint16_t build);
  // Answers 0.0.0 for the next `count` version reads, as a hub still starting.
  void AnswerZeroVersion(int count);
  // Byte 1 of the answer to the brand command (1 means Brisemo).
  void SetBrisemoFlag(uint8_t flag);
  // The BLE address report: byte 3 (the length) and the bytes from byte 4 on.
  void SetBleAddress(uint8_t length, std::vector<uint8_t> stored_bytes);
  void SetTvHubSerial(std::vector<uint8_t> sixteen_bytes);
  // The twelve bytes at 12..23 of the table hub serial report.
  void SetTableHubSerial(std::vector<uint8_t> twelve_bytes);
  void SetConfiguration(std::array<uint8_t, Configuration::kSize> bytes);
  std::array<uint8_t, Configuration::kSize> StoredConfiguration() const;
  // Codec reply bytes 1 to 4 to a read of address 6.
  void SetCodecReply(std::array<uint8_t, 4> bytes);
  // Audio BLE reply bytes 1 to 5.
  void SetAudioBleReply(std::array<uint8_t, 5> bytes);
  void SetTopologyReport(std::vector<uint8_t> report);

  // Sends the 0x71 notification with `state` at byte 2.
  void NotifyEnumeration(uint8_t state);

  std::vector<std::vector<uint8_t>> OutputReports() const;
  std::vector<std::string> Violations() const;

  // SimDeviceModel
  void Attach(SimModelHost* host) override;
  void Detach() override;
  bool HasHid() const override { return true; }
  std::optional<size_t> MaxInputReportSize() const override { return kMaxInputReport; }
  platform::TransferStatus OnOutputReport(std::span<uint8_t const> report) override;
  platform::TransferStatus OnGetFeatureReport(std::vector<uint8_t>* report) override;
  platform::TransferStatus OnGetInputReport(std::vector<uint8_t>* report) override;

 private:
  platform::TransferStatus Violation(std::string what);
  platform::TransferStatus OnCommand(std::vector<uint8_t> const& report);
  platform::TransferStatus OnMemoryRead(std::vector<uint8_t> const& report);
  platform::TransferStatus OnConfiguration(std::vector<uint8_t> const& report);
  std::vector<uint8_t> VersionReply();

  mutable std::mutex mutex_;
  SimModelHost* host_ = nullptr;
  uint8_t major_ = 1, minor_ = 0;
  uint16_t build_ = 0;
  int zero_versions_ = 0;
  uint8_t brisemo_flag_ = 0;
  std::vector<uint8_t> ble_address_report_;
  std::vector<uint8_t> tv_hub_serial_;
  std::vector<uint8_t> table_hub_serial_;
  std::array<uint8_t, Configuration::kSize> configuration_{};
  std::array<uint8_t, 4> codec_reply_{};
  std::array<uint8_t, 5> audio_ble_reply_{};
  std::vector<uint8_t> topology_;
  // The answer the last output report asked for, by the id it is read with.
  std::map<uint8_t, std::vector<uint8_t>> pending_;
  std::vector<std::vector<uint8_t>> outputs_;
  std::vector<std::string> violations_;
};

}  // namespace device::sim
