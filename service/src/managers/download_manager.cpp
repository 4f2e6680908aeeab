/*
 * Maps each product kind to the four remote files of its newest firmware, fetches them from the
 * update server (or the one the test configuration names), proves each file genuine by its
 * signature and unpacks packages. Every transfer and unpack that succeeds is added to
 * downloaded_paths_ under list_mutex_, so CleanDownloadedFiles can delete it later; Discard
 * deletes a file early and drops it from that record. A verified fetch always takes the file
 * first, then its signature, then checks it, deletes the signature, and deletes the file too when
 * the check fails. CleanDownloadFolder is separate: it clears what earlier runs left in the
 * download folder.
 */
#include "managers/download_manager.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/vexa_core_error.h"
#include "composite_devices/product_codes.h"
#include "download/download_removal.h"
#include "download/signature_verifier.h"
#include "download/signing_keys.h"
#include "download/zip_extractor.h"
#include "logging/service_logger.h"
#include "platform/linux/platform_utils.h"

namespace vexa::service {

namespace {

// The four remote paths of one product kind; they point at the header's static arrays, so the
// pointers stay valid for the whole run.
struct RemoteFiles {
  const char* version_file;
  const char* version_sig_file;
  const char* payload_file;
  const char* payload_sig_file;
};

constexpr RemoteFiles kMervaneFiles{kMervaneVersionFile, kMervaneVersionSigFile, kMervanePayloadFile,
                                    kMervanePayloadSigFile};
constexpr RemoteFiles kTundrilFiles{kTundrilVersionFile, kTundrilVersionSigFile, kTundrilPayloadFile,
                                    kTundrilPayloadSigFile};

// Only kCaldor and kCaldorCamera have files; any other type gives null, which both callbacks turn
// into kUnsupportedProduct before anything is fetched.
const RemoteFiles* FilesOf(device::ConferenceDeviceType type) {
  switch (type) {
    case device::ConferenceDeviceType::kCaldor:
      return &kMervaneFiles;
    case device::ConferenceDeviceType::kCaldorCamera:
      return &kTundrilFiles;
    default:
      return nullptr;
  }
}

// Read again on each fetch, so a changed test configuration applies to the next download. The
// remote paths start with "/" and are appended as they are, so the server value must carry no
// trailing slash.
std::string ServerAddress() {
  std::string server = platform::GetTestConfig(platform::kVexaTestConfigServer);
  return server.empty() ? kDefaultServer : server;
}

}  // namespace

DownloadManager::DownloadManager() : DownloadManager(TransferLimits{}) {}

DownloadManager::DownloadManager(TransferLimits limits) : limits_(limits) {}

DownloadManager::~DownloadManager() = default;

// Goes through FetchVerified rather than DownloadAndValidate so that the version file gets the
// small-file bound instead of the package bound.
int DownloadManager::DownloadLatestFirmwareVersionFile(device::ConferenceDeviceType type, std::string* path) {
  const RemoteFiles* files = FilesOf(type);
  if (files == nullptr) return device::code::kUnsupportedProduct;
  return FetchVerified(files->version_file, files->version_sig_file, limits_.small_file, path);
}

int DownloadManager::DownloadLatestFirmwarePayload(device::ConferenceDeviceType type, std::string* folder) {
  const RemoteFiles* files = FilesOf(type);
  if (files == nullptr) return device::code::kUnsupportedProduct;
  return DownloadZipFirmware(files->payload_file, files->payload_sig_file, folder);
}

int DownloadManager::DownloadAndValidate(const std::string& remote_path, const std::string& remote_sig_path,
                                         std::string* path) {
  return FetchVerified(remote_path, remote_sig_path, limits_.package, path);
}

int DownloadManager::FetchVerified(const std::string& remote_path, const std::string& remote_sig_path,
                                   const HttpDownloader::Limits& file_limits, std::string* path) {
  // Rejected before any local path is made, so nothing is recorded or left on disk.
  if (remote_path.empty() || remote_sig_path.empty()) return kDownloadInvalidFilePath;
  const std::string server = ServerAddress();

  // A transfer into the empty path that LocalPath gives for a folder that is
  // not ours fails before it fetches anything.
  const std::string local = LocalPath();
  // Transfer records only on success, so a failed data transfer leaves nothing that must be
  // discarded here.
  if (const int rc = Transfer(server + remote_path, local, file_limits); rc != 0) return rc;
  const std::string local_sig = LocalPath();
  // The data file is already recorded, so it is discarded at once rather than left unverified
  // until the clean-up.
  if (const int rc = Transfer(server + remote_sig_path, local_sig, limits_.small_file); rc != 0) {
    Discard(local);
    return rc;
  }

  // The keys are built from the test configuration on each call, so no key state carries over from
  // one download to the next.
  const bool valid = SignatureVerifier(SigningKeys::FromTestConfig()).ValidateWithEitherKey(local, local_sig);
  // The signature is needed for nothing after the check, so it goes whether or not the check
  // passed.
  Discard(local_sig);
  if (!valid) {
    // A file that is not genuine must not stay where it could be taken up.
    Discard(local);
    Log(kLogError, "Signature check failed for {0}", remote_path);
    return kDownloadSignatureInvalid;
  }
  *path = local;
  return 0;
}

int DownloadManager::DownloadZipFirmware(const std::string& remote_path, const std::string& remote_sig_path,
                                         std::string* folder) {
  std::string package;
  // The verified package stays recorded after unpacking, so CleanDownloadedFiles removes both the
  // package and its folder.
  if (const int rc = DownloadAndValidate(remote_path, remote_sig_path, &package); rc != 0) return rc;
  return UnzipAndRecord(package, folder);
}

int DownloadManager::DownloadFromURL(const std::string& url, const std::string& path) {
  return Transfer(url, path, limits_.package);
}

// Only logs the reason for each folder state other than kUsed; callers depend on the path it
// returns to make their transfer fail.
std::string DownloadManager::LocalPath() {
  std::string failure;
  platform::DownloadFolderUse use = platform::DownloadFolderUse::kUsed;
  std::string path = platform::GetDownloadLocation(&failure, &use);
  if (use == platform::DownloadFolderUse::kNotPrivate) {
    Log(kLogError,
        "Download folder {0} is not private to this user ({1}): it and the folder above it must be this user's "
        "own, open to nobody else; nothing is downloaded",
        platform::GetDownloadFolder(), failure);
  } else if (use == platform::DownloadFolderUse::kHoldsAnotherRole) {
    Log(kLogError, "Download folder {0} {1}; nothing is downloaded", platform::GetDownloadFolder(), failure);
  } else if (use == platform::DownloadFolderUse::kNoDescriptorLeft) {
    Log(kLogError, "Download folder {0} cannot be opened, as no descriptor is left ({1}); nothing is downloaded",
        platform::GetDownloadFolder(), failure);
  }
  return path;
}

int DownloadManager::Transfer(const std::string& url, const std::string& path, const HttpDownloader::Limits& limits) {
  // secure_ is read once per transfer, so SetSecure called from another thread affects only
  // transfers that start afterwards.
  const int rc = HttpDownloader(limits).DownloadFromURL(url, path, secure_);
  if (rc == 0) Record(path);
  return rc;
}

int DownloadManager::UnzipFile(const std::string& package, std::string* folder) {
  return ZipExtractor().UnzipFile(package, folder);
}

int DownloadManager::DownloadZipFromURL(const std::string& url, const std::string& path, std::string* folder) {
  if (const int rc = DownloadFromURL(url, path); rc != 0) return rc;
  return UnzipAndRecord(path, folder);
}

bool DownloadManager::ValidateSignature(const std::string& data_path, const std::string& sig_path,
                                        bool test_key) const {
  return SignatureVerifier(SigningKeys::FromTestConfig()).ValidateSignature(data_path, sig_path, test_key);
}

bool DownloadManager::ValidateSignature(const std::vector<std::uint8_t>& data,
                                        const std::vector<std::uint8_t>& signature, bool test_key) const {
  return SignatureVerifier(SigningKeys::FromTestConfig()).ValidateSignature(data, signature, test_key);
}

void DownloadManager::CleanDownloadedFiles() {
  std::lock_guard lock(list_mutex_);
  RemoveDownloads(downloaded_paths_);
}

void DownloadManager::CleanDownloadFolder() {
  const std::string folder = platform::GetDownloadFolder();
  std::string failure;
  platform::DownloadFolderUse use = platform::DownloadFolderUse::kUsed;
  // Only kUsed goes on to list and remove entries; each of the other three states logs its reason
  // and returns without touching the folder.
  const std::unique_ptr<platform::OwnFolder> downloads = platform::OpenDownloadFolder(&use, &failure);
  switch (use) {
    case platform::DownloadFolderUse::kUsed:
      break;
    case platform::DownloadFolderUse::kNotPrivate:
      Log(kLogError, "Download folder {0} is not private to this user ({1}); it is neither cleaned nor used", folder,
          failure);
      return;
    case platform::DownloadFolderUse::kHoldsAnotherRole:
      Log(kLogError, "Download folder {0} {1}; it is neither cleaned nor used", folder, failure);
      return;
    case platform::DownloadFolderUse::kNoDescriptorLeft:
      Log(kLogError, "Download folder {0} cannot be opened, as no descriptor is left ({1}); it is neither cleaned nor "
          "used", folder, failure);
      return;
  }
  // A folder that cannot be read is not cleaned, and the start goes on.
  int error = 0;
  // The entries are listed through the descriptor of the folder that was just checked, not by
  // looking the path up again.
  const auto names = platform::TreeRemoval::Names(downloads->Descriptor(), &error);
  if (!names) {
    Log(kLogError, "Cannot read the download folder {0}: {1}. What earlier runs left there is not all cleared.", folder,
        std::strerror(error));
    return;
  }
  // One TreeRemoval serves every entry, so LogLeftovers reports everything that could not be
  // removed, or was kept, in a single pass.
  platform::TreeRemoval removal;
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    // An entry that another process removed since the listing is none of
    // this start's doing.
    if (removal.Remove(downloads->Descriptor(), folder, name) == platform::TreeRemoval::Outcome::kRemoved) ++removed;
  }
  LogLeftovers(removal, "left by an earlier run in the download folder");
  // With 1 entry removed the line reads "Removed 1 entry …", with 3 "Removed 3 entries …"; with 0
  // nothing is logged.
  if (removed > 0) {
    Log(kLogInfo, "Removed {0} {1} that earlier runs left in the download folder {2}.", removed,
        removed == 1 ? "entry" : "entries", folder);
  }
}

void DownloadManager::SetSecure(bool secure) { secure_ = secure; }

// Only the unpacked folder is recorded here; the package was already recorded by the transfer that
// fetched it.
int DownloadManager::UnzipAndRecord(const std::string& package, std::string* folder) {
  std::string unpacked;
  if (const int rc = UnzipFile(package, &unpacked); rc != 0) return rc;
  Record(unpacked);
  *folder = unpacked;
  return 0;
}

void DownloadManager::Record(const std::string& path) {
  std::lock_guard lock(list_mutex_);
  downloaded_paths_.push_back(path);
}

// Erases every equal entry from the record under the same lock, so CleanDownloadedFiles will not
// try to remove the path again.
void DownloadManager::Discard(const std::string& path) {
  std::lock_guard lock(list_mutex_);
  RemoveDownload(path);
  std::erase(downloaded_paths_, path);
}

}  // namespace vexa::service
