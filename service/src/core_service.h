#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/device_types.h"
#include "transport.pb.h"

namespace device {
class VexaDeviceManager;
namespace platform {
class UsbBackend;
}
}  // namespace device

namespace vexa::service {

namespace platform {
class FileLock;
}
class MessageQManager;
class ProtoManager;
class SettingsManager;
class DownloadManager;

inline constexpr char kVexaZmqConnectAddress[] = "tcp://localhost:6110";
inline constexpr char kVexaZmqBindAddress[] = "tcp://127.0.0.1:5835";
// Keys of the test configuration that move the two links elsewhere, so that
// tests can run the service on free ports. The constants above are the defaults.
inline constexpr char kZmqConnectAddressKey[] = "mq_connect_address";
inline constexpr char kZmqBindAddressKey[] = "mq_bind_address";
inline constexpr unsigned int kHeartBeatSeconds = 10;
inline constexpr auto kConnectionEventDelay = std::chrono::milliseconds(500);

// Where the service's links meet the proxy.
struct MqAddresses {
  std::string connect;  // the proxy's publisher, which our subscriber connects to
  std::string bind;     // our publisher, which the proxy's subscriber connects to

  // The fixed addresses, unless the test configuration names others.
  static MqAddresses FromConfiguration();
};

// The device service: owns the message-queue link, the message converter, the
// device manager, the settings and the download manager, and ties them
// together. Requests arrive on the link's listener thread and are answered one
// at a time; device events arrive on the device manager's threads and the
// heartbeat on its own; all of them publish through the link.
class CoreService {
 public:
  // The process's USB backend and the configured addresses.
  CoreService();
  // The given USB backend (a simulated bus in tests) and addresses.
  CoreService(std::shared_ptr<device::platform::UsbBackend> backend, MqAddresses addresses);
  virtual ~CoreService();
  CoreService(const CoreService&) = delete;
  CoreService& operator=(const CoreService&) = delete;

  void Start();
  void Stop();
  // Run (on the listener thread) when a kill request is accepted; it must
  // only hand the termination to the main thread. Empty functions are ignored.
  void SetTerminateSignal(std::function<void()> signal);

  int StartMqManager();
  void StartSettingsManager();
  void StartDownloadManager();
  void StartDeviceManager();

  // --- Requests (listener thread) ---
  void OnMessageReceived(const std::string& bytes);
  using Message = vexa::proto::VexaTovrenMessage;
  int ProcessGetAllProductsRequest(const Message& request);
  int ProcessGetProductByIdRequest(const Message& request);
  int ProcessGetBrontelConfigRequest(const Message& request);
  int ProcessSetBrontelConfigRequest(const Message& request);
  int ProcessGetHostInfoRequest(const Message& request);
  int ProcessGetFirmwareUpdateProgressRequest(const Message& request);
  int ProcessGetLatestFirmwareByProductId(const Message& request);
  int ProcessUpdateAllFirmware(const Message& request);
  int ProcessUpdateFirmwareByProductId(const Message& request);
  int ProcessGetProductConfigRequest(const Message& request);
  int ProcessSetProductConfigRequest(const Message& request);
  int ProcessClearProductConfigRequest(const Message& request);
  int ProcessTerminateRequest(const Message& request);

  // --- Device events (device manager's threads) and the heartbeat ---
  void OnCompositeDeviceAdded(int error, const device::SystemInfo& info);
  void OnCompositeDeviceRemoved(const std::string& uuid);
  void OnUsbDeviceAdded(int error, const device::SystemInfo& info);
  void OnUsbDeviceRemoved(const device::SystemInfo& info);
  void OnUsbPropertyAdded(const std::string& productUuid, const std::string& hubUuid,
                          const device::SystemInfo& info);
  void OnUsbPropertyRemoved(const std::string& productUuid, const std::string& hubUuid,
                            const device::SystemInfo& info);
  void OnFirmwareUpdateStarted(const std::string& uuid, const std::string& currentPackage,
                               const std::string& targetPackage);
  void OnFirmwareUpdateFinished(const std::string& uuid, const std::string& version, int error);
  void OnFirmwareUpdateDidProgress(const device::CompFirmwareUpdateState& state);
  void OnProductConfigChanged(const std::string& uuid, const device::Configuration& expected,
                              const device::Configuration& actual);
  void OnDeviceStateChanged(const std::string& uuid, const device::DeviceState& state);
  void OnHeartBeated();

 private:
  // The end of every request handler: publishes a built response, or logs
  // why it could not be built.
  int Answer(int build_result, const std::string& response, const char* processed, const char* failure);
  // The end of most event handlers: dump and publish, or log the failure.
  void DumpAndPublish(int build_result, const std::string& event, const char* failure);
  static void LogFailure(const char* what, int code);
  using LockFileGetter = std::string (*)(std::string* failure);
  // Takes a share of the lock file that `lock_file` names, for the life of
  // this service, running `clear` first when no other service holds any part
  // of it; the lock, or none when it cannot be taken or kept, with a log
  // line that says why and that what earlier runs left `leftovers` is not
  // cleared, or that what this one leaves there may be.
  static std::unique_ptr<platform::FileLock> KeepFolder(LockFileGetter lock_file, const char* leftovers,
                                                        const std::function<void()>& clear);
  // Logs, once, what of the configuration is not used and why, and each
  // folder that is also the configuration folder; whether the configuration
  // folder is used.
  static bool ReportConfiguration();
  // Removes what earlier runs left (interrupted settings saves, downloads)
  // from each folder that no other running service uses; the configuration
  // folder's only when `config_used`, the download folder's only when it is
  // used (see platform::DownloadFolderUse).
  void ClearLeftovers(bool config_used);

  bool running_ = false;
  // Held from the start to the end of this object, each beside the files it
  // guards. A service that finds another holding one leaves its files at
  // start: they may be that one's, in use. The settings' lock guards the
  // temporary files of settings saves; the downloads' lock, the download
  // folder.
  std::unique_ptr<platform::FileLock> settings_lock_;
  std::unique_ptr<platform::FileLock> downloads_lock_;
  std::unique_ptr<MessageQManager> mq_manager_;
  std::unique_ptr<ProtoManager> proto_manager_;
  std::unique_ptr<device::VexaDeviceManager> device_manager_;
  std::unique_ptr<SettingsManager> settings_manager_;
  std::unique_ptr<DownloadManager> download_manager_;
  std::function<void()> terminate_signal_;
  MqAddresses addresses_;
};

}  // namespace vexa::service
