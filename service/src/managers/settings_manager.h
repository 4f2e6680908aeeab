#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/computer_info.h"

namespace vexa::service {

// The user settings ("Analytics", "Eula", "Name") as one map of texts, the host
// facts, and the service's heartbeat: a thread that calls a bound callback at
// once and then once per interval.
class SettingsManager {
 public:
  SettingsManager() = default;
  virtual ~SettingsManager();
  SettingsManager(const SettingsManager&) = delete;
  SettingsManager& operator=(const SettingsManager&) = delete;

  // Replaces `*settings` with the three settings; one that cannot be read is
  // the empty text. Always 0.
  int ReadConfigs(std::map<std::string, std::string>* settings);
  // Saves every entry whose key names a setting (ignoring ASCII case); others
  // are skipped. 0, or the code of the last save that failed. A failure, and a
  // settings file that had to be replaced, are logged.
  int SaveConfigs(std::map<std::string, std::string> settings);
  // Removes what interrupted saves left beside the settings file, and logs it.
  // Only while nothing saves, as at start.
  void ClearInterruptedSaves();
  int ReadComputerInfo(machine::ComputerInfo& info);

  int SetAnalyticOption(const std::string& value);
  int ReadAnalyticOption(std::string& value);
  int SetEulaOption(const std::string& value);
  int ReadEulaOption(std::string& value);
  int SetRoomName(const std::string& value);
  int ReadRoomName(std::string& value);

  // Stores `callback` when it is not empty. Bind before starting the beat.
  void BindHeartBeated(std::function<void()> callback);
  // Beats at once and then every `seconds` (0 counts as 1). Does nothing while
  // the heartbeat already runs.
  void StartHeartBeat(unsigned int seconds);
  // Ends the heartbeat without waiting for the interval to run out, and joins
  // its thread.
  void StopHeartBeat();

 private:
  using Saver = int (*)(const std::string& value, std::string* note);

  // Saves one setting and logs what the save had to say.
  static int Save(Saver save, const std::string& value);
  void HeartBeatLoop();

  std::atomic<bool> beating_{false};
  std::thread heartbeat_thread_;
  std::function<void()> heartbeat_callback_;
  unsigned int interval_ = 1;
  std::mutex heartbeat_mutex_;
  std::condition_variable heartbeat_wake_;
};

}  // namespace vexa::service
