/*
 * Simulates the conference camera as a strict UVC device. OnUvcRequest checks each request against
 * a fixed table of control lengths and applies any scripted failure, then hands GET_CUR to Get and
 * SET_CUR to Set, which routes EEPROM and AIT update traffic to SetEeprom and SetUpdate. All
 * request state sits under mutex_, and every malformed or out-of-order request goes through
 * Violation, which records it and stalls. An update runs initiate, image blocks, finalize, then
 * status polls through NextStatus until the burn ends. The burnt version only shows after a
 * reboot, which restarts in place or, once PlacedOnBus was called, unplugs and replugs the camera
 * from its own thread.
 */
#include "sim/models/camera_model.h"

#include "common/clock.h"
#include "common/device_types.h"

namespace device::sim {
namespace {

using platform::TransferStatus;
using platform::UvcRequest;

// Size of the simulated EEPROM; WriteEeprom wraps addresses modulo this, and a 16-bit address can
// never index past it.
constexpr size_t kEepromSize = 0x10000;
// The only non-zero value a TDE mode write may carry, and the only value for which TdeMode reports
// true.
constexpr uint8_t kTdeOn = 8;
// Status bytes NextStatus returns for the AIT status control, selector 5 of the update unit.
constexpr uint8_t kStatusReady = 0x00;
constexpr uint8_t kStatusBusy = 0x01;
constexpr uint8_t kStatusFailed = 0x82;

// Extension unit GUIDs as they stand in the descriptor (first three fields
// little-endian).
constexpr std::array<uint8_t, 16> kVersionGuid = {0xe4, 0x8e, 0x67, 0x69, 0x0f, 0x41, 0xdb, 0x40,
                                                  0xa8, 0x50, 0x74, 0x20, 0xd7, 0xd8, 0x24, 0x0e};
constexpr std::array<uint8_t, 16> kEepromGuid = {0xa9, 0x4c, 0x5d, 0x1f, 0x11, 0xde, 0x87, 0x44,
                                                 0x84, 0x0d, 0x50, 0x93, 0x3c, 0x8e, 0xc8, 0xd1};
constexpr std::array<uint8_t, 16> kUpdateGuid = {0xd0, 0x9e, 0xe4, 0x23, 0x78, 0x11, 0x31, 0x4f,
                                                 0xae, 0x52, 0xd2, 0xfb, 0x8a, 0x8d, 0x3b, 0x48};
constexpr std::array<uint8_t, 16> kRebootGuid = {0x21, 0x2d, 0xe5, 0xff, 0x30, 0x80, 0x2c, 0x4e,
                                                 0x82, 0xd9, 0xf5, 0x87, 0xd0, 0x05, 0x40, 0xbd};

// Exact data length of each control the camera has, keyed by unit and selector; a pair missing
// here is an unknown control and stalls. GET_LEN answers these values, and GET_CUR and SET_CUR
// must match them byte for byte.
const std::map<std::pair<uint8_t, uint8_t>, size_t> kControlLengths = {
    {{CameraModel::kVersionUnit, 1}, 4},   {{CameraModel::kVersionUnit, 3}, 2},
    {{CameraModel::kVersionUnit, 12}, 3},  {{CameraModel::kEepromUnit, 3}, 2},
    {{CameraModel::kEepromUnit, 4}, 1},    {{CameraModel::kEepromUnit, 10}, 1},
    {{CameraModel::kUpdateUnit, 3}, 32},   {{CameraModel::kUpdateUnit, 4}, 8},
    {{CameraModel::kUpdateUnit, 5}, 1},    {{CameraModel::kRebootUnit, 17}, 1},
};

void Append(std::vector<uint8_t>& out, std::initializer_list<uint8_t> bytes) {
  out.insert(out.end(), bytes);
}

// Appends one 28-byte extension unit descriptor: the header with the unit id, the 16-byte GUID,
// then the fixed 8-byte tail, so 4 + 16 + 8.
void AppendExtensionUnit(std::vector<uint8_t>& out, uint8_t unit, std::array<uint8_t, 16> const& guid) {
  Append(out, {28, 0x24, 0x06, unit});
  out.insert(out.end(), guid.begin(), guid.end());
  // Controls, one input pin from the camera terminal, a 3-byte control bitmap.
  Append(out, {24, 1, 1, 3, 0xff, 0xff, 0xff, 0});
}

}  // namespace

// The restart thread holds a shared_ptr to this camera, so the last reference can be dropped on
// that very thread; a thread cannot join itself, so it is detached there instead.
CameraModel::~CameraModel() {
  if (restart_thread_.joinable()) {
    if (restart_thread_.get_id() == std::this_thread::get_id()) {
      restart_thread_.detach();
    } else {
      restart_thread_.join();
    }
  }
}

// Reboot copies these values into its restart thread, so a later call does not change a restart
// already under way.
void CameraModel::PlacedOnBus(std::weak_ptr<SimUsbBus> bus, std::string node, SimDeviceSpec spec,
                              std::chrono::milliseconds restart_time) {
  std::lock_guard lock(mutex_);
  bus_ = std::move(bus);
  node_ = std::move(node);
  spec_ = std::move(spec);
  restart_time_ = restart_time;
}

// Moves the thread out under the lock and joins it without the lock, because the restart thread
// needs mutex_ to start the new firmware and could otherwise never finish.
void CameraModel::WaitForRestart() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    thread = std::move(restart_thread_);
  }
  if (thread.joinable()) thread.join();
}

// Makes each burnt version the live version control, video at selector 1 and BLE at selector 12,
// then forgets the burn, so a second reboot keeps the same versions; the update state returns to
// idle and TDE mode to off.
void CameraModel::StartNewFirmware() {
  for (auto const& [target, version] : burnt_versions_) {
    controls_[{kVersionUnit, target == AitTarget::kVideo ? uint8_t{1} : uint8_t{12}}] = version;
  }
  burnt_versions_.clear();
  state_ = AitState::kIdle;
  tde_mode_ = 0;
}

// A camera placed on a bus leaves it at once and comes back at the same port
// with the new firmware; the bus is not touched from inside this request.
void CameraModel::Reboot() {
  // Counted even when nothing else happens. Reached from Set with mutex_ held, so without a bus
  // the firmware restarts directly, and with one the restart thread waits for this request to
  // release the lock first.
  ++reboots_;
  if (bus_.expired() || node_.empty()) {
    StartNewFirmware();
    return;
  }
  // A reboot asked for during a restart is accepted but ignored.
  if (restarting_) return;
  if (restart_thread_.joinable()) restart_thread_.join();  // the last restart, finished
  restarting_ = true;
  // Splits the node at its last '.' or '-': node "1-2.3" gives parent "1-2" and port 3; a node
  // "1-2" with no '.' gives parent "usb1" and port 2.
  const auto separator = node_.find_last_of(".-");
  const std::string parent =
      node_.find('.') == std::string::npos ? "usb" + node_.substr(0, separator) : node_.substr(0, separator);
  const auto port = static_cast<uint32_t>(std::stoul(node_.substr(separator + 1)));
  // Unplugs, waits restart_time_ on the simulation clock, switches firmware under the lock and
  // plugs the same model back with the copied spec, with self keeping it alive; if the bus is
  // gone, the firmware is neither switched nor replugged.
  restart_thread_ = std::thread([this, self = shared_from_this(), bus = bus_, node = node_, parent, port,
                                 spec = spec_, delay = restart_time_] {
    if (auto attached = bus.lock()) {
      attached->Unplug(node);
      clock::SleepFor(delay);
      {
        std::lock_guard lock(mutex_);
        StartNewFirmware();
      }
      attached->Plug(parent, port, spec, self);
    }
    // Cleared outside the lock, which is why restarting_ is atomic.
    restarting_ = false;
  });
}

// The EEPROM starts erased to 0xFF, and each version control gets a value whose size matches its
// table length.
CameraModel::CameraModel() : eeprom_(kEepromSize, 0xFF) {
  SetVideoVersion(1, 0, 0);
  SetBleVersion(1, 0);
  SetEepromVersion(1, 0);
}

void CameraModel::SetVideoVersion(uint8_t major, uint8_t minor, uint16_t build) {
  // Minor first, then major, then the build low byte first: version 2.5 build 0x0103 becomes {5,
  // 2, 0x03, 0x01}.
  SetRawControl(kVersionUnit, 1, {minor, major, static_cast<uint8_t>(build), static_cast<uint8_t>(build >> 8)});
}

void CameraModel::SetBleVersion(uint8_t major, uint16_t build) {
  SetRawControl(kVersionUnit, 12, {major, static_cast<uint8_t>(build), static_cast<uint8_t>(build >> 8)});
}

void CameraModel::SetEepromVersion(uint8_t major, uint8_t minor) {
  SetRawControl(kVersionUnit, 3, {minor, major});
}

// No length check: a value of any length changes what GET_LEN reports for a version control, since
// ControlLength reads it back.
void CameraModel::SetRawControl(uint8_t unit, uint8_t selector, std::vector<uint8_t> value) {
  std::lock_guard lock(mutex_);
  controls_[{unit, selector}] = std::move(value);
}

void CameraModel::WriteEeprom(uint16_t address, std::vector<uint8_t> const& bytes) {
  std::lock_guard lock(mutex_);
  // Wraps past the end: three bytes at 0xFFFF land at 0xFFFF, 0x0000 and 0x0001.
  for (size_t i = 0; i < bytes.size(); ++i) eeprom_[(address + i) % kEepromSize] = bytes[i];
}

uint8_t CameraModel::ReadEeprom(uint16_t address) const {
  std::lock_guard lock(mutex_);
  return eeprom_[address];
}

void CameraModel::FailEepromWrites(int count) { FailRequests(UvcRequest::kSetCur, kEepromUnit, 4, count); }

// Only one trigger is armed at a time; a second call replaces the first.
void CameraModel::FailEepromWritesAfter(uint16_t address, int count) {
  std::lock_guard lock(mutex_);
  fail_writes_after_ = {address, count};
}

// Replaces any count already set for that request rather than adding to it; a count of 0 disarms
// it.
void CameraModel::FailRequests(UvcRequest request, uint8_t unit, uint8_t selector, int count) {
  std::lock_guard lock(mutex_);
  failing_requests_[{request, unit, selector}] = count;
}

// Called with mutex_ held. Each hit uses up one failure; at zero the entry stays but no longer
// fails.
bool CameraModel::TakeFailure(UvcRequest request, uint8_t unit, uint8_t selector) {
  auto failure = failing_requests_.find({request, unit, selector});
  if (failure == failing_requests_.end() || failure->second == 0) return false;
  --failure->second;
  return true;
}

void CameraModel::AnswerEmptyStatus(int count) {
  std::lock_guard lock(mutex_);
  empty_status_reads_ = count;
}

void CameraModel::SetBusy(bool busy) {
  std::lock_guard lock(mutex_);
  busy_ = busy;
}

bool CameraModel::TdeMode() const {
  std::lock_guard lock(mutex_);
  return tde_mode_ == kTdeOn;
}

void CameraModel::ScriptBurn(int busy_polls, bool fails) {
  std::lock_guard lock(mutex_);
  busy_polls_ = busy_polls;
  burn_fails_ = fails;
}

void CameraModel::SetVersionAfterBurn(AitTarget target, std::vector<uint8_t> version_control) {
  std::lock_guard lock(mutex_);
  version_after_burn_[target] = std::move(version_control);
}

CameraModel::AitState CameraModel::State() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::vector<uint8_t> CameraModel::ReceivedImage() const {
  std::lock_guard lock(mutex_);
  return received_;
}

int CameraModel::StatusPolls() const {
  std::lock_guard lock(mutex_);
  return status_polls_;
}

int CameraModel::Reboots() const {
  std::lock_guard lock(mutex_);
  return reboots_;
}

std::vector<std::string> CameraModel::Violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

std::optional<platform::UsbDescriptors> CameraModel::Descriptors() const {
  platform::UsbDescriptors descriptors;
  descriptors.device = {18, 1, 0x00, 0x02, 0xEF, 0x02, 0x01, 64,
                        static_cast<uint8_t>(kVexaVendorId), static_cast<uint8_t>(kVexaVendorId >> 8),
                        static_cast<uint8_t>(kCameraPid), static_cast<uint8_t>(kCameraPid >> 8),
                        0x00, 0x01, 1, 2, 3, 1};
  std::vector<uint8_t> config = {9, 2, 0, 0, 2, 1, 0, 0x80, 250};
  Append(config, {8, 11, 0, 2, 14, 3, 0, 0});                  // interface association
  Append(config, {9, 4, kControlInterface, 0, 1, 14, 1, 0, 0});  // VideoControl
  Append(config, {13, 0x24, 0x01, 0x00, 0x01, 0, 0, 0x80, 0x8d, 0x5b, 0x00, 1, 1});
  AppendExtensionUnit(config, kVersionUnit, kVersionGuid);
  AppendExtensionUnit(config, kEepromUnit, kEepromGuid);
  AppendExtensionUnit(config, kUpdateUnit, kUpdateGuid);
  AppendExtensionUnit(config, kRebootUnit, kRebootGuid);
  Append(config, {7, 5, 0x83, 3, 16, 0, 8});                   // interrupt endpoint
  Append(config, {9, 4, 1, 0, 0, 14, 2, 0, 0});                // VideoStreaming
  Append(config, {14, 0x24, 0x01, 0, 0, 0, 0x81, 0, 3, 0, 0, 0, 0, 0});
  // The total length is patched in little-endian after every descriptor is appended, so added
  // descriptors need no manual count.
  config[2] = static_cast<uint8_t>(config.size());
  config[3] = static_cast<uint8_t>(config.size() >> 8);
  descriptors.configurations.push_back(std::move(config));
  return descriptors;
}

TransferStatus CameraModel::Violation(std::string what) {
  violations_.push_back(std::move(what));
  return TransferStatus::kStall;
}

// For the version unit a stored value overrides the table: SetRawControl(4, 1, {1, 2}) makes
// GET_LEN of the video version answer 2 instead of 4, while unknown selectors still stall.
std::optional<size_t> CameraModel::ControlLength(uint8_t unit, uint8_t selector) const {
  auto found = kControlLengths.find({unit, selector});
  if (found == kControlLengths.end()) return std::nullopt;
  // Version answers can be scripted to any length, as a faulty camera's could.
  if (unit == kVersionUnit) {
    auto value = controls_.find({unit, selector});
    if (value != controls_.end()) return value->second.size();
  }
  return found->second;
}

TransferStatus CameraModel::OnUvcRequest(UvcRequest request, uint8_t unit_id, uint8_t selector,
                                         std::vector<uint8_t>* data) {
  std::lock_guard lock(mutex_);
  // Order matters: an unknown control stalls before a scripted failure is used, and a failure is
  // used before the length checks, so a failing request of the wrong length still ends in an
  // error, not a violation.
  auto length = ControlLength(unit_id, selector);
  if (!length) {
    return Violation("unknown control " + std::to_string(unit_id) + "/" + std::to_string(selector));
  }
  if (TakeFailure(request, unit_id, selector)) return TransferStatus::kError;
  // The empty status only changes this GET_LEN's answer; a following GET_CUR is still held to the
  // table length of 1.
  const bool status = unit_id == kUpdateUnit && selector == 5;
  if (status && request == UvcRequest::kGetLen && empty_status_reads_ > 0) {
    // Announces an answer without a byte: there is nothing to read.
    --empty_status_reads_;
    length = 0;
  }
  switch (request) {
    case UvcRequest::kGetLen:
      // The length goes back little-endian in the two bytes the host asked for.
      if (data->size() != 2) return Violation("GET_LEN of " + std::to_string(data->size()) + " bytes");
      (*data)[0] = static_cast<uint8_t>(*length);
      (*data)[1] = static_cast<uint8_t>(*length >> 8);
      return TransferStatus::kOk;
    case UvcRequest::kGetCur:
      if (data->empty()) return Violation("GET_CUR of no bytes");
      if (data->size() != *length) return Violation("GET_CUR of the wrong length");
      return Get(unit_id, selector, data);
    case UvcRequest::kSetCur:
      if (data->size() != *length) return Violation("SET_CUR of the wrong length");
      return Set(unit_id, selector, *data);
    case UvcRequest::kGetInfo:
      if (data->size() != 1) return Violation("GET_INFO of the wrong length");
      (*data)[0] = 0x03;  // GET and SET supported
      return TransferStatus::kOk;
    default:
      return Violation("unexpected request");
  }
}

TransferStatus CameraModel::Get(uint8_t unit, uint8_t selector, std::vector<uint8_t>* data) {
  // Called with mutex_ held and the length already checked. A version read replaces the buffer
  // with the stored value, whose size is that length; EEPROM reads return the address, the byte at
  // the current address, or the TDE mode.
  if (unit == kVersionUnit) {
    *data = controls_[{unit, selector}];
  } else if (unit == kEepromUnit && selector == 3) {
    *data = {static_cast<uint8_t>(eeprom_address_), static_cast<uint8_t>(eeprom_address_ >> 8)};
  } else if (unit == kEepromUnit && selector == 4) {
    (*data)[0] = eeprom_[eeprom_address_];
  } else if (unit == kEepromUnit && selector == 10) {
    (*data)[0] = tde_mode_;
  } else if (unit == kUpdateUnit && selector == 5) {
    (*data)[0] = NextStatus();
  } else {
    return Violation("GET_CUR of a write-only control");
  }
  return TransferStatus::kOk;
}

// busy_ overrides every state. During a burn each poll counts: with ScriptBurn(2, false) polls 1
// and 2 answer busy and poll 3 moves to done, saving the target's scripted version for the next
// reboot.
uint8_t CameraModel::NextStatus() {
  if (busy_) return kStatusBusy;
  switch (state_) {
    case AitState::kReady:
    case AitState::kReceiving:
    case AitState::kDone:
      return kStatusReady;
    case AitState::kFailed:
      return kStatusFailed;
    case AitState::kBurning:
      ++status_polls_;
      if (status_polls_ <= busy_polls_) return kStatusBusy;
      if (burn_fails_) {
        state_ = AitState::kFailed;
        return kStatusFailed;
      }
      state_ = AitState::kDone;
      if (auto version = version_after_burn_.find(target_); version != version_after_burn_.end()) {
        burnt_versions_[target_] = version->second;
      }
      return kStatusReady;
    case AitState::kIdle:
      return kStatusReady;
  }
  return kStatusBusy;
}

// The length check has already made the data one byte for the reboot control, so data[0] is
// present.
TransferStatus CameraModel::Set(uint8_t unit, uint8_t selector, std::vector<uint8_t> const& data) {
  switch (unit) {
    case kEepromUnit:
      return SetEeprom(selector, data);
    case kUpdateUnit:
      return SetUpdate(selector, data);
    case kRebootUnit:
      if (data[0] != 0x01) return Violation("reboot with a value other than 1");
      Reboot();
      return TransferStatus::kOk;
    default:
      return Violation("SET_CUR of a read-only control");
  }
}

// Selector 3 sets the address little-endian; selector 4 writes one byte there without advancing
// the address; the only other selector reaching here is 10, the TDE mode.
TransferStatus CameraModel::SetEeprom(uint8_t selector, std::vector<uint8_t> const& data) {
  if (selector == 3) {
    eeprom_address_ = static_cast<uint16_t>(data[0] | data[1] << 8);
  } else if (selector == 4) {
    eeprom_[eeprom_address_] = data[0];
    // The triggering write itself succeeds, because failures are drawn before Set runs; only the
    // writes after it fail.
    if (fail_writes_after_ && fail_writes_after_->first == eeprom_address_) {
      failing_requests_[{UvcRequest::kSetCur, kEepromUnit, 4}] = fail_writes_after_->second;
      fail_writes_after_.reset();
    }
  } else {
    if (data[0] != 0 && data[0] != kTdeOn) return Violation("TDE mode value " + std::to_string(data[0]));
    tde_mode_ = data[0];
  }
  return TransferStatus::kOk;
}

// Selector 3 carries 32-byte image blocks and selector 4 the 8-byte commands; index 0 of each
// command table is for the video firmware, index 1 for the BLE firmware.
TransferStatus CameraModel::SetUpdate(uint8_t selector, std::vector<uint8_t> const& data) {
  static const std::vector<uint8_t> kInitiate[] = {{0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0},
                                                   {0x01, 0x02, 0x00, 0x00, 0, 0, 0, 0}};
  static const std::vector<uint8_t> kFinalize[] = {{0x01, 0x01, 0x00, 0x00, 0, 0, 0, 0},
                                                   {0x01, 0x03, 0x00, 0x00, 0, 0, 0, 0}};
  if (selector == 3) {
    if (state_ != AitState::kReady && state_ != AitState::kReceiving) {
      return Violation("image block before the initiate command");
    }
    // Blocks are appended in arrival order with no size limit; only the next accepted initiate
    // clears them.
    state_ = AitState::kReceiving;
    received_.insert(received_.end(), data.begin(), data.end());
    return TransferStatus::kOk;
  }
  if (selector != 4) return Violation("SET_CUR of the status control");
  for (int target = 0; target < 2; ++target) {
    if (data == kInitiate[target]) {
      // The state does not change, so blocks that follow stall unless an earlier initiate already
      // left the camera ready or receiving.
      if (busy_) return TransferStatus::kOk;  // taken, not acted on
      // An accepted initiate discards any earlier image and poll count, even in the middle of
      // another transfer.
      state_ = AitState::kReady;
      target_ = target == 0 ? AitTarget::kVideo : AitTarget::kBle;
      received_.clear();
      status_polls_ = 0;
      return TransferStatus::kOk;
    }
    if (data == kFinalize[target]) {
      // Finalize needs at least one block and the same target as the initiate; otherwise it stalls
      // and the state stays.
      if (state_ != AitState::kReceiving || target_ != (target == 0 ? AitTarget::kVideo : AitTarget::kBle)) {
        return Violation("finalize without a received image");
      }
      state_ = AitState::kBurning;
      return TransferStatus::kOk;
    }
  }
  return Violation("unknown AIT command");
}

}  // namespace device::sim
