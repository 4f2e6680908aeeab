#pragma once

// The folder that firmware is downloaded to, in the service's cache folder,
// and the lock that guards it.

#include <string>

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
// Creates the download folder and the service's folder above it owner-only,
// or narrows existing ones of this user to owner-only. False when one cannot
// be made, is a link, is not this user's own folder, or is reached through a
// folder that another user can change: another user could then read or
// replace what is downloaded, or have it land elsewhere; `*failure` (when
// given) then names that folder and says why.
bool MakePrivateDownloadFolder(std::string* failure = nullptr);
// A fresh path in the private download folder; the file is not created.
// Empty when MakePrivateDownloadFolder fails, with `*failure` as it sets it.
std::string GetDownloadLocation(std::string* failure = nullptr);

}  // namespace vexa::service::platform
