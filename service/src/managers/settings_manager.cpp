/*
 * Reads and saves the three user settings through the platform layer, logs any note a save
 * returns, and runs a heartbeat thread. The heartbeat loop calls the bound callback without
 * holding the lock, then waits on heartbeat_wake_ for the interval. StopHeartBeat clears beating_,
 * wakes that wait and joins the thread, and the destructor calls it, so the thread never outlives
 * the object.
 */
#include "managers/settings_manager.h"

#include <chrono>

#include "common/clock.h"
#include "common/utils.h"
#include "logging/service_logger.h"
#include "platform/linux/platform_utils.h"

namespace vexa::service {

SettingsManager::~SettingsManager() { StopHeartBeat(); }

int SettingsManager::ReadConfigs(std::map<std::string, std::string>* settings) {
  // A reader that fails gives the empty text, so the map always holds three keys and ReadConfigs
  // cannot fail.
  auto read = [](int (*reader)(std::string&)) {
    std::string value;
    return reader(value) == 0 ? value : std::string();
  };
  std::map<std::string, std::string> values;
  values[platform::kVexaConfigAnalytics] = read(&platform::GetAnalyticOption);
  values[platform::kVexaConfigEula] = read(&platform::GetEulaOption);
  values[platform::kVexaConfigName] = read(&platform::GetRoomName);
  *settings = std::move(values);
  return 0;
}

int SettingsManager::SaveConfigs(std::map<std::string, std::string> settings) {
  const struct {
    const char* key;
    Saver save;
  } savers[] = {
      {platform::kVexaConfigAnalytics, &platform::SaveAnalyticOption},
      {platform::kVexaConfigEula, &platform::SaveEulaOption},
      {platform::kVexaConfigName, &platform::SaveRoomName},
  };
  int result = 0;
  // Keys come in std::map order, so with "Eula" and "name" both failing, the result is the code
  // from "name", the later key.
  for (const auto& [key, value] : settings) {
    for (const auto& saver : savers) {
      if (device::utils::EqualStrings(key, saver.key, true)) {
        if (int code = Save(saver.save, value); code != 0) {
          result = code;
        }
        // Each key is saved at most once, by the first saver it matches; a key that matches none
        // is skipped without a log line.
        break;
      }
    }
  }
  return result;
}

void SettingsManager::ClearInterruptedSaves() {
  std::vector<std::string> failures;
  for (const std::string& path : platform::RemoveInterruptedSettingsWrites(&failures)) {
    Log(kLogInfo, "Removed {0}, left by a settings save that was interrupted.", path);
  }
  for (const std::string& failure : failures) Log(kLogError, "{0}", failure);
}

int SettingsManager::Save(Saver save, const std::string& value) {
  std::string note;
  const int code = save(value, &note);
  if (!note.empty()) {
    // A note that comes with success, such as a settings file that had to be replaced, is logged
    // as a warning; a note that comes with a failure is logged as an error.
    Log(code == 0 ? kLogWarning : kLogError, "{0}", note);
  }
  return code;
}

int SettingsManager::ReadComputerInfo(machine::ComputerInfo& info) { return platform::GetComputerInfo(info); }

int SettingsManager::SetAnalyticOption(const std::string& value) { return Save(&platform::SaveAnalyticOption, value); }
int SettingsManager::ReadAnalyticOption(std::string& value) { return platform::GetAnalyticOption(value); }
int SettingsManager::SetEulaOption(const std::string& value) { return Save(&platform::SaveEulaOption, value); }
int SettingsManager::ReadEulaOption(std::string& value) { return platform::GetEulaOption(value); }
int SettingsManager::SetRoomName(const std::string& value) { return Save(&platform::SaveRoomName, value); }
int SettingsManager::ReadRoomName(std::string& value) { return platform::GetRoomName(value); }

void SettingsManager::BindHeartBeated(std::function<void()> callback) {
  if (callback) {
    heartbeat_callback_ = std::move(callback);
  }
}

void SettingsManager::StartHeartBeat(unsigned int seconds) {
  std::lock_guard lock(heartbeat_mutex_);
  if (heartbeat_thread_.joinable()) {
    return;
  }
  // Turning 0 into 1 keeps the loop from calling the callback back to back with no pause.
  interval_ = seconds == 0 ? 1 : seconds;
  beating_ = true;
  heartbeat_thread_ = std::thread(&SettingsManager::HeartBeatLoop, this);
}

void SettingsManager::HeartBeatLoop() {
  std::unique_lock lock(heartbeat_mutex_);
  while (beating_) {
    // The lock is released for the callback, so StopHeartBeat can clear beating_ meanwhile; the
    // wait's predicate then sees it and the loop ends without waiting.
    lock.unlock();
    if (heartbeat_callback_) {
      heartbeat_callback_();
    }
    lock.lock();
    // A timed wait rather than a sleep, so that stopping needs no interval to pass.
    device::clock::WaitFor(heartbeat_wake_, lock, std::chrono::seconds(interval_), [this] { return !beating_; });
  }
}

void SettingsManager::StopHeartBeat() {
  std::thread beating;
  {
    std::lock_guard lock(heartbeat_mutex_);
    beating_ = false;
    beating.swap(heartbeat_thread_);
  }
  heartbeat_wake_.notify_all();
  Log(kLogDebug, "SettingsManager::StopHeartBeat - Will join heartbeat thread");
  if (beating.joinable()) {
    beating.join();
  }
  Log(kLogDebug, "SettingsManager::StopHeartBeat - heartbeat thread joined");
}

}  // namespace vexa::service
