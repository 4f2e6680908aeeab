#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/device_types.h"
#include "download/http_downloader.h"

namespace vexa::service {

// Remote paths of the newest firmware, per product kind, under the update
// server's base address.
inline constexpr char kMervaneVersionFile[] = "/vantrel/vc/fw/mervane/latest/any/versions.bin";
inline constexpr char kMervaneVersionSigFile[] = "/vantrel/vc/fw/mervane/latest/any/versions.bin.sig";
inline constexpr char kMervanePayloadFile[] = "/vantrel/vc/fw/mervane/latest/any/firmware.bin";
inline constexpr char kMervanePayloadSigFile[] = "/vantrel/vc/fw/mervane/latest/any/firmware.bin.sig";
inline constexpr char kTundrilVersionFile[] = "/vantrel/vc/fw/tundril/latest/any/versions.bin";
inline constexpr char kTundrilVersionSigFile[] = "/vantrel/vc/fw/tundril/latest/any/versions.bin.sig";
inline constexpr char kTundrilPayloadFile[] = "/vantrel/vc/fw/tundril/latest/any/firmware.bin";
inline constexpr char kTundrilPayloadSigFile[] = "/vantrel/vc/fw/tundril/latest/any/firmware.bin.sig";

// The vendor's update server; the test configuration's "server" replaces it.
inline constexpr char kDefaultServer[] = "http://updates.vexatovren.com";

// Bounds of the download manager's transfers.
struct TransferLimits {
  // The version file and the signatures: a few hundred bytes. The version
  // file is fetched while a request waits for its answer (and with the
  // device manager's product lock held), so their whole transfer is bounded.
  HttpDownloader::Limits small_file{.total_seconds = 30};
  // Packages: tens of megabytes, which may take long on a slow link, so they
  // are held to the minimum speed only.
  HttpDownloader::Limits package{};
};

// Fetches the version file and the firmware package that a firmware update
// needs from the update server, proves each genuine by the RSA signature
// published beside it, unpacks the package and hands back local paths.
//
// Everything downloaded or unpacked stays on disk, for the device controller
// to use, until CleanDownloadedFiles. Downloads may run on several threads at
// once: each uses fresh local names, and only the record of downloaded paths
// is shared. Nothing is downloaded unless the download folder is private to
// this user, and is neither the configuration folder nor the log folder nor
// holds one of them.
class DownloadManager {
 public:
  DownloadManager();
  // Other bounds of the transfers, for tests that cannot wait minutes.
  explicit DownloadManager(TransferLimits limits);
  // Leaves the downloaded files on disk; CleanDownloadedFiles removes them.
  virtual ~DownloadManager();
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // The device controller's version-file callback: the verified version file
  // of the newest package for a product kind.
  int DownloadLatestFirmwareVersionFile(device::ConferenceDeviceType type, std::string* path);
  // The device controller's payload callback: the folder of the verified and
  // unpacked newest package for a product kind.
  int DownloadLatestFirmwarePayload(device::ConferenceDeviceType type, std::string* folder);

  // Downloads a remote file (with the bounds of a package) and its signature
  // and checks the signature with the production key, then with the test
  // key. `*path` gets the verified file. The signature file is removed after
  // the check, and a file that fails it is removed at once.
  int DownloadAndValidate(const std::string& remote_path, const std::string& remote_sig_path,
                          std::string* path);
  // DownloadAndValidate, then unpacks the package; `*folder` gets the folder.
  int DownloadZipFirmware(const std::string& remote_path, const std::string& remote_sig_path,
                          std::string* folder);
  // One transfer (with the bounds of a package) into a new local file,
  // recorded on success.
  int DownloadFromURL(const std::string& url, const std::string& path);
  // Unpacks a package into its "-unzipped" folder.
  int UnzipFile(const std::string& package, std::string* folder);
  // DownloadFromURL then UnzipFile.
  int DownloadZipFromURL(const std::string& url, const std::string& path, std::string* folder);

  bool ValidateSignature(const std::string& data_path, const std::string& sig_path, bool test_key) const;
  bool ValidateSignature(const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& signature,
                         bool test_key) const;

  // Deletes every recorded file and folder, as platform::TreeRemoval removes.
  void CleanDownloadedFiles();
  // Deletes what earlier runs left in the download folder (a run that was
  // killed never cleaned up), when the folder is used (see
  // platform::DownloadFolderUse), as platform::TreeRemoval removes, and logs
  // how many entries went, each that could not and each kept; a folder that
  // is not used is left alone, and logged.
  void CleanDownloadFolder();
  // With false, the TLS peer certificate of the server is not checked.
  void SetSecure(bool secure);

 private:
  // DownloadAndValidate with the given bounds for the file; the signature
  // has those of a small file.
  int FetchVerified(const std::string& remote_path, const std::string& remote_sig_path,
                    const HttpDownloader::Limits& file_limits, std::string* path);
  // A fresh local path, or empty (logged) when the download folder is not
  // used.
  static std::string LocalPath();
  int Transfer(const std::string& url, const std::string& path, const HttpDownloader::Limits& limits);
  // UnzipFile, recording the folder; `*folder` is written only on success.
  int UnzipAndRecord(const std::string& package, std::string* folder);
  void Record(const std::string& path);
  // Deletes a recorded file before the clean-up would.
  void Discard(const std::string& path);

  const TransferLimits limits_;
  std::atomic<bool> secure_{true};
  std::vector<std::string> downloaded_paths_;
  std::mutex list_mutex_;
};

}  // namespace vexa::service
