#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "sim/sim_device_model.h"
#include "sim/sim_usb_bus.h"

namespace device::sim {

// The conference camera on the simulated bus: a UVC device with the four
// vendor extension units (version, EEPROM window, AIT update, reboot), a
// 64 KiB EEPROM and the AIT update state machine of the video and BLE
// firmware. Like a strict device it stalls requests of the wrong length
// (also a GET_CUR of no bytes, which a control announced without any does not
// need), for a unit or control it does not have, or out of protocol order,
// and records each such violation.
class CameraModel : public SimDeviceModel, public std::enable_shared_from_this<CameraModel> {
 public:
  enum class AitState { kIdle, kReady, kReceiving, kBurning, kDone, kFailed };
  enum class AitTarget { kVideo, kBle };

  // Unit ids the camera declares for its extension units.
  static constexpr uint8_t kVersionUnit = 4;
  static constexpr uint8_t kEepromUnit = 5;
  static constexpr uint8_t kUpdateUnit = 6;
  static constexpr uint8_t kRebootUnit = 7;
  static constexpr uint8_t kControlInterface = 0;

  CameraModel();
  ~CameraModel() override;

  // Where the camera sits, so that a reboot can take it off the bus and plug it
  // back at the same place after `restart_time` of (clock) time. Without it a
  // reboot restarts the camera in place.
  void PlacedOnBus(std::weak_ptr<SimUsbBus> bus, std::string node, SimDeviceSpec spec,
                   std::chrono::milliseconds restart_time);
  // Waits until a reboot that left the bus is back.
  void WaitForRestart();

  // Firmware versions as the camera reports them.
  void SetVideoVersion(uint8_t major, uint8_t minor, uint16_t build);
  void SetBleVersion(uint8_t major, uint16_t build);
  void SetEepromVersion(uint8_t major, uint8_t minor);
  // Raw answers of a version control, for malformed replies (any length).
  void SetRawControl(uint8_t unit, uint8_t selector, std::vector<uint8_t> value);

  void WriteEeprom(uint16_t address, std::vector<uint8_t> const& bytes);
  uint8_t ReadEeprom(uint16_t address) const;
  // The next `count` writes of EEPROM data fail.
  void FailEepromWrites(int count);
  // Once the EEPROM byte at `address` was written, the next `count` writes of
  // EEPROM data fail: a camera that stops taking an image part-way.
  void FailEepromWritesAfter(uint16_t address, int count);
  // The next `count` requests of this kind to this control fail.
  void FailRequests(platform::UvcRequest request, uint8_t unit, uint8_t selector, int count);
  bool TdeMode() const;

  // How a finalize ends: `busy_polls` status reads answer busy, then the
  // status becomes 0 (done) or 0x82 (failed).
  void ScriptBurn(int busy_polls, bool fails);
  // The next `count` GET_LENs of the AIT status answer 0: a status without a
  // byte.
  void AnswerEmptyStatus(int count);
  // A busy camera answers busy to every status read and stays idle on an
  // initiate command.
  void SetBusy(bool busy);
  // The version the camera reports after a successful burn of that target and
  // the reboot that starts the new firmware.
  void SetVersionAfterBurn(AitTarget target, std::vector<uint8_t> version_control);

  AitState State() const;
  std::vector<uint8_t> ReceivedImage() const;
  int StatusPolls() const;
  int Reboots() const;
  std::vector<std::string> Violations() const;

  // SimDeviceModel
  std::optional<platform::UsbDescriptors> Descriptors() const override;
  bool HasVideoNode() const override { return true; }
  platform::TransferStatus OnUvcRequest(platform::UvcRequest request, uint8_t unit_id,
                                        uint8_t selector, std::vector<uint8_t>* data) override;

 private:
  using Key = std::pair<uint8_t, uint8_t>;

  platform::TransferStatus Violation(std::string what);
  bool TakeFailure(platform::UvcRequest request, uint8_t unit, uint8_t selector);
  std::optional<size_t> ControlLength(uint8_t unit, uint8_t selector) const;
  platform::TransferStatus Get(uint8_t unit, uint8_t selector, std::vector<uint8_t>* data);
  platform::TransferStatus Set(uint8_t unit, uint8_t selector, std::vector<uint8_t> const& data);
  platform::TransferStatus SetEeprom(uint8_t selector, std::vector<uint8_t> const& data);
  platform::TransferStatus SetUpdate(uint8_t selector, std::vector<uint8_t> const& data);
  uint8_t NextStatus();
  // Expects mutex_ held.
  void StartNewFirmware();
  void Reboot();

  mutable std::mutex mutex_;
  std::map<Key, std::vector<uint8_t>> controls_;
  std::vector<uint8_t> eeprom_;
  uint16_t eeprom_address_ = 0;
  uint8_t tde_mode_ = 0;
  std::map<std::tuple<platform::UvcRequest, uint8_t, uint8_t>, int> failing_requests_;
  std::optional<std::pair<uint16_t, int>> fail_writes_after_;
  int empty_status_reads_ = 0;
  bool busy_ = false;
  AitState state_ = AitState::kIdle;
  AitTarget target_ = AitTarget::kVideo;
  std::vector<uint8_t> received_;
  int busy_polls_ = 0;
  bool burn_fails_ = false;
  int status_polls_ = 0;
  int reboots_ = 0;
  std::map<AitTarget, std::vector<uint8_t>> version_after_burn_;
  std::map<AitTarget, std::vector<uint8_t>> burnt_versions_;
  std::vector<std::string> violations_;

  std::weak_ptr<SimUsbBus> bus_;
  std::string node_;
  SimDeviceSpec spec_;
  std::chrono::milliseconds restart_time_{0};
  std::atomic<bool> restarting_{false};
  std::thread restart_thread_;
};

}  // namespace device::sim
