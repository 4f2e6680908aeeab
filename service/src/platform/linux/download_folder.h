#pragma once

// The folder that firmware is downloaded to, in the service's cache folder,
// and the lock that guards it.

#include <memory>
#include <string>

#include "platform/linux/own_folder.h"

namespace vexa::service::platform {

inline constexpr char kVexaDownloadDirectory[] = "downloads";
// The lock sits beside the download folder, never in it: that folder is
// emptied.
inline constexpr char kVexaDownloadsLockFileName[] = "VexaTovrenService.downloads.lock";

// Full path of the lock file that guards the download folder, beside it. Its
// folder is made and judged as the log's is. The answer is empty when that
// folder cannot be used, with `*failure` (when given) naming it and why.
std::string GetDownloadsLockFile(std::string* failure = nullptr);
// The download folder's path; nothing is created.
std::string GetDownloadFolder();

// Whether the download folder is used, or why not.
enum class DownloadFolderUse {
  kUsed,
  // It, or the service's folder above it, cannot be made private to this
  // user: another user could then read or replace what is downloaded, or
  // have it land elsewhere.
  kNotPrivate,
  // It is, or holds, the configuration folder or the log folder: what earlier
  // runs left there is removed, and with it would go the user's settings or
  // the log.
  kHoldsAnotherRole,
  // It, or the service's folder above it, cannot be opened to be judged: the
  // process or the system has no descriptor left, which says nothing of who
  // may change it.
  kNoDescriptorLeft,
};

// Creates the download folder and the service's folder above it owner-only,
// or narrows existing ones of this user to owner-only, and tells whether the
// download folder is used. When it is not private, because one of them
// cannot be made, is a link, is not this user's own folder, or is reached
// through a folder that another user can change, `*failure` (when given)
// names that folder and says why; when it holds another role's folder,
// `*failure` says which, as RoleFoldersIn does; when no descriptor is left
// to open one of them, `*failure` names that one and the error.
DownloadFolderUse PrepareDownloadFolder(std::string* failure = nullptr);
// The same, and the download folder open while it is used: none when it is
// not, with `*use` saying why.
std::unique_ptr<OwnFolder> OpenDownloadFolder(DownloadFolderUse* use, std::string* failure = nullptr);
// A fresh path in the download folder, when it is used; the file is not
// created. Empty when it is not, with `*failure` as PrepareDownloadFolder
// sets it, and `*use` (when given) saying why.
std::string GetDownloadLocation(std::string* failure = nullptr, DownloadFolderUse* use = nullptr);

}  // namespace vexa::service::platform
