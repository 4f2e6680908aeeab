#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/virtual_clock.h"
#include "composite_devices/composite_device.h"
#include "managers/vexa_device_manager.h"

namespace device {

// Lists a product in a device manager the way hot-plug handling does, for
// products that no device on the bus builds.
class VexaDeviceManagerTestPeer {
 public:
  static void List(VexaDeviceManager& manager, std::shared_ptr<CompositeDevice> const& product) {
    manager.ProccessAddedSystem(product);
  }
};

namespace testing {

// A product without devices whose update the test holds and ends as it
// likes: whether it sends its own finish report, with which result, and when
// it returns. It also notes when polling asks it for its topology.
class StandInProduct : public CompositeDevice {
 public:
  explicit StandInProduct(std::string const& uuid, std::shared_ptr<VirtualClock> clock)
      : CompositeDevice(ConferenceDeviceType::kCaldorCamera), clock_(std::move(clock)) {
    SetUUID(uuid);
    release_ = released_.get_future().share();
  }

  int InitDevices(std::string const& uuid, std::vector<DeviceInfo> const&) override {
    SetUUID(uuid);
    return 0;
  }
  int GetSystemInfo(SystemInfo* info) override {
    info->type = GetConferenceDeviceType();
    info->uuid = GetUUID();
    return 0;
  }
  int GetAvailSystemFirmwareInfo(std::string const&, AvailSystemFirmwareInfo*) override { return 0; }
  int SnapshotDiff(SystemInfo*, SystemInfo*, SystemInfo*) override {
    std::lock_guard lock(mutex_);
    polled_at_.push_back(clock_->Elapsed());
    return 30001;
  }
  void StartHidMonitor() override {}
  void StopHidMonitor() override {}
  bool AddVideoDevices(DeviceInfo const&) override { return false; }
  bool AddAudioDevices(DeviceInfo const&) override { return false; }
  int SetLastUpdateTime(uint64_t const&, uint8_t const& status) override {
    last_update_status_ = status;
    return record_result_;
  }
  int GetLastUpdateTime(uint64_t&, uint8_t&) override { return 30001; }
  int PrepareForUpdate() override { return 0; }
  int CheckUpdate(bool* needed) override {
    *needed = true;
    return 0;
  }
  void UpdateProgress(DeviceType, DeviceInfo const&, int) override {}
  int GetDeviceConfig(Configuration*) override { return 30001; }
  int SetDeviceConfig(Configuration const&) override { return 30001; }
  int GetBleAddress(DeviceType, std::string*) override { return 30001; }
  int GetSerialNumber(DeviceType, std::string*) override { return 30001; }
  int GetCurrentPackageVersion(std::string* version) override {
    *version = "1.0";
    return 0;
  }
  int SetBrisemoInfo(bool) override { return 30001; }

  int PerformUpdate() override {
    ++updates_;
    entered_.set_value();
    release_.wait();
    if (sends_finish_) CleanUpUpdate(result_);
    return result_;
  }

  // Before the update: its result, and whether the product reports its end.
  void EndUpdateWith(int result, bool sends_finish) {
    result_ = result;
    sends_finish_ = sends_finish;
  }
  // Before the update: what storing its outcome answers.
  void AnswerRecordWith(int result) { record_result_ = result; }
  // Lets the update run to its end, now or as soon as it starts.
  void Release() { released_.set_value(); }
  void AwaitUpdateRunning() { entered_.get_future().wait(); }
  int Updates() const { return updates_; }
  // The status the manager stored after the update; -1 before.
  int LastUpdateStatus() const { return last_update_status_; }
  std::vector<std::chrono::nanoseconds> PolledAt() const {
    std::lock_guard lock(mutex_);
    return polled_at_;
  }

 private:
  std::shared_ptr<VirtualClock> clock_;
  std::promise<void> entered_;
  std::promise<void> released_;
  std::shared_future<void> release_;
  int result_ = 0;
  bool sends_finish_ = true;
  std::atomic<int> record_result_{0};
  std::atomic<int> updates_{0};
  std::atomic<int> last_update_status_{-1};
  mutable std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> polled_at_;
};

}  // namespace testing
}  // namespace device
