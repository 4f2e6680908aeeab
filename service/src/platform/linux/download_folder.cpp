#include "platform/linux/download_folder.h"

#include <uuid/uuid.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "platform/linux/service_folders.h"

namespace vexa::service::platform {

namespace {

// What a folder that is not usable tells of the download folder's use.
DownloadFolderUse UseOf(const OwnFolder& folder) {
  const int error = folder.RefusalError();
  return error == EMFILE || error == ENFILE ? DownloadFolderUse::kNoDescriptorLeft : DownloadFolderUse::kNotPrivate;
}

std::string GenerateUuid() {
  uuid_t id;
  uuid_generate(id);
  char text[37];
  uuid_unparse_upper(id, text);
  return text;
}

}  // namespace

std::string GetDownloadsLockFile(std::string* failure) {
  return PrivateFile(GetCacheHome(), kVexaDownloadsLockFileName, "the lock file's folder", failure);
}

std::string GetDownloadFolder() { return AddPathComponent(ServiceFolderOf(GetCacheHome()), kVexaDownloadDirectory); }

std::unique_ptr<OwnFolder> OpenDownloadFolder(DownloadFolderUse* use, std::string* failure) {
  // The service's folder above the downloads matters as much: its owner could
  // swap the download folder for a link between a download's check and its
  // unpacking.
  const std::string service_path = ServiceFolderOf(GetCacheHome());
  const OwnFolder service = ServiceFolder(GetCacheHome());
  if (!service.Usable()) {
    *use = UseOf(service);
    if (failure != nullptr) *failure = fmt::format("{0}: {1}", service_path, WhyNotUsable(service));
    return nullptr;
  }
  // The configuration folder is never narrowed, even here where it is
  // refused as the download folder.
  auto downloads = std::make_unique<OwnFolder>(service, service_path, kVexaDownloadDirectory, OwnFolder::Links::kRefuse,
                                               OwnFolder::Narrowing::kToOwnerOnly, OwnFolder::Making::kMissing,
                                               ConfigFolderIdentity());
  if (!downloads->Usable()) {
    *use = UseOf(*downloads);
    if (failure != nullptr) *failure = fmt::format("{0}: {1}", GetDownloadFolder(), WhyNotUsable(*downloads));
    return nullptr;
  }
  if (std::string held = RoleFoldersIn(*downloads->Reached()); !held.empty()) {
    *use = DownloadFolderUse::kHoldsAnotherRole;
    if (failure != nullptr) *failure = std::move(held);
    return nullptr;
  }
  *use = DownloadFolderUse::kUsed;
  return downloads;
}

DownloadFolderUse PrepareDownloadFolder(std::string* failure) {
  DownloadFolderUse use = DownloadFolderUse::kUsed;
  OpenDownloadFolder(&use, failure);
  return use;
}

std::string GetDownloadLocation(std::string* failure, DownloadFolderUse* use) {
  const DownloadFolderUse prepared = PrepareDownloadFolder(failure);
  if (use != nullptr) *use = prepared;
  if (prepared != DownloadFolderUse::kUsed) {
    return {};
  }
  auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
  // fmt formats numbers without the locale, so the point is always a point.
  return AddPathComponent(GetDownloadFolder(), fmt::format("{}-{:.6f}", GenerateUuid(), now.count()));
}

}  // namespace vexa::service::platform
