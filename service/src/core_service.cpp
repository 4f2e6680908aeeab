/*
 * Runs the device service's lifecycle around five owned managers: the message queue, protocol
 * messages, devices, settings and downloads. Start reports the configuration folder's state and
 * clears leftovers under per-folder file locks. It then connects the queue, starts the heartbeat
 * and publishes a connection event. Last, it hands the device manager callbacks into the download
 * manager and into this object's handlers, and starts it. running_ and the two locks are shared
 * with Stop and the destructor; Stop undoes the start in a fixed order.
 */
#include "core_service.h"

#include <utility>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/vexa_core_error.h"
#include "logging/service_logger.h"
#include "managers/download_manager.h"
#include "managers/settings_manager.h"
#include "managers/vexa_device_manager.h"
#include "mq/message_q_manager.h"
#include "platform/linux/file_lock.h"
#include "platform/linux/platform_utils.h"
#include "proto/proto_manager.h"

namespace vexa::service {

MqAddresses MqAddresses::FromConfiguration() {
  // Each key falls back to its built-in address on its own, so a test configuration may override
  // just one of the two addresses.
  return {platform::FindTestConfig(kZmqConnectAddressKey).value_or(kVexaZmqConnectAddress),
          platform::FindTestConfig(kZmqBindAddressKey).value_or(kVexaZmqBindAddress)};
}

CoreService::CoreService()
    : mq_manager_(std::make_unique<MessageQManager>()),
      proto_manager_(std::make_unique<ProtoManager>()),
      device_manager_(std::make_unique<device::VexaDeviceManager>()),
      settings_manager_(std::make_unique<SettingsManager>()),
      download_manager_(std::make_unique<DownloadManager>()),
      addresses_(MqAddresses::FromConfiguration()) {}

// Unlike the default constructor, this one reads no addresses from the configuration and hands the
// given USB backend to the device manager.
CoreService::CoreService(std::shared_ptr<device::platform::UsbBackend> backend, MqAddresses addresses)
    : mq_manager_(std::make_unique<MessageQManager>()),
      proto_manager_(std::make_unique<ProtoManager>()),
      device_manager_(std::make_unique<device::VexaDeviceManager>(std::move(backend))),
      settings_manager_(std::make_unique<SettingsManager>()),
      download_manager_(std::make_unique<DownloadManager>()),
      addresses_(std::move(addresses)) {}

CoreService::~CoreService() {
  // The program stops the service itself; this covers an owner that did not.
  if (running_) Stop();
}

void CoreService::SetTerminateSignal(std::function<void()> signal) {
  // An empty function is ignored, so any signal set earlier stays in place.
  if (signal) terminate_signal_ = std::move(signal);
}

void CoreService::Start() {
  if (running_) return;
  // running_ is set before any step can fail, so the destructor still calls Stop after a start
  // that only logged errors.
  running_ = true;
  device_manager_->SetLoggerCallback(&LogMessage);
  std::string version;
  platform::GetAppVersion(version);
  Log(kLogInfo, "Service started. Version {0}", version);
  const bool config_used = ReportConfiguration();
  // Before the link starts and before the device manager can ask for a
  // download: this service is not saving or downloading meanwhile.
  ClearLeftovers(config_used);

  // When the queue cannot start, the heartbeat and the connection event are skipped, but downloads
  // and devices are still started.
  if (StartMqManager() != 0) {
    Log(kLogError, "Failed to start mq client.");
  } else {
    StartSettingsManager();
    std::string event;
    // A connection event that fails to encode is not published, and nothing is logged for it.
    if (proto_manager_->GenerateClientConnectionEvent({}, event) == 0) {
      device::clock::SleepFor(kConnectionEventDelay);
      mq_manager_->PublishMessage(event);
    }
  }
  StartDownloadManager();
  StartDeviceManager();
}

int CoreService::StartMqManager() {
  const int connected = mq_manager_->Connect(addresses_.connect);
  // The receive callback is bound even when Connect fails; a connect failure then returns its code
  // without binding the publisher.
  mq_manager_->BindReceiveMsgCallback([this](const std::string& bytes) { OnMessageReceived(bytes); });
  if (connected != 0) return connected;
  return mq_manager_->BindPublisher(addresses_.bind);
}

void CoreService::StartSettingsManager() {
  settings_manager_->BindHeartBeated([this] { OnHeartBeated(); });
  settings_manager_->StartHeartBeat(kHeartBeatSeconds);
}

void CoreService::StartDownloadManager() {
  DownloadManager& downloads = *download_manager_;
  // These lambdas hold a reference to the download manager owned through download_manager_, so
  // they are valid only while this CoreService is alive.
  device_manager_->BindRequestVersionFile([&downloads](device::ConferenceDeviceType type, std::string* path) {
    return downloads.DownloadLatestFirmwareVersionFile(type, path);
  });
  device_manager_->BindRequestFirmwarePayload([&downloads](device::ConferenceDeviceType type, std::string* folder) {
    return downloads.DownloadLatestFirmwarePayload(type, folder);
  });
}

void CoreService::StartDeviceManager() {
  using namespace std::placeholders;
  device::VexaDeviceManager& devices = *device_manager_;
  devices.BindCompositeDeviceAdded(std::bind(&CoreService::OnCompositeDeviceAdded, this, _1, _2));
  devices.BindCompositeDeviceRemoved(std::bind(&CoreService::OnCompositeDeviceRemoved, this, _1));
  devices.BindUsbDeviceAdded(std::bind(&CoreService::OnUsbDeviceAdded, this, _1, _2));
  devices.BindUsbDeviceRemoved(std::bind(&CoreService::OnUsbDeviceRemoved, this, _1));
  devices.BindUsbPropertyAdded(std::bind(&CoreService::OnUsbPropertyAdded, this, _1, _2, _3));
  devices.BindUsbPropertyRemoved(std::bind(&CoreService::OnUsbPropertyRemoved, this, _1, _2, _3));
  devices.BindFirmwareUpdateStarted(std::bind(&CoreService::OnFirmwareUpdateStarted, this, _1, _2, _3));
  devices.BindFirmwareUpdateFinished(std::bind(&CoreService::OnFirmwareUpdateFinished, this, _1, _2, _3));
  devices.BindFirmwareUpdateProgress(std::bind(&CoreService::OnFirmwareUpdateDidProgress, this, _1));
  devices.BindConfigurationChanged(std::bind(&CoreService::OnProductConfigChanged, this, _1, _2, _3));
  devices.BindDeviceStateChanged([this](const std::string& uuid, device::DeviceState state) {
    OnDeviceStateChanged(uuid, state);
  });
  // Start comes after every Bind call, so no device event can arrive before its handler is set.
  devices.Start();
}

void CoreService::Stop() {
  // Clearing running_ first keeps the destructor from calling Stop again. Each manager is stopped
  // whether or not Start ever reached it.
  running_ = false;
  Log(kLogDebug, "Stopping service.");
  settings_manager_->StopHeartBeat();
  mq_manager_->Disconnect();
  device_manager_->Stop();
  download_manager_->CleanDownloadedFiles();
  Log(kLogInfo, "Service stopped.");
}

std::unique_ptr<platform::FileLock> CoreService::KeepFolder(LockFileGetter lock_file, const char* leftovers,
                                                            const std::function<void()>& clear) {
  const std::string kept = fmt::format("What earlier runs left {0} is not cleared.", leftovers);
  std::string failure;
  // On failure, the getter returns an empty path and puts its reason into `failure`.
  const std::string path = lock_file(&failure);
  if (path.empty()) {
    Log(kLogError, "{0}. {1}", failure, kept);
    return nullptr;
  }
  auto lock = std::make_unique<platform::FileLock>(path);
  // A non-empty Replaced() tells what stood at the lock path before this lock made its own file
  // there.
  if (!lock->Replaced().empty()) {
    Log(kLogWarning, "The lock file {0} was {1}; it is replaced by a new file of this user's.", path,
        lock->Replaced());
  }
  switch (lock->State()) {
    case platform::FileLock::LockState::kExclusive:
      // Holding the lock alone means no other service of this user holds it, so the leftovers are
      // cleared. The lock is then shared, so a later service sees this one running and does not
      // clear.
      clear();
      lock->Share();
      if (lock->State() == platform::FileLock::LockState::kShared) return lock;
      Log(kLogError,
          "Cannot keep a share of the lock file {0}: {1}. A VexaTovrenService that starts later may clear what this "
          "one leaves {2}.",
          path, lock->Failure(), leftovers);
      // The clear has already happened here, but no lock is kept to mark this service as running.
      return nullptr;
    case platform::FileLock::LockState::kShared:
      Log(kLogWarning, "Another VexaTovrenService of this user is running: it holds the lock file {0}. {1}", path,
          kept);
      // The share is kept, so this service also counts as running for any later one, but nothing
      // is cleared.
      return lock;
    case platform::FileLock::LockState::kFailed:
      Log(kLogError, "Cannot take the lock file {0}: {1}. {2}", path, lock->Failure(), kept);
      return nullptr;
  }
  // Reached only for a state outside the three cases; it returns null, as a failure does.
  return nullptr;
}

bool CoreService::ReportConfiguration() {
  // Said once: the configuration is read anew at each use.
  const std::string refusal = platform::ConfigFolderRefusal();
  if (!refusal.empty()) {
    Log(kLogError, "{0}. The test configuration's built-in defaults are used, and the settings are neither read nor "
        "saved.", refusal);
  }
  for (const std::string& line : platform::ConfigFileRefusals()) Log(kLogError, "{0}", line);
  for (const std::string& line : platform::FoldersSharedWithTheConfiguration()) Log(kLogWarning, "{0}", line);
  // True only when the configuration folder is usable; ClearLeftovers then takes the settings
  // lock.
  return refusal.empty();
}

void CoreService::ClearLeftovers(bool config_used) {
  // One folder after the other, each lock shared before the next is tried:
  // a service that waits for a share then holds no lock alone, so two
  // starting services never wait for each other. A folder that is not used
  // has been said so, once, and no lock is taken there.
  if (config_used) {
    settings_lock_ = KeepFolder(&platform::GetSettingsLockFile, "beside the settings file",
                                [this] { settings_manager_->ClearInterruptedSaves(); });
  }
  std::string failure;
  // Any outcome other than kUsed returns before the downloads lock is taken, leaving
  // downloads_lock_ empty.
  switch (platform::PrepareDownloadFolder(&failure)) {
    case platform::DownloadFolderUse::kUsed:
      break;
    case platform::DownloadFolderUse::kNotPrivate:
      Log(kLogError,
          "Download folder {0} is not private to this user ({1}): nothing is downloaded, and what earlier runs left "
          "there is not cleared.",
          platform::GetDownloadFolder(), failure);
      return;
    case platform::DownloadFolderUse::kHoldsAnotherRole:
      Log(kLogError, "Download folder {0} {1}: nothing is downloaded, and what is there is not cleared.",
          platform::GetDownloadFolder(), failure);
      return;
    case platform::DownloadFolderUse::kNoDescriptorLeft:
      Log(kLogError,
          "Download folder {0} cannot be opened, as no descriptor is left ({1}): nothing is downloaded, and what "
          "earlier runs left there is not cleared.",
          platform::GetDownloadFolder(), failure);
      return;
  }
  downloads_lock_ = KeepFolder(&platform::GetDownloadsLockFile, "in the download folder",
                               [this] { download_manager_->CleanDownloadFolder(); });
}

void CoreService::LogFailure(const char* what, int code) {
  vexa::error::Info info;
  // The result is ignored. An unknown code is therefore logged with the kUnknownCoreError row's
  // code, 99999, and its message, not with the code passed in.
  VexaCoreError::GetError(code, &info);
  Log(kLogError, "{0}. Error {1} : {2}", what, info.code, info.message);
}

}  // namespace vexa::service
